#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "config/config.h"

namespace config {
namespace {

struct FileRead {
  bool found = false;
  Values values;
  base::Error err;
};

// A file that does not exist is not an error: the service runs on defaults then.
FileRead readFile(const std::string& path) {
  FileRead out;
  if (path.find('\0') != std::string::npos) {
    out.err = base::Errorf("open %s: %s", path, base::ErrnoText(EINVAL));
    return out;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) out.err = base::Errorf("open %s: %s", path, base::ErrnoText(errno));
    return out;
  }
  out.found = true;
  Parsed parsed = Parse([&](std::span<char> buf) -> base::Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return base::Fail(base::Errorf("read %s: %s", path, base::ErrnoText(errno)));
    }
  });
  ::close(fd);
  out.values = std::move(parsed.values);
  out.err = std::move(parsed.err);
  return out;
}

base::Error setEnv(const std::string& key, const std::string& value) {
  // A NUL byte would silently cut the name or value short.
  if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
    return base::Errorf("setenv %q: %s", key, base::ErrnoText(EINVAL));
  if (::setenv(key.c_str(), value.c_str(), 1) != 0) return base::Errorf("setenv %q: %s", key, base::ErrnoText(errno));
  return {};
}

}  // namespace

std::string ResolvePath() {
  const char* v = std::getenv("VELL_CONFIG");
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(kDefaultPath);
}

Loader::BootResult Loader::Boot() {
  FileRead file = readFile(path_);
  if (file.err) return {file.found, 0, std::move(file.err)};
  if (!file.found) return {};
  BootResult out{true, 0, {}};
  for (const auto& [key, value] : file.values) {
    if (std::getenv(key.c_str()) != nullptr) {
      pinned_.insert(key);
      continue;
    }
    if ((out.err = setEnv(key, value))) return out;
    applied_[key] = value;
    ++out.applied;
  }
  return out;
}

Loader::ReloadResult Loader::Reload() {
  FileRead file = readFile(path_);
  if (file.err) return {{}, {}, std::move(file.err)};
  ReloadResult out;
  for (const auto& [key, value] : file.values) {
    if (pinned_.contains(key)) continue;
    const auto last = applied_.find(key);
    if (value == (last == applied_.end() ? std::string() : last->second)) continue;
    if (TierOf(key) == Tier::Hot) {
      if ((out.err = setEnv(key, value))) return out;
      out.hot.push_back(key);
    } else {
      out.restart.push_back(key);
    }
    applied_[key] = value;
  }
  return out;
}

}  // namespace config
