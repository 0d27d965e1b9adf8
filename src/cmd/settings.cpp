#include "cmd/settings.h"

#include <cstdlib>
#include <filesystem>

#include "cmd/health.h"

namespace cmd {

std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

std::string defaultBaseURL(std::string_view listen) {
  std::string host, port;
  if (const std::size_t colon = listen.rfind(':'); colon != std::string_view::npos) {
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
  } else {
    host = listen;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string url = "http://" + host;
  if (!port.empty()) url += ":" + port;
  return url + "/a2a/";
}

namespace {
std::string dirOf(std::string_view path) {
  if (path.empty()) return {};
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}
}  // namespace

std::vector<std::string> diskPaths(std::string_view db_path, std::string_view audit_path) {
  return uniqueNonEmpty({dirOf(db_path), dirOf(audit_path)});
}

}  // namespace cmd
