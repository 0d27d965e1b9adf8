// Trust bundles: the Ed25519 public keys of the issuers a verifier trusts, by key id,
// read from a JSON file of RFC 8037 keys with an optional expiry.
//
//   {"keys": [{"kid": "k1", "kty": "OKP", "crv": "Ed25519", "x": "<base64url>"}], "exp": 0}
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/instant.h"

namespace tessel {

using PublicKey = std::array<unsigned char, 32>;

class TrustBundle {
 public:
  // Adds the key of kid, replacing an earlier one.
  void AddKey(std::string kid, const PublicKey& key) { keys_[std::move(kid)] = key; }
  std::optional<PublicKey> Key(std::string_view kid) const;
  // The zero instant when the bundle never expires.
  base::Instant Expiry() const { return expiry_; }
  void SetExpiry(const base::Instant& expiry) { expiry_ = expiry; }
  std::size_t size() const { return keys_.size(); }

 private:
  std::map<std::string, PublicKey, std::less<>> keys_;
  base::Instant expiry_;
};

inline TrustBundle NewTrustBundle() { return {}; }

// Parses a bundle file's contents as of now. Failures: ErrInvalidTrustBundle followed by
// ": invalid JSON", ": unsupported key type", ": failed to decode key" or ": key has wrong
// size"; ErrTrustBundleExpired when now is past its "exp". No partial bundle is returned.
base::Result<TrustBundle> ParseTrustBundleAt(std::string_view data, const base::Instant& now);
base::Result<TrustBundle> ParseTrustBundle(std::string_view data);

struct LoadSettings {
  // A cleaned path must begin with one of these, as text; an empty list checks nothing.
  std::vector<std::string> allowed_dirs = {"/etc/zul-tessel/", "/var/lib/zul-tessel/"};
};
using LoadOption = std::function<void(LoadSettings&)>;

// Replaces the list of allowed directories.
LoadOption WithAllowedBundleDirs(std::vector<std::string> dirs);

// Reads and parses a bundle file. The path is cleaned lexically (no file-system access)
// and checked against the allowed directories (ErrPathNotAllowed); the cleaned path is the
// one read. A read failure gives "tessel: read trust bundle: " and the file error.
base::Result<TrustBundle> LoadTrustBundleFile(std::string_view path, const std::vector<LoadOption>& options = {});

// The lexical cleaning used above: repeated separators, "." and ".." resolved as text,
// ".." at the root dropped, no trailing "/" except for the root, "." for an empty result.
std::string CleanPath(std::string_view path);

}  // namespace tessel
