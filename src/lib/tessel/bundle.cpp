#include "lib/tessel/bundle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "lib/tessel/codec.h"
#include "lib/tessel/errors.h"

namespace tessel {
namespace {

using nlohmann::json;

bool isStringOrAbsent(const json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() || it->is_string();
}

std::string stringOr(const json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() ? std::string() : it->get<std::string>();
}

// The file's shape: an object whose "keys" is an array of key objects with string members
// and whose "exp" is a 64-bit integer. Anything else counts as invalid JSON.
bool wellTyped(const json& doc) {
  if (!doc.is_object()) return false;
  if (const auto exp = doc.find("exp"); exp != doc.end()) {
    if (exp->is_number_unsigned()) {
      if (exp->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
    } else if (!exp->is_number_integer()) {
      return false;
    }
  }
  const auto keys = doc.find("keys");
  if (keys == doc.end()) return true;
  if (!keys->is_array()) return false;
  for (const auto& k : *keys) {
    if (!k.is_object()) return false;
    for (const char* member : {"kid", "kty", "crv", "x"})
      if (!isStringOrAbsent(k, member)) return false;
  }
  return true;
}

base::Error invalid(const char* what) { return base::Errorf("%w: %s", ErrInvalidTrustBundle, what); }

base::Result<std::string> readFile(const std::string& path) {
  // A NUL would cut the name the system opens short of the name that was checked.
  if (path.find('\0') != std::string::npos)
    return base::Fail(base::Error::New(base::Sprintf("open %s: invalid argument", path)));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::New(base::Sprintf("open %s: %s", path, base::ErrnoText(errno))));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return base::Fail(base::Error::New(base::Sprintf("read %s: %s", path, base::ErrnoText(e))));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

std::optional<PublicKey> TrustBundle::Key(std::string_view kid) const {
  const auto it = keys_.find(kid);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

base::Result<TrustBundle> ParseTrustBundleAt(std::string_view data, const base::Instant& now) {
  const json doc = json::parse(data.begin(), data.end(), nullptr, false);
  if (!wellTyped(doc)) return base::Fail(invalid("invalid JSON"));

  TrustBundle bundle;
  std::int64_t exp = 0;
  if (const auto it = doc.find("exp"); it != doc.end()) exp = it->get<std::int64_t>();
  if (exp > 0) {
    bundle.SetExpiry(base::Instant::FromUnix(exp));
    if (now > bundle.Expiry()) return base::Fail(ErrTrustBundleExpired);
  }

  if (const auto keys = doc.find("keys"); keys != doc.end()) {
    for (const auto& k : *keys) {
      if (stringOr(k, "kty") != "OKP" || stringOr(k, "crv") != "Ed25519")
        return base::Fail(invalid("unsupported key type"));
      const auto x = DecodeBase64URL(stringOr(k, "x"));
      if (!x) return base::Fail(invalid("failed to decode key"));
      PublicKey key;
      if (x->size() != key.size()) return base::Fail(invalid("key has wrong size"));
      std::memcpy(key.data(), x->data(), key.size());
      bundle.AddKey(stringOr(k, "kid"), key);
    }
  }
  return bundle;
}

base::Result<TrustBundle> ParseTrustBundle(std::string_view data) {
  return ParseTrustBundleAt(data, base::Instant::Now());
}

LoadOption WithAllowedBundleDirs(std::vector<std::string> dirs) {
  return [dirs = std::move(dirs)](LoadSettings& s) { s.allowed_dirs = dirs; };
}

std::string CleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

base::Result<TrustBundle> LoadTrustBundleFile(std::string_view path, const std::vector<LoadOption>& options) {
  LoadSettings settings;
  for (const auto& opt : options) opt(settings);

  const std::string cleaned = CleanPath(path);
  if (!settings.allowed_dirs.empty()) {
    bool allowed = false;
    for (const auto& dir : settings.allowed_dirs) allowed = allowed || cleaned.starts_with(dir);
    if (!allowed) return base::Fail(ErrPathNotAllowed);
  }
  auto data = readFile(cleaned);
  if (!data) return base::Fail(base::Errorf("tessel: read trust bundle: %w", data.error()));
  return ParseTrustBundle(*data);
}

}  // namespace tessel
