/*
 * Defines the library's sentinel errors and how a revocation is carried inside a chain of
 * base::Error links. RevokedError::Err writes its fields as JSON behind a fixed prefix. It makes
 * that text a detail error built by base::Error::Kinded from kRevokedDetail and ErrRevoked, then
 * wraps it under the message "revoked". AsRevokedError walks the chain from the outside in to the
 * innermost link that still answers kRevokedDetail, and parses the JSON back out of its text.
 */
#include "lib/tessel/errors.h"

#include <nlohmann/json.hpp>

namespace tessel {

const base::Error ErrMalformed = base::Error::New("tessel: malformed tessel token");
const base::Error ErrTooLarge = base::Error::New("tessel: token exceeds maximum size");
const base::Error ErrChainTooDeep = base::Error::New("tessel: delegation chain exceeds max depth");
const base::Error ErrTokenType = base::Error::New("tessel: token type must be tessel+jwt");
const base::Error ErrAlgorithm = base::Error::New("tessel: algorithm must be EdDSA");
const base::Error ErrNoSuchKey = base::Error::New("tessel: unknown key ID");
const base::Error ErrInvalidSignature = base::Error::New("tessel: invalid signature");
const base::Error ErrIssuerMismatch = base::Error::New("tessel: issuer mismatch");
const base::Error ErrAudience = base::Error::New("tessel: token not intended for this audience");
const base::Error ErrIssuedAfterExpiry = base::Error::New("tessel: issued-at is after expiry");
const base::Error ErrIssuedInFuture = base::Error::New("tessel: issued-at is in the future");
const base::Error ErrExpired = base::Error::New("tessel: tessel has expired");
const base::Error ErrRevoked = base::Error::New("tessel: revoked");
const base::Error ErrRevocationStale = base::Error::New("tessel: revocation data stale");
const base::Error ErrChainParents = base::Error::New("tessel: delegation chain must have exactly one parent");
const base::Error ErrDelegateNotAuthorized = base::Error::New("tessel: parent tessel does not authorize this delegate");
const base::Error ErrChildScopeExceeds = base::Error::New("tessel: child scope exceeds parent scope");
const base::Error ErrInvalidScope = base::Error::New("tessel: invalid scope string");
const base::Error ErrInvalidTrustBundle = base::Error::New("tessel: invalid trust bundle");
const base::Error ErrTrustBundleExpired = base::Error::New("tessel: trust bundle has expired");
const base::Error ErrPathNotAllowed = base::Error::New("tessel: path not in allowed directories");

namespace {

// base::Error has no typed payload, so a revocation travels as three links:
//   "revoked" -> detail (its fields as JSON, marked with kRevokedDetail) -> ErrRevoked.
// The message stays "revoked", Is(err, ErrRevoked) holds, and AsRevokedError finds the
// detail link again through any wrapping.
const base::Error kRevokedDetail = base::Error::New("tessel: revocation detail");
constexpr std::string_view kDetailPrefix = "tessel: revoked ";

}  // namespace

base::Error RevokedError::Err() const {
  // nlohmann::json objects keep their keys sorted, so dump writes depth, jti, note, reason in that
  // order whatever the initializer order.
  const nlohmann::json fields = {{"depth", depth}, {"jti", jti}, {"note", note}, {"reason", reason}};
  std::string text(kDetailPrefix);
  // Indent -1 gives compact output; error_handler_t::replace substitutes invalid UTF-8 in
  // checker-supplied jti, reason or note instead of throwing.
  text += fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const base::Error detail = base::Error::Kinded(std::move(text), kRevokedDetail, ErrRevoked);
  return base::Error::Wrap("revoked", detail);
}

std::optional<RevokedError> AsRevokedError(const base::Error& err) {
  // Every link above the detail also answers Is(kRevokedDetail); the detail is the last one.
  base::Error detail;
  // Keeps the last link that answers kRevokedDetail, stepping through Unwrap until a link does not
  // answer or the chain ends; an error that is no revocation leaves detail empty.
  for (base::Error e = err; e && Is(e, kRevokedDetail); e = e.Unwrap()) detail = e;
  // Text without the prefix cannot be parsed back, so that link is treated as no revocation.
  if (!detail || !detail.text().starts_with(kDetailPrefix)) return std::nullopt;
  const auto fields = nlohmann::json::parse(detail.text().substr(kDetailPrefix.size()), nullptr, false);
  if (!fields.is_object()) return std::nullopt;
  RevokedError r;
  // Missing keys fall back to empty strings and a depth of 0.
  r.jti = fields.value("jti", "");
  r.reason = fields.value("reason", "");
  r.note = fields.value("note", "");
  r.depth = fields.value("depth", 0);
  return r;
}

}  // namespace tessel
