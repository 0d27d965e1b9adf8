// Test fixtures for authorization: a signing key with its trust bundle, tessels minted on
// demand, and a default logger that feeds an audit sink the test can query.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "authz/audit.h"
#include "authz/authz.h"
#include "lib/tessel/codec.h"
#include "lib/tessel/tessel.h"

namespace authz::testing {

struct Issuer {
  tessel::SigningKey key = *tessel::SigningKey::Generate();
  std::string kid = "k1";

  tessel::TrustBundle Bundle() const {
    tessel::TrustBundle b;
    b.AddKey(kid, key.Public());
    return b;
  }
  // A tessel issued ten minutes ago, expiring in an hour unless told otherwise.
  std::string Token(std::string sub, std::string type, std::vector<std::string> scopes,
                    std::int64_t expires_in = 3600, std::vector<std::string> chain = {},
                    std::vector<std::string> delegate = {}) const {
    tessel::Claims c;
    c.issuer = "iss";
    c.subject = std::move(sub);
    c.audience = {"vell"};
    c.issued_at = base::Instant::Now().Unix() - 600;
    c.expiry = base::Instant::Now().Unix() + expires_in;
    c.id = "jti-" + c.subject;
    c.type = std::move(type);
    c.scope = std::move(scopes);
    c.chain = std::move(chain);
    c.delegate = std::move(delegate);
    return tessel::Mint(kid, c, key);
  }
  std::shared_ptr<const Verifier> NewVerifier() const {
    const tessel::TrustBundle b = Bundle();
    return *NewTesselVerifierFromBundle(&b, "iss", "vell");
  }
  // The bundle as a file, for verifiers built from the environment.
  std::string WriteBundle(const std::string& path) const {
    std::ofstream(path) << R"({"keys":[{"kid":")" << kid << R"(","kty":"OKP","crv":"Ed25519","x":")"
                        << tessel::EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(key.Public().data()), 32))
                        << R"("}]})";
    return path;
  }
};

// Installs a default logger whose only member is a fresh audit sink; restores on exit.
class AuditCapture {
 public:
  AuditCapture() : previous_(logging::Default()), sink_(std::make_shared<AuditSink>()) {
    logging::SetDefault(logging::Logger(sink_));
  }
  ~AuditCapture() { logging::SetDefault(previous_); }
  AuditSink& sink() { return *sink_; }
  std::vector<AuditRecord> All() { return sink_->Query({}); }

 private:
  logging::Logger previous_;
  std::shared_ptr<AuditSink> sink_;
};

}  // namespace authz::testing
