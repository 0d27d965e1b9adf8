// Verification of tessels: compact Ed25519-signed tokens checked against a trust bundle,
// with an issuer, an audience, a clock skew, an optional revocation checker, and delegation
// chains of at most three tessels (the presented one, its parent and its grandparent).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/instant.h"
#include "lib/tessel/bundle.h"
#include "lib/tessel/claims.h"

namespace tessel {

// Tokens longer than this are refused before anything is decoded.
inline constexpr std::size_t kMaxTokenSize = 65536;

// Revocation data consulted for every tessel of a chain. Implementations must accept
// concurrent calls.
class RevocationChecker {
 public:
  struct Status {
    bool revoked = false;
    std::string reason;
    std::string note;
  };
  virtual ~RevocationChecker() = default;
  virtual Status Revoked(std::string_view jti) const = 0;
  // True when the revocation data is too old to be trusted at now.
  virtual bool StaleAt(const base::Instant& now) const = 0;
};

// One verified tessel of a chain.
struct PrincipalRef {
  std::string sub;
  std::string jti;
  friend bool operator==(const PrincipalRef&, const PrincipalRef&) = default;
};

struct Verification {
  Claims claims;                    // of the presented tessel
  std::vector<PrincipalRef> chain;  // root first, the presented tessel last
};

class Verifier;
using VerifierOption = std::function<void(Verifier&)>;

// Sets the tolerated clock difference (default 30 seconds); a negative value becomes 0.
VerifierOption WithClockSkew(std::chrono::nanoseconds skew);
// Consults checker for every tessel of a chain; without it nothing is revoked.
VerifierOption WithRevocationChecker(std::shared_ptr<const RevocationChecker> checker);

// Immutable after construction; safe to use from any number of threads at once.
class Verifier {
 public:
  // Verify at the current instant.
  base::Result<Verification> Verify(const base::Context& ctx, std::string_view token) const;
  base::Result<Verification> VerifyAt(const base::Context& ctx, std::string_view token, const base::Instant& now) const;

  std::chrono::nanoseconds ClockSkew() const { return clock_skew_; }

 private:
  friend Verifier NewVerifier(TrustBundle, std::string, std::string, const std::vector<VerifierOption>&);
  friend VerifierOption WithClockSkew(std::chrono::nanoseconds);
  friend VerifierOption WithRevocationChecker(std::shared_ptr<const RevocationChecker>);

  Verifier() = default;
  base::Result<Verification> verifyTessel(const base::Context& ctx, std::string_view token, const base::Instant& now,
                                          int depth) const;
  base::Result<std::vector<PrincipalRef>> verifyDelegation(const base::Context& ctx, const Claims& child,
                                                           const base::Instant& now, int depth) const;

  TrustBundle bundle_;
  std::string issuer_;    // empty: not compared
  std::string audience_;  // empty: not compared
  std::chrono::nanoseconds clock_skew_ = std::chrono::seconds(30);
  std::shared_ptr<const RevocationChecker> revocation_;
};

// A verifier for bundle; an empty issuer or audience is not compared. Options apply in
// order after the defaults.
Verifier NewVerifier(TrustBundle bundle, std::string issuer, std::string audience,
                     const std::vector<VerifierOption>& options = {});

}  // namespace tessel
