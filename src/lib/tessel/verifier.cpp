/*
 * Verifies a compact three-piece token: it splits the token, decodes and checks the header, and
 * checks an Ed25519 detached signature over the header and payload text with the key the bundle
 * holds for the header's kid. It then parses the claims and checks issuer, audience, time window
 * and revocation. A tessel whose chain is non-empty is verified through verifyDelegation, which
 * calls verifyTessel again at depth + 1. The two methods alternate until a tessel without a chain
 * is reached or the depth passes kMaxDepth. As the recursion unwinds, each level appends its own
 * subject and id, so the chain comes back root first.
 */
#include "lib/tessel/verifier.h"

#include <sodium.h>

#include <algorithm>

#include "base/format.h"
#include "lib/tessel/codec.h"
#include "lib/tessel/errors.h"

namespace tessel {
namespace {

// The presented tessel is depth 0 and the check is depth > kMaxDepth, so a fourth tessel at depth
// 3 fails before its size or pieces are looked at.
constexpr int kMaxDepth = 2;  // depths 0, 1 and 2: three tessels at most

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

VerifierOption WithClockSkew(std::chrono::nanoseconds skew) {
  // The clamp is applied when the option runs, and options run in list order, so a later
  // WithClockSkew(-5s) turns an earlier 31 s into 0.
  return [skew](Verifier& v) { v.clock_skew_ = std::max(skew, std::chrono::nanoseconds::zero()); };
}

VerifierOption WithRevocationChecker(std::shared_ptr<const RevocationChecker> checker) {
  return [checker = std::move(checker)](Verifier& v) { v.revocation_ = checker; };
}

Verifier NewVerifier(TrustBundle bundle, std::string issuer, std::string audience,
                     const std::vector<VerifierOption>& options) {
  // Runs before any Verifier is returned, so every later crypto_sign_verify_detached call comes
  // after it.
  EnsureSodium();
  Verifier v;
  v.bundle_ = std::move(bundle);
  v.issuer_ = std::move(issuer);
  v.audience_ = std::move(audience);
  // Options run after the defaults and the three arguments are set, so an option can override the
  // 30 s default skew.
  for (const auto& opt : options) opt(v);
  return v;
}

base::Result<Verification> Verifier::Verify(const base::Context& ctx, std::string_view token) const {
  return VerifyAt(ctx, token, base::Instant::Now());
}

base::Result<Verification> Verifier::VerifyAt(const base::Context& ctx, std::string_view token,
                                              const base::Instant& now) const {
  // The staleness check comes before the context, depth, size and format checks, so even garbage
  // or oversized tokens get ErrRevocationStale while the data is stale.
  if (revocation_ && revocation_->StaleAt(now)) return base::Fail(ErrRevocationStale);
  return verifyTessel(ctx, token, now, 0);
}

base::Result<Verification> Verifier::verifyTessel(const base::Context& ctx, std::string_view token,
                                                  const base::Instant& now, int depth) const {
  // The context is checked again at every depth, so cancellation stops a chain midway; %w keeps
  // the context error matchable with Is.
  if (const base::Error err = ctx.Err()) return base::Fail(base::Errorf("tessel: %w", err));
  if (depth > kMaxDepth) return base::Fail(ErrChainTooDeep);
  if (token.size() > kMaxTokenSize) return base::Fail(ErrTooLarge);

  // Three pieces at most: a "." inside the third one makes it fail to decode below.
  const auto dot1 = token.find('.');
  // If there is no first dot, dot2 stays npos; otherwise the search starts after it. "abc.def"
  // gives dot1 = 3 and dot2 = npos, so it is malformed, and so is "".
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return base::Fail(ErrMalformed);
  const std::string_view header_piece = token.substr(0, dot1);
  const std::string_view payload_piece = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view signature_piece = token.substr(dot2 + 1);

  const auto header_json = DecodeBase64URL(header_piece);
  if (!header_json) return base::Fail(ErrMalformed);
  const auto header = ParseHeader(*header_json);
  if (!header) return base::Fail(header.error());
  if (header->type != "tessel+jwt") return base::Fail(ErrTokenType);
  if (header->algorithm != "EdDSA") return base::Fail(ErrAlgorithm);
  const auto key = bundle_.Key(header->key_id);
  if (!key) return base::Fail(ErrNoSuchKey);

  const auto signature = DecodeBase64URL(signature_piece);
  if (!signature) return base::Fail(ErrMalformed);
  // The signature covers the header and payload pieces exactly as they appear in the token, dot
  // included, so any change to either piece breaks the signature.
  const std::string_view signed_text = token.substr(0, dot2);
  // The size check comes first because the detached verify reads exactly crypto_sign_BYTES (64)
  // bytes; decoded signatures of 0, 63 or 65 bytes all become ErrInvalidSignature.
  if (signature->size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                  reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(),
                                  key->data()) != 0)
    return base::Fail(ErrInvalidSignature);

  // The payload is decoded and parsed only after the signature has been verified.
  const auto payload_json = DecodeBase64URL(payload_piece);
  if (!payload_json) return base::Fail(ErrMalformed);
  auto claims = ParseClaims(*payload_json);
  if (!claims) return base::Fail(claims.error());
  const Claims& c = *claims;

  if (!issuer_.empty() && c.issuer != issuer_) return base::Fail(ErrIssuerMismatch);
  // The issuer is compared at every depth, but the audience only on the presented tessel, so
  // parents may name other audiences.
  if (depth == 0 && !audience_.empty() && !contains(c.audience, audience_)) return base::Fail(ErrAudience);
  // An iat later than exp is refused before the clock checks; iat equal to exp is allowed.
  if (c.expiry < c.issued_at) return base::Fail(ErrIssuedAfterExpiry);
  if (c.IsIssuedInFuture(now, clock_skew_)) return base::Fail(ErrIssuedInFuture);
  if (c.IsExpired(now, clock_skew_)) return base::Fail(ErrExpired);
  if (revocation_) {
    // Revocation is consulted at every depth, and RevokedError records the depth, so a revoked
    // root reports depth 1 or 2.
    auto status = revocation_->Revoked(c.id);
    if (status.revoked)
      return base::Fail(
          RevokedError{.jti = c.id, .reason = std::move(status.reason), .note = std::move(status.note), .depth = depth}
              .Err());
  }

  std::vector<PrincipalRef> chain;
  if (!c.chain.empty()) {
    auto parents = verifyDelegation(ctx, c, now, depth);
    if (!parents) return base::Fail(parents.error());
    chain = std::move(*parents);
  }
  // An undelegated tessel yields a chain of one entry; a delegated one adds itself after the
  // parents' entries.
  chain.push_back(PrincipalRef{.sub = c.subject, .jti = c.id});
  return Verification{.claims = std::move(*claims), .chain = std::move(chain)};
}

base::Result<std::vector<PrincipalRef>> Verifier::verifyDelegation(const base::Context& ctx, const Claims& child,
                                                                   const base::Instant& now, int depth) const {
  // An empty chain never gets here, because the caller skips delegation; two or more parents are
  // refused.
  if (child.chain.size() != 1) return base::Fail(ErrChainParents);
  auto parent = verifyTessel(ctx, child.chain.front(), now, depth + 1);
  // Every level adds its own prefix, so a failure at depth 2 reaches the caller wrapped three
  // times, with the innermost error still matchable.
  if (!parent) return base::Fail(base::Errorf("tessel: chain failed at depth %d: %w", depth, parent.error()));
  // The parent's delegate list must contain the child's subject exactly.
  if (!contains(parent->claims.delegate, child.subject)) return base::Fail(ErrDelegateNotAuthorized);
  const auto child_scopes = child.ScopeSet();
  const auto parent_scopes = parent->claims.ScopeSet();
  // Scope grammar is parsed only here, so scopes are held to it only when delegation is involved;
  // a bad scope on either side gives ErrMalformed before coverage is tested.
  if (!child_scopes || !parent_scopes) return base::Fail(ErrMalformed);
  if (!child_scopes->IsSubsetOf(*parent_scopes)) return base::Fail(ErrChildScopeExceeds);
  // The parent's chain already ends with the parent itself; the caller appends the child.
  return std::move(parent->chain);
}

}  // namespace tessel
