/*
 * Tests Verifier end to end with tokens minted by freshly generated keys: each refusal step and
 * its error, the contents of the result, the size limit, clock skew, context cancellation,
 * delegation chains and revocation. VerifierTest builds a bundle with kids k1 and k2 and a Good
 * claims set that passes a verifier for iss-a and aud-a. Tests break one field or piece at a time
 * and check the exact error. DelegationTest adds Parent and Child builders that link tokens
 * through chain and delegate. All verification uses VerifyAt at a fixed instant, so the time
 * checks are deterministic.
 */
#include "lib/tessel/verifier.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/format.h"
#include "lib/tessel/codec.h"
#include "lib/tessel/errors.h"
#include "lib/tessel/sign.h"

namespace tessel {
namespace {

using std::chrono::seconds;

// Every time check compares against this fixed instant through VerifyAt.
const std::int64_t kNowUnix = 1700000000;
const base::Instant kNow = base::Instant::FromUnix(kNowUnix);
// The kid k1 matches the key the fixture adds to the bundle and uses for Mint.
const std::string kHeader = R"({"alg":"EdDSA","typ":"tessel+jwt","kid":"k1"})";

class VerifierTest : public ::testing::Test {
 protected:
  // k1 signs by default; k2 holds the other key, so signing with key_ under kid k2 yields a known
  // kid with a wrong signature.
  VerifierTest() : key_(*SigningKey::Generate()), other_(*SigningKey::Generate()) {
    bundle_.AddKey("k1", key_.Public());
    bundle_.AddKey("k2", other_.Public());
  }

  // A valid tessel's claims; tests change what they break.
  static Claims Good(std::string sub = "agent-1") {
    // Defaults that pass Make(): the issuer matches, aud-a is the second audience element, iat is
    // 60 s before kNow, exp is an hour after it, and the scope is vell:*.
    Claims c;
    c.issuer = "iss-a";
    c.subject = sub;
    c.audience = {"aud-other", "aud-a"};
    c.issued_at = kNowUnix - 60;
    c.expiry = kNowUnix + 3600;
    // Deriving the jti from the subject makes chain entries predictable, such as jti-root.
    c.id = "jti-" + sub;
    c.type = "agent";
    c.scope = {"vell:*"};
    return c;
  }
  std::string Mint(const Claims& c) const { return tessel::Mint("k1", c, key_); }
  // Signs raw header and payload text, so malformed JSON can carry a valid signature and fail at
  // parsing rather than at the signature check.
  std::string Signed(std::string_view header, std::string_view payload) const {
    return SignCompact(header, payload, key_);
  }
  // Every test verifier expects issuer iss-a and audience aud-a.
  Verifier Make(std::vector<VerifierOption> opts = {}) const { return NewVerifier(bundle_, "iss-a", "aud-a", opts); }

  SigningKey key_;
  SigningKey other_;
  TrustBundle bundle_;
};

// Replaces the piece at index i (0 header, 1 payload, 2 signature) of a token.
std::string withPiece(const std::string& token, int i, const std::string& piece) {
  const auto d1 = token.find('.');
  const auto d2 = token.find('.', d1 + 1);
  // Assumes the token has at least two dots; the third part keeps any further dots.
  std::string parts[3] = {token.substr(0, d1), token.substr(d1 + 1, d2 - d1 - 1), token.substr(d2 + 1)};
  parts[i] = piece;
  return parts[0] + "." + parts[1] + "." + parts[2];
}

TEST_F(VerifierTest, EachStepRefusesWithItsError) {
  const auto with = [](std::function<void(Claims&)> change) {
    Claims c = Good();
    change(c);
    return c;
  };
  // The valid token and its payload are reused by the cases that alter only one piece.
  const std::string good = Mint(Good());
  const std::string good_payload = EncodeClaims(Good());
  struct Case {
    std::string name;
    std::string token;
    base::Error want;  // empty: verifies
  };
  const std::vector<Case> cases = {
      {"valid", good, {}},
      {"one piece", "abc", ErrMalformed},
      {"two pieces", "abc.def", ErrMalformed},
      {"empty", "", ErrMalformed},
      {"header not base64url", withPiece(good, 0, "e30+"), ErrMalformed},
      {"= in header piece", withPiece(good, 0, EncodeBase64URL(kHeader) + "="), ErrMalformed},
      {"header not JSON", Signed("{alg", good_payload), ErrMalformed},
      {"header not an object", Signed(R"(["EdDSA"])", good_payload), ErrMalformed},
      {"header member of wrong type", Signed(R"({"alg":"EdDSA","typ":"tessel+jwt","kid":1})", good_payload),
       ErrMalformed},
      {"typ upper case", Signed(R"({"alg":"EdDSA","typ":"TESSEL+JWT","kid":"k1"})", good_payload), ErrTokenType},
      {"typ JWT", Signed(R"({"alg":"EdDSA","typ":"JWT","kid":"k1"})", good_payload), ErrTokenType},
      {"typ absent", Signed(R"({"alg":"EdDSA","kid":"k1"})", good_payload), ErrTokenType},
      {"alg Ed25519", Signed(R"({"alg":"Ed25519","typ":"tessel+jwt","kid":"k1"})", good_payload), ErrAlgorithm},
      {"alg none", Signed(R"({"alg":"none","typ":"tessel+jwt","kid":"k1"})", good_payload), ErrAlgorithm},
      {"unknown kid", Signed(R"({"alg":"EdDSA","typ":"tessel+jwt","kid":"k9"})", good_payload), ErrNoSuchKey},
      {"third piece holds a dot", good + ".x", ErrMalformed},
      {"= in signature piece", good + "=", ErrMalformed},
      {"signature not base64url", withPiece(good, 2, "!!"), ErrMalformed},
      {"signed by another key", tessel::Mint("k1", Good(), other_), ErrInvalidSignature},
      {"signature of 63 bytes", withPiece(good, 2, EncodeBase64URL(std::string(63, 's'))), ErrInvalidSignature},
      {"signature of 65 bytes", withPiece(good, 2, EncodeBase64URL(std::string(65, 's'))), ErrInvalidSignature},
      {"empty signature", withPiece(good, 2, ""), ErrInvalidSignature},
      {"payload changed after signing", withPiece(good, 1, EncodeBase64URL(EncodeClaims(with([](Claims& c) {
                                                    // The signature still covers the original payload,
                                                    // so the widened scope is caught as
                                                    // ErrInvalidSignature and never reaches claim
                                                    // checks.
                                                    c.scope = {"vell:*", "admin"};
                                                  })))),
       ErrInvalidSignature},
      {"payload not JSON", Signed(kHeader, "{\"iss\":"), ErrMalformed},
      {"payload null", Signed(kHeader, "null"), ErrMalformed},
      {"aud a single string", Signed(kHeader, R"({"iss":"iss-a","aud":"aud-a","exp":1700003600})"), ErrMalformed},
      {"exp with a fraction", Signed(kHeader, R"({"iss":"iss-a","aud":["aud-a"],"exp":1700003600.0})"), ErrMalformed},
      {"exp in exponent form", Signed(kHeader, R"({"iss":"iss-a","aud":["aud-a"],"exp":17e8})"), ErrMalformed},
      {"exp beyond 64 bits", Signed(kHeader, R"({"iss":"iss-a","aud":["aud-a"],"exp":9223372036854775808})"),
       ErrMalformed},
      {"iat a string", Signed(kHeader, R"({"iss":"iss-a","aud":["aud-a"],"iat":"1"})"), ErrMalformed},
      {"scope element not a string", Signed(kHeader, R"({"iss":"iss-a","zul:scope":["vell:*",1]})"), ErrMalformed},
      {"org not a string", Signed(kHeader, R"({"iss":"iss-a","zul:org":null})"), ErrMalformed},
      {"issuer mismatch", Mint(with([](Claims& c) { c.issuer = "iss-b"; })), ErrIssuerMismatch},
      {"audience not listed", Mint(with([](Claims& c) {
         // aud-A differs from aud-a only in case, which shows the audience comparison is exact.
         c.audience = {"aud-A", "aud-b"};
       })),
       ErrAudience},
      {"audience absent", Mint(with([](Claims& c) { c.audience = {}; })), ErrAudience},
      {"iat after exp", Mint(with([](Claims& c) { c.expiry = c.issued_at - 1; })), ErrIssuedAfterExpiry},
      {"iat equal to exp", Mint(with([](Claims& c) { c.expiry = c.issued_at = kNowUnix; })), {}},
      {"iat 30 s ahead", Mint(with([](Claims& c) { c.issued_at = kNowUnix + 30; })), {}},
      {"iat 31 s ahead", Mint(with([](Claims& c) { c.issued_at = kNowUnix + 31; })), ErrIssuedInFuture},
      {"exp 30 s ago", Mint(with([](Claims& c) { c.expiry = kNowUnix - 30; })), {}},
      {"exp 31 s ago", Mint(with([](Claims& c) { c.expiry = kNowUnix - 31; })), ErrExpired},
      {"exp absent", Signed(kHeader, R"({"iss":"iss-a","aud":["aud-a"]})"), ErrExpired},
      {"iat far in the past, exp far ahead",
       Mint(with([](Claims& c) {
         // Extremes of the 64-bit range with the 30 s skew still give the expected outcomes: this
         // widest window passes, both at INT64_MIN expire, and both at INT64_MAX are in the
         // future.
         c.issued_at = INT64_MIN;
         c.expiry = INT64_MAX;
       })),
       {}},
      {"iat and exp at the lowest instant", Mint(with([](Claims& c) { c.issued_at = c.expiry = INT64_MIN; })),
       ErrExpired},
      {"iat at the highest instant", Mint(with([](Claims& c) { c.issued_at = c.expiry = INT64_MAX; })),
       ErrIssuedInFuture},
  };
  // One verifier serves every case, since it holds no per-token state.
  const Verifier v = Make();
  for (const auto& c : cases) {
    const auto got = v.VerifyAt(base::Context::Background(), c.token, kNow);
    // An empty want converts to false and marks a case that must verify.
    if (!c.want) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().text();
      continue;
    }
    // ASSERT stops at an unexpected success, so error() is never read from a successful result.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name << ": got " << got.error().text();
  }
}

TEST_F(VerifierTest, ResultCarriesClaimsAndChain) {
  Claims c = Good("halvo");
  c.org = "acme";
  c.authn = "mtls";
  const auto got = Make().VerifyAt(base::Context::Background(), Mint(c), kNow);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->claims.subject, "halvo");
  EXPECT_EQ(got->claims.type, "agent");
  EXPECT_EQ(got->claims.org, "acme");
  EXPECT_EQ(got->claims.authn, "mtls");
  EXPECT_EQ(got->claims.ExpiryTime(), base::Instant::FromUnix(kNowUnix + 3600));
  // An undelegated tessel yields a chain holding only itself.
  EXPECT_EQ(got->chain, (std::vector<PrincipalRef>{{"halvo", "jti-halvo"}}));

  // An empty issuer and audience are not compared.
  c.issuer = "anyone";
  // With aud-a required this would fail ErrAudience; it passes only because the verifier below has
  // an empty audience.
  c.audience = {};
  EXPECT_TRUE(NewVerifier(bundle_, "", "").VerifyAt(base::Context::Background(), Mint(c), kNow));
}

// A valid token of exactly n bytes, padded through a claim the verifier ignores.
std::string tokenOfSize(const SigningKey& key, const Claims& c, std::size_t n) {
  // Hits an exact total length by padding the payload and, if needed, adding spaces to the header.
  const std::string payload = EncodeClaims(c);
  for (std::size_t spaces = 0; spaces < 4; ++spaces) {
    const std::string header = R"({"alg":"EdDSA","typ":"tessel+jwt","kid":"k1")" + std::string(spaces, ' ') + "}";
    // The payload piece must take n minus the encoded header, the two dots and 86 characters, the
    // unpadded base64url length of 64 bytes.
    const std::size_t chars = n - EncodeBase64URL(header).size() - 2 - 86;  // 86: a 64-byte signature
    // An unpadded length of 4k + 1 characters decodes to no whole byte count, so one more header
    // space shifts the header's encoded length and the loop tries again.
    if (chars % 4 == 1) continue;                                           // no byte count encodes to that length
    // Every 4 characters hold 3 bytes, and a tail of 2 or 3 characters holds 1 or 2 bytes; for
    // example, 10 characters give 2 * 3 + 1 = 7 bytes.
    const std::size_t bytes = chars / 4 * 3 + (chars % 4 == 0 ? 0 : chars % 4 - 1);
    std::string padded = payload;
    // The inserted member adds 9 fixed characters (the quoted key, colon, quotes and comma) plus
    // the p run, so the padded payload is exactly bytes long; this relies on the payload opening
    // with a brace followed by another member.
    padded.insert(1, R"("pad":")" + std::string(bytes - payload.size() - 9, 'p') + R"(",)");
    return SignCompact(header, padded, key);
  }
  return {};
}

TEST_F(VerifierTest, SizeLimitComesBeforeDecoding) {
  const Verifier v = Make();
  const std::string at_limit = tokenOfSize(key_, Good(), kMaxTokenSize);
  // A token of exactly kMaxTokenSize verifies, so the limit is inclusive.
  ASSERT_EQ(at_limit.size(), 65536u);
  EXPECT_TRUE(v.VerifyAt(base::Context::Background(), at_limit, kNow));

  const std::string over = tokenOfSize(key_, Good(), kMaxTokenSize + 1);
  ASSERT_EQ(over.size(), 65537u);
  EXPECT_EQ(v.VerifyAt(base::Context::Background(), over, kNow).error(), ErrTooLarge);

  // Garbage is refused for its size, not for its content.
  EXPECT_EQ(v.VerifyAt(base::Context::Background(), std::string(65537, '='), kNow).error(), ErrTooLarge);
  // At the limit the same garbage passes the size check and fails as malformed, which shows the
  // size is checked first.
  EXPECT_EQ(v.VerifyAt(base::Context::Background(), std::string(65536, '='), kNow).error(), ErrMalformed);
  EXPECT_EQ(ErrTooLarge.text(), "tessel: token exceeds maximum size");
}

TEST_F(VerifierTest, ClockSkew) {
  Claims c = Good();
  c.expiry = kNowUnix - 31;
  c.issued_at = kNowUnix - 100;
  const std::string token = Mint(c);
  // Expiry 31 s ago passes once the skew is 31 s instead of 30.
  EXPECT_TRUE(Make({WithClockSkew(seconds(31))}).VerifyAt(base::Context::Background(), token, kNow));
  // The later negative option wins and is clamped to zero.
  const Verifier no_skew = Make({WithClockSkew(seconds(31)), WithClockSkew(seconds(-5))});
  EXPECT_EQ(no_skew.ClockSkew(), std::chrono::nanoseconds::zero());
  c.expiry = kNowUnix - 1;
  // With zero skew, even one second past exp fails.
  EXPECT_EQ(no_skew.VerifyAt(base::Context::Background(), Mint(c), kNow).error(), ErrExpired);
  EXPECT_EQ(Make().ClockSkew(), seconds(30));
}

TEST_F(VerifierTest, EndedContextStopsVerification) {
  std::function<void()> cancel;
  const base::Context cancelled = base::Context::Background().WithCancel(&cancel);
  // Cancelling before verification makes the very first context check fail.
  cancel();
  const auto got = Make().VerifyAt(cancelled, Mint(Good()), kNow);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "tessel: context canceled");
  EXPECT_TRUE(Is(got.error(), base::ErrCanceled));

  // A negative timeout gives a context whose deadline has already passed.
  const base::Context late = base::Context::Background().WithTimeout(std::chrono::nanoseconds(-1));
  const auto timed_out = Make().VerifyAt(late, Mint(Good()), kNow);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text(), "tessel: context deadline exceeded");
  EXPECT_TRUE(Is(timed_out.error(), base::ErrDeadlineExceeded));
}

// ---- delegation ----

class DelegationTest : public VerifierTest {
 protected:
  // A parent of sub that names child as its delegate.
  static Claims Parent(std::string sub, std::string child, std::vector<std::string> scope = {"vell:*"}) {
    // The child is the second delegate, so the delegate check is not limited to the first element.
    Claims c = Good(std::move(sub));
    c.delegate = {"someone-else", std::move(child)};
    c.scope = std::move(scope);
    return c;
  }
  // The default scope vell:read:* lies within a parent's default vell:*.
  static Claims Child(std::string sub, std::string parent_token, std::vector<std::string> scope = {"vell:read:*"}) {
    Claims c = Good(std::move(sub));
    c.chain = {std::move(parent_token)};
    c.scope = std::move(scope);
    return c;
  }
  base::Result<Verification> Verify(const std::string& token) const {
    return Make().VerifyAt(base::Context::Background(), token, kNow);
  }
};

TEST_F(DelegationTest, ChainOfThreeIsReturnedRootFirst) {
  const std::string root = Mint(Parent("root", "mid"));
  const std::string mid = Mint(Child("mid", root, {"vell:read:*"}));
  Claims leaf_claims = Child("leaf", mid, {"vell:read:get"});
  // mid was built by Child, which sets no delegate, so leaf is refused even though root authorizes
  // mid.
  const auto got = Verify(Mint(leaf_claims));
  // mid does not name leaf as a delegate yet
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrDelegateNotAuthorized);

  Claims mid_claims = Child("mid", root, {"vell:read:*"});
  mid_claims.delegate = {"leaf"};
  leaf_claims.chain = {Mint(mid_claims)};
  const auto ok = Verify(Mint(leaf_claims));
  ASSERT_TRUE(ok) << ok.error().text();
  // Each level's PrincipalRef follows the parents' entries, giving root, mid, leaf.
  EXPECT_EQ(ok->chain, (std::vector<PrincipalRef>{{"root", "jti-root"}, {"mid", "jti-mid"}, {"leaf", "jti-leaf"}}));
  EXPECT_EQ(ok->claims.subject, "leaf");
}

TEST_F(DelegationTest, FourthTesselIsTooDeep) {
  std::string token = Mint(Parent("t3", "t2"));
  // Builds t3 to t2 to t1 to t0, each delegating to the next with equal scopes, so only depth can
  // fail: t3 is reached at depth 3.
  for (const char* sub : {"t2", "t1", "t0"}) {
    Claims c = Child(sub, token, {"vell:*"});
    c.delegate = {sub == std::string("t2") ? "t1" : "t0"};
    token = Mint(c);
  }
  const auto got = Verify(token);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrChainTooDeep));
  // One prefix per delegation step at depths 0, 1 and 2 wraps the innermost error.
  EXPECT_EQ(got.error().text(),
            "tessel: chain failed at depth 0: tessel: chain failed at depth 1: tessel: chain failed at depth 2: "
            "tessel: delegation chain exceeds max depth");
}

TEST_F(DelegationTest, ParentsMustBeExactlyOne) {
  const std::string p = Mint(Parent("root", "agent-1"));
  Claims c = Child("agent-1", p);
  // Two copies of a valid parent are refused for their count alone.
  c.chain = {p, p};
  EXPECT_EQ(Verify(Mint(c)).error(), ErrChainParents);
  // An empty chain is no delegation at all.
  c.chain = {};
  // With the chain emptied, the token verifies as a plain tessel whose scope is not compared to
  // anything.
  EXPECT_TRUE(Verify(Mint(c)));
}

TEST_F(DelegationTest, ParentFailuresCarryTheDepthPrefix) {
  const auto parentWith = [&](std::function<void(Claims&)> change) {
    Claims p = Parent("root", "agent-1");
    change(p);
    return Mint(p);
  };
  struct Case {
    std::string name;
    std::string parent;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"expired", parentWith([](Claims& p) { p.expiry = kNowUnix - 31; }), ErrExpired},
      {"other issuer", parentWith([](Claims& p) { p.issuer = "iss-b"; }), ErrIssuerMismatch},
      {"signed by an unknown key", tessel::Mint("k7", Parent("root", "agent-1"), key_), ErrNoSuchKey},
      {"bad signature", tessel::Mint("k2", Parent("root", "agent-1"), key_), ErrInvalidSignature},
      {"not a tessel", "garbage", ErrMalformed},
  };
  for (const auto& c : cases) {
    const auto got = Verify(Mint(Child("agent-1", c.parent)));
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), c.want)) << c.name << ": " << got.error().text();
    // A parent failure is wrapped exactly once, by the depth 0 prefix.
    EXPECT_EQ(got.error().text(), "tessel: chain failed at depth 0: " + c.want.text()) << c.name;
  }
}

TEST_F(DelegationTest, AudienceIsComparedOnThePresentedTesselOnly) {
  Claims p = Parent("root", "agent-1");
  p.audience = {"somewhere-else"};
  const std::string parent = Mint(p);
  // On its own the parent fails the audience check, yet it is accepted below as a parent.
  EXPECT_EQ(Verify(parent).error(), ErrAudience);
  const auto got = Verify(Mint(Child("agent-1", parent)));
  EXPECT_TRUE(got) << got.error().text();
}

TEST_F(DelegationTest, ChildScopeWithinParentScope) {
  struct Case {
    std::vector<std::string> parent, child;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {{"vell:read:*"}, {"vell:*"}, ErrChildScopeExceeds},
      {{"vell:*"}, {"vell:read:*"}, {}},
      {{"vell:write:*"}, {"vell:append"}, ErrChildScopeExceeds},  // the child has fewer segments
      {{"vell:*"}, {"vell:append"}, {}},
      {{"vell:docs/*"}, {"vell:docs/plans", "vell:docs/"}, {}},
      {{"vell:docs/*"}, {"vell:docsx"}, ErrChildScopeExceeds},
      {{"vell:read:*", "vell:append"}, {"vell:append", "vell:close"}, ErrChildScopeExceeds},
      {{"vell:read:*"}, {}, {}},
      {{"vell:*"}, {"vell::append"}, ErrMalformed},  // grammar before coverage
      {{"vell:*"}, {"vell:read*"}, ErrMalformed},
      {{"vell:*", "a:b:c:d"}, {"vell:append"}, ErrMalformed},
  };
  for (const auto& c : cases) {
    // Each case mints a fresh parent, so the cases share no state.
    const std::string parent = Mint(Parent("root", "agent-1", c.parent));
    const auto got = Verify(Mint(Child("agent-1", parent, c.child)));
    const std::string name = ::testing::PrintToString(c.parent) + " > " + ::testing::PrintToString(c.child);
    if (!c.want) {
      EXPECT_TRUE(got) << name << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << name;
      EXPECT_EQ(got.error(), c.want) << name << ": " << got.error().text();
    }
  }
  // Without delegation the scopes are not held to the grammar.
  Claims loose = Good();
  // Scopes that break the grammar pass when no chain makes the verifier parse them.
  loose.scope = {"vell::append", ""};
  EXPECT_TRUE(Verify(Mint(loose)));
}

// ---- revocation ----

class FakeRevocation : public RevocationChecker {
 public:
  // Reports a single jti as revoked; stale fixes what StaleAt returns for any instant.
  explicit FakeRevocation(std::string revoked_jti, bool stale = false)
      : revoked_jti_(std::move(revoked_jti)), stale_(stale) {}
  Status Revoked(std::string_view jti) const override {
    if (jti != revoked_jti_) return {};
    // Fixed reason and note let the test check that both reach RevokedError unchanged.
    return {.revoked = true, .reason = "key-compromise", .note = "rotated on 2024-05-01"};
  }
  bool StaleAt(const base::Instant&) const override { return stale_; }

 private:
  std::string revoked_jti_;
  bool stale_;
};

TEST_F(VerifierTest, RevocationAtEachDepth) {
  const auto verifyWith = [&](const std::string& revoked_jti, const std::string& token) {
    return Make({WithRevocationChecker(std::make_shared<FakeRevocation>(revoked_jti))})
        .VerifyAt(base::Context::Background(), token, kNow);
  };
  const std::string plain = Mint(Good());
  // A checker that revokes another jti lets the token through.
  EXPECT_TRUE(verifyWith("jti-other", plain));

  const auto direct = verifyWith("jti-agent-1", plain);
  ASSERT_FALSE(direct);
  // A revocation at depth 0 is not prefixed, and its text is just "revoked".
  EXPECT_EQ(direct.error().text(), "revoked");
  EXPECT_TRUE(Is(direct.error(), ErrRevoked));
  auto r = AsRevokedError(direct.error());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->jti, "jti-agent-1");
  EXPECT_EQ(r->reason, "key-compromise");
  EXPECT_EQ(r->note, "rotated on 2024-05-01");
  EXPECT_EQ(r->depth, 0);

  Claims parent = Good("root");
  parent.delegate = {"agent-1"};
  Claims child = Good();
  child.chain = {Mint(parent)};
  // The root is the parent at depth 1, and its revocation fails the whole chain with the depth 0
  // prefix.
  const auto via_parent = verifyWith("jti-root", Mint(child));
  ASSERT_FALSE(via_parent);
  EXPECT_EQ(via_parent.error().text(), "tessel: chain failed at depth 0: revoked");
  EXPECT_TRUE(Is(via_parent.error(), ErrRevoked));
  r = AsRevokedError(via_parent.error());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->jti, "jti-root");
  EXPECT_EQ(r->depth, 1);

  // AsRevokedError finds only a RevokedError value, not the bare sentinel and not an unrelated
  // wrapped error.
  EXPECT_FALSE(AsRevokedError(ErrRevoked));
  EXPECT_FALSE(AsRevokedError(base::Errorf("x: %w", ErrExpired)));
}

TEST_F(VerifierTest, StaleRevocationDataRefusesFirst) {
  const Verifier v = Make({WithRevocationChecker(std::make_shared<FakeRevocation>("", true))});
  // A valid token, garbage and a token over the size limit all fail the same way, because
  // staleness is checked before anything else.
  for (const std::string& token : {Mint(Good()), std::string("garbage"), std::string(70000, 'x')}) {
    const auto got = v.VerifyAt(base::Context::Background(), token, kNow);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ErrRevocationStale);
    EXPECT_EQ(got.error().text(), "tessel: revocation data stale");
  }
}

TEST_F(VerifierTest, EmptyBundleKnowsNoKey) {
  // A bundle parsed from an empty key list verifies nothing, since the key lookup fails.
  const auto bundle = ParseTrustBundleAt(R"({"keys":[]})", kNow);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(NewVerifier(*bundle, "", "").VerifyAt(base::Context::Background(), Mint(Good()), kNow).error(),
            ErrNoSuchKey);
}

}  // namespace
}  // namespace tessel
