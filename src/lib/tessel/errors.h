// The failure kinds of the token library. Each sentinel is a distinct error value that
// callers recognise with base::Is through any number of wrappings.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace tessel {

extern const base::Error ErrMalformed;              // "tessel: malformed tessel token"
extern const base::Error ErrTooLarge;               // "tessel: token exceeds maximum size"
extern const base::Error ErrChainTooDeep;           // "tessel: delegation chain exceeds max depth"
extern const base::Error ErrTokenType;              // "tessel: token type must be tessel+jwt"
extern const base::Error ErrAlgorithm;              // "tessel: algorithm must be EdDSA"
extern const base::Error ErrNoSuchKey;              // "tessel: unknown key ID"
extern const base::Error ErrInvalidSignature;       // "tessel: invalid signature"
extern const base::Error ErrIssuerMismatch;         // "tessel: issuer mismatch"
extern const base::Error ErrAudience;               // "tessel: token not intended for this audience"
extern const base::Error ErrIssuedAfterExpiry;      // "tessel: issued-at is after expiry"
extern const base::Error ErrIssuedInFuture;         // "tessel: issued-at is in the future"
extern const base::Error ErrExpired;                // "tessel: tessel has expired"
extern const base::Error ErrRevoked;                // "tessel: revoked"
extern const base::Error ErrRevocationStale;        // "tessel: revocation data stale"
extern const base::Error ErrChainParents;           // "tessel: delegation chain must have exactly one parent"
extern const base::Error ErrDelegateNotAuthorized;  // "tessel: parent tessel does not authorize this delegate"
extern const base::Error ErrChildScopeExceeds;      // "tessel: child scope exceeds parent scope"
extern const base::Error ErrInvalidScope;           // "tessel: invalid scope string"
extern const base::Error ErrInvalidTrustBundle;     // "tessel: invalid trust bundle"
extern const base::Error ErrTrustBundleExpired;     // "tessel: trust bundle has expired"
extern const base::Error ErrPathNotAllowed;         // "tessel: path not in allowed directories"

// A tessel of the chain was reported revoked by the revocation checker.
struct RevokedError {
  std::string jti;
  std::string reason;  // as reported by the checker
  std::string note;    // as reported by the checker
  int depth = 0;       // chain depth of the revoked tessel: 0 for the presented one

  // The error value: its message is "revoked" and it answers Is(err, ErrRevoked).
  base::Error Err() const;
};

// The RevokedError carried by err or by any error it wraps (for example inside
// "chain failed" prefixes); nullopt when err is not a revocation.
std::optional<RevokedError> AsRevokedError(const base::Error& err);

}  // namespace tessel
