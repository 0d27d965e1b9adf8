#include "authz/authz.h"

#include <cstdlib>
#include <utility>

#include "authz/audit.h"
#include "base/duration.h"
#include "base/format.h"
#include "log/log.h"

namespace authz {

const base::Error ErrUnauthenticated = base::Error::New("authz: unauthenticated");
const base::Error ErrTesselExpired = base::Error::New("authz: tessel expired");
const base::Error ErrPermissionDenied = base::Error::New("authz: permission denied");
const base::Error ErrNotConfigured = base::Error::New("authz: verifier not configured");

namespace {

const base::ContextKey<PrincipalRef> kPrincipal{"principal"};

constexpr std::string_view kWriteOps[] = {"vell:append", "vell:replace", "vell:close"};
constexpr std::string_view kReadOps[] = {"vell:query",   "vell:get",     "vell:neighbors",  "vell:traverse",
                                         "vell:metrics", "vell:audit_query", "vell:search"};

template <std::size_t N>
bool In(const std::string_view (&set)[N], std::string_view op) {
  for (auto s : set)
    if (s == op) return true;
  return false;
}

class TesselVerifier : public Verifier {
 public:
  explicit TesselVerifier(tessel::Verifier v) : v_(std::move(v)) {}

  base::Result<PrincipalRef> Verify(const base::Context& ctx, std::string_view token) const override {
    auto res = v_.Verify(ctx, token);
    if (!res) {
      // Only the authz class stays testable; the library's reason travels as text.
      const base::Error& cls = Is(res.error(), tessel::ErrExpired) ? ErrTesselExpired : ErrUnauthenticated;
      return base::Fail(base::Errorf("%w: %v", cls, res.error().text()));
    }
    auto p = std::make_shared<Principal>();
    const tessel::Claims& c = res->claims;
    p->subject = c.subject;
    p->kind = c.type;
    p->issuer = c.issuer;
    p->issued_at = c.IssuedAtTime();
    p->expires_at = c.ExpiryTime();
    p->scopes = c.scope;
    for (const auto& ref : res->chain) p->delegation.push_back("tessel:" + ref.sub);
    return PrincipalRef(std::move(p));
  }

 private:
  tessel::Verifier v_;
};

class StubVerifier : public Verifier {
 public:
  base::Result<PrincipalRef> Verify(const base::Context&, std::string_view) const override {
    return base::Fail(ErrNotConfigured);
  }
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string Principal::Actor() const { return "tessel:" + kind + ":" + subject; }

std::string Principal::Source() const {
  if (kind == "agent") return "ai";
  if (kind == "human") return "human";
  return "system";
}

bool IsWriteOp(std::string_view op) { return In(kWriteOps, op); }
bool IsReadOp(std::string_view op) { return In(kReadOps, op); }

const std::vector<std::string_view>& AllOps() {
  static const std::vector<std::string_view> all = [] {
    std::vector<std::string_view> v(std::begin(kWriteOps), std::end(kWriteOps));
    v.insert(v.end(), std::begin(kReadOps), std::end(kReadOps));
    return v;
  }();
  return all;
}

bool scopeSatisfies(std::string_view scope, std::string_view op) {
  constexpr std::string_view kWrite = "vell:write:", kRead = "vell:read:";
  if (scope == "vell:*") return true;
  if (scope == "vell:read:*") return IsReadOp(op);
  if (scope == "vell:write:*") return IsWriteOp(op);
  if (scope == op) return true;
  if (scope.size() > kWrite.size() && scope.starts_with(kWrite)) return IsWriteOp(op);
  if (scope.size() > kRead.size() && scope.starts_with(kRead)) return IsReadOp(op);
  return false;
}

base::Error Check(std::string_view op, const Principal& p) {
  for (const auto& s : p.scopes)
    if (scopeSatisfies(s, op)) return {};
  return base::Errorf("%w: principal %q lacks scope for %s", ErrPermissionDenied, p.Actor(), op);
}

base::Context WithPrincipal(const base::Context& ctx, PrincipalRef p) { return ctx.WithValue(kPrincipal, std::move(p)); }

PrincipalRef PrincipalFromContext(const base::Context& ctx) {
  const PrincipalRef* p = ctx.Value(kPrincipal);
  return p ? *p : nullptr;
}

base::Result<std::shared_ptr<const Verifier>> NewTesselVerifierFromBundle(const tessel::TrustBundle* bundle,
                                                                          const std::string& issuer,
                                                                          const std::string& audience,
                                                                          std::chrono::nanoseconds clock_skew) {
  if (bundle == nullptr) return base::Fail(base::Error::New("authz: trust bundle is required"));
  if (issuer.empty()) return base::Fail(base::Error::New("authz: issuer is required"));
  if (audience.empty()) return base::Fail(base::Error::New("authz: audience is required"));
  std::vector<tessel::VerifierOption> opts;
  if (clock_skew > std::chrono::nanoseconds(0)) opts.push_back(tessel::WithClockSkew(clock_skew));
  return std::shared_ptr<const Verifier>(
      std::make_shared<TesselVerifier>(tessel::NewVerifier(*bundle, issuer, audience, opts)));
}

std::shared_ptr<const Verifier> NewStubVerifier() { return std::make_shared<StubVerifier>(); }

void Reloadable::Swap(std::shared_ptr<const Verifier> next) {
  std::shared_ptr<const Verifier> previous;
  std::lock_guard lock(mu_);
  previous = std::exchange(current_, std::move(next));
}

base::Result<PrincipalRef> Reloadable::Verify(const base::Context& ctx, std::string_view token) const {
  std::shared_ptr<const Verifier> v;
  {
    std::lock_guard lock(mu_);
    v = current_;
  }
  return v->Verify(ctx, token);
}

PublicError classifyVerifyError(const base::Error& err) {
  if (Is(err, ErrTesselExpired)) return {401, "tessel expired"};
  if (Is(err, ErrNotConfigured)) return {500, "auth not configured"};
  return {401, "unauthenticated"};
}

base::Result<std::shared_ptr<const Verifier>> buildVerifier() {
  const std::string path = Env("VELL_TESSEL_TRUST_BUNDLE");
  if (path.empty()) {
    logging::Default().Warn("authz: VELL_TESSEL_TRUST_BUNDLE unset \u2014 Verify will return ErrNotConfigured");
    return NewStubVerifier();
  }
  const std::string issuer = Env("VELL_TESSEL_ISSUER");
  if (issuer.empty())
    return base::Fail(base::Error::New("VELL_TESSEL_ISSUER is required when VELL_TESSEL_TRUST_BUNDLE is set"));
  const std::string audience = Env("VELL_TESSEL_AUDIENCE");
  if (audience.empty())
    return base::Fail(base::Error::New("VELL_TESSEL_AUDIENCE is required when VELL_TESSEL_TRUST_BUNDLE is set"));
  // The operator names the bundle explicitly, so it may lie in any directory.
  auto bundle = tessel::LoadTrustBundleFile(path, {tessel::WithAllowedBundleDirs({})});
  if (!bundle) return base::Fail(base::Errorf("load trust bundle %q: %w", path, bundle.error()));
  std::chrono::nanoseconds skew{0};
  if (const std::string text = Env("VELL_TESSEL_CLOCK_SKEW"); !text.empty()) {
    auto d = base::ParseDuration(text);
    if (!d) return base::Fail(base::Errorf("invalid VELL_TESSEL_CLOCK_SKEW %q: %w", text, d.error()));
    skew = *d;
  }
  auto v = NewTesselVerifierFromBundle(&*bundle, issuer, audience, skew);
  if (!v) return v;
  logging::Default().Info("authz: verifier ready", {{"trust_bundle", path},
                                                    {"issuer", issuer},
                                                    {"audience", audience},
                                                    {"bundle_expiry", bundle->Expiry().UTC().FormatSeconds()}});
  return v;
}

}  // namespace authz
