// Tokens of the benchmarks' own: a fresh signing key, its trust bundle file for `serve`, and
// tessels for a list of scopes (an hour long, issued a minute ago).
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.h"
#include "lib/tessel/codec.h"
#include "lib/tessel/tessel.h"

namespace bench {

struct Signer {
  tessel::SigningKey key;
  std::string kid = "bench";
  std::string issuer = "bench";
  std::string audience = "zul-vell";

  // The trust bundle with this key, as VELL_TESSEL_TRUST_BUNDLE reads it.
  void WriteBundle(const std::string& path) const {
    std::ofstream(path) << R"({"keys":[{"kid":")" << kid << R"(","kty":"OKP","crv":"Ed25519","x":")"
                        << tessel::EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(key.Public().data()), 32))
                        << R"("}]})";
  }
  std::string Token(std::vector<std::string> scopes, std::string id = "bench-token") const {
    tessel::Claims claims;
    claims.issuer = issuer;
    claims.subject = "bench";
    claims.audience = {audience};
    claims.issued_at = base::Instant::Now().Unix() - 60;
    claims.expiry = base::Instant::Now().Unix() + 3600;
    claims.id = std::move(id);
    claims.type = "agent";
    claims.scope = std::move(scopes);
    return tessel::Mint(kid, claims, key);
  }
};

}  // namespace bench
