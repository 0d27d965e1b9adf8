// libFuzzer target for token verification on arbitrary input (built with -DVELL_FUZZ=ON
// and clang). The first byte picks the mode:
//   even: the rest is the token, as presented by a caller;
//   odd:  the rest is "header JSON \0 payload JSON", signed with the trusted key before
//         verification, so that the fuzzer reaches the claims and delegation checks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "lib/tessel/tessel.h"

namespace {

class FuzzRevocation : public tessel::RevocationChecker {
 public:
  Status Revoked(std::string_view jti) const override {
    return {.revoked = jti == "revoked", .reason = "fuzz", .note = std::string(jti)};
  }
  bool StaleAt(const base::Instant&) const override { return false; }
};

struct Fixture {
  tessel::SigningKey key;
  tessel::Verifier verifier;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    auto key = tessel::SigningKey::FromSeed(std::string(32, '\x2a'));
    tessel::TrustBundle bundle;
    bundle.AddKey("k1", key->Public());
    bundle.AddKey("", key->Public());
    auto verifier =
        tessel::NewVerifier(bundle, "iss", "aud", {tessel::WithRevocationChecker(std::make_shared<FuzzRevocation>())});
    return Fixture{*key, std::move(verifier)};
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Fixture& f = fixture();
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string token(rest);
  if (data[0] & 1) {
    const auto nul = rest.find('\0');
    const std::string_view header = rest.substr(0, nul);
    const std::string_view payload = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    token = tessel::SignCompact(header, payload, f.key);
  }
  const auto result = f.verifier.VerifyAt(base::Context::Background(), token, base::Instant::FromUnix(1700000000));
  if (result) {
    // A success always ends its chain with the presented tessel.
    if (result->chain.empty() || result->chain.size() > 3 || result->chain.back().sub != result->claims.subject)
      __builtin_trap();
  } else if (result.error().text().empty()) {
    __builtin_trap();
  }
  return 0;
}
