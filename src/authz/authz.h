// Who may do what: the caller's principal (from a verified tessel), the operations and the
// scopes that grant them, and the verifiers every surface authenticates with (the HTTP
// bearer middleware is in authz/edge.h). Every decision is recorded through the audit events (audit.h).
#pragma once

#include <mutex>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/instant.h"
#include "lib/tessel/tessel.h"

namespace authz {

extern const base::Error ErrUnauthenticated;   // "authz: unauthenticated"
extern const base::Error ErrTesselExpired;     // "authz: tessel expired"
extern const base::Error ErrPermissionDenied;  // "authz: permission denied"
extern const base::Error ErrNotConfigured;     // "authz: verifier not configured"

using Kind = std::string;
using Op = std::string;

// The authenticated caller; never changed after creation.
struct Principal {
  std::string subject;
  Kind kind;
  std::string issuer;
  base::Instant issued_at;
  base::Instant expires_at;
  std::vector<std::string> scopes;      // as in the tessel, in order
  std::vector<std::string> delegation;  // "tessel:<sub>" per tessel of the chain, root first

  // "tessel:<kind>:<subject>"
  std::string Actor() const;
  // "ai" for agents, "human" for humans, "system" for any other kind.
  std::string Source() const;
  bool Delegated() const { return delegation.size() > 1; }
};

using PrincipalRef = std::shared_ptr<const Principal>;

bool IsWriteOp(std::string_view op);
bool IsReadOp(std::string_view op);
// Every operation of the service: the write operations, then the read operations.
const std::vector<std::string_view>& AllOps();
bool scopeSatisfies(std::string_view scope, std::string_view op);
// Success when one of the principal's scopes grants op; otherwise an error wrapping
// ErrPermissionDenied that names the actor and the operation.
base::Error Check(std::string_view op, const Principal& p);

base::Context WithPrincipal(const base::Context& ctx, PrincipalRef p);
// The principal ctx carries, or null.
PrincipalRef PrincipalFromContext(const base::Context& ctx);

// Turns a tessel into a principal. Implementations hold no mutable state.
class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual base::Result<PrincipalRef> Verify(const base::Context& ctx, std::string_view tessel) const = 0;
};

// A verifier backed by the token library, without revocation. Only a skew above zero
// replaces the library's default of 30 seconds.
base::Result<std::shared_ptr<const Verifier>> NewTesselVerifierFromBundle(
    const tessel::TrustBundle* bundle, const std::string& issuer, const std::string& audience,
    std::chrono::nanoseconds clock_skew = std::chrono::nanoseconds(0));

// Every call fails with ErrNotConfigured.
std::shared_ptr<const Verifier> NewStubVerifier();

// Holds the current verifier; Swap replaces it atomically while calls are under way. A call
// holds the verifier it read until it finishes, so a replaced verifier is never cut short.
class Reloadable : public Verifier {
 public:
  explicit Reloadable(std::shared_ptr<const Verifier> first) : current_(std::move(first)) {}
  void Swap(std::shared_ptr<const Verifier> next);
  base::Result<PrincipalRef> Verify(const base::Context& ctx, std::string_view tessel) const override;

 private:
  // Guards only the copy of the reference (never a verification): libstdc++'s lock-free
  // shared_ptr atomics are invisible to the thread sanitizer, a plain mutex is not.
  mutable std::mutex mu_;
  std::shared_ptr<const Verifier> current_;
};

struct PublicError {
  int status;
  std::string code;
};
// 401 "tessel expired", 500 "auth not configured", else 401 "unauthenticated".
PublicError classifyVerifyError(const base::Error& err);

// The verifier the environment describes (VELL_TESSEL_TRUST_BUNDLE, VELL_TESSEL_ISSUER,
// VELL_TESSEL_AUDIENCE, VELL_TESSEL_CLOCK_SKEW); a stub when no bundle is configured.
base::Result<std::shared_ptr<const Verifier>> buildVerifier();

}  // namespace authz
