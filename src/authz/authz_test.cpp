#include "authz/authz.h"
#include "authz/edge.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "authz/testutil.h"
#include "reqid/edge.h"

namespace authz {
namespace {

using testing::AuditCapture;
using testing::Issuer;

Principal Agent(std::vector<std::string> scopes) {
  Principal p;
  p.subject = "halvo";
  p.kind = "agent";
  p.scopes = std::move(scopes);
  p.delegation = {"tessel:halvo"};
  return p;
}

TEST(Principal, DerivedValues) {
  Principal p = Agent({});
  EXPECT_EQ(p.Actor(), "tessel:agent:halvo");
  EXPECT_EQ(p.Source(), "ai");
  EXPECT_FALSE(p.Delegated());
  p.kind = "human";
  EXPECT_EQ(p.Source(), "human");
  p.kind = "service";
  EXPECT_EQ(p.Source(), "system");
  p.delegation.insert(p.delegation.begin(), "tessel:root");
  EXPECT_TRUE(p.Delegated());
}

TEST(Check, ScopeRules) {
  const std::vector<std::string> all = {"vell:append", "vell:replace",  "vell:close",   "vell:query",
                                        "vell:get",    "vell:neighbors", "vell:traverse", "vell:metrics",
                                        "vell:audit_query", "vell:search", "vell:other"};
  const std::vector<std::string> reads = {"vell:query",   "vell:get",         "vell:neighbors", "vell:traverse",
                                          "vell:metrics", "vell:audit_query", "vell:search"};
  struct Case {
    std::vector<std::string> scopes;
    std::vector<std::string> allowed;
  } cases[] = {
      {{"vell:*"}, all},
      {{"vell:read:*"}, reads},
      {{"vell:write:*"}, {"vell:append", "vell:replace", "vell:close"}},
      {{"vell:write:facts/anything"}, {"vell:append", "vell:replace", "vell:close"}},
      {{"vell:read:x"}, reads},
      {{"vell:search"}, {"vell:search"}},
      {{"vell:read:"}, {}},
      {{"vell:write:"}, {}},
      {{"vell:append"}, {"vell:append"}},
      {{"vell:other"}, {"vell:other"}},
      {{"vell:metrics", "vell:close"}, {"vell:close", "vell:metrics"}},
      {{}, {}},
      {{"vell"}, {}},
  };
  for (const auto& c : cases) {
    const Principal p = Agent(c.scopes);
    for (const auto& op : all) {
      const bool want = std::find(c.allowed.begin(), c.allowed.end(), op) != c.allowed.end();
      base::Error err = Check(op, p);
      EXPECT_EQ(err.ok(), want) << ::testing::PrintToString(c.scopes) << " " << op;
      if (!want) {
        EXPECT_TRUE(Is(err, ErrPermissionDenied));
      }
    }
  }
  // Every operation is a write or a read, the writes first.
  std::vector<std::string> ops(AllOps().begin(), AllOps().end());
  std::vector<std::string> want = {"vell:append", "vell:replace", "vell:close"};
  want.insert(want.end(), reads.begin(), reads.end());
  EXPECT_EQ(ops, want);
  for (const auto& op : reads) EXPECT_TRUE(IsReadOp(op) && !IsWriteOp(op)) << op;
  EXPECT_EQ(Check("vell:append", Agent({"vell:read:*"})).text(),
            R"(authz: permission denied: principal "tessel:agent:halvo" lacks scope for vell:append)");
  Principal odd = Agent({});
  odd.subject = "a\"b\\c\n";
  EXPECT_EQ(Check("vell:get", odd).text(),
            R"(authz: permission denied: principal "tessel:agent:a\"b\\c\n" lacks scope for vell:get)");
}

TEST(Bearer, Extraction) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"Bearer abc", "abc"},      {"Bearer    abc  ", "abc"}, {"bearer abc", std::nullopt},
      {"Bearer ", std::nullopt},  {"Bearer", std::nullopt},   {"Bearer     ", std::nullopt},
      {"BearerX abc", std::nullopt}, {"Basic abc", std::nullopt}, {"", std::nullopt},
      {"Bearer\tabc", std::nullopt}, {"Bearer a b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractBearer(c.in), c.want) << c.in;
}

TEST(Verifier, TesselsBecomePrincipals) {
  Issuer iss;
  auto v = iss.NewVerifier();
  auto p = v->Verify({}, iss.Token("halvo", "agent", {"vell:read:*", "not a scope"}));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ((*p)->Actor(), "tessel:agent:halvo");
  EXPECT_EQ((*p)->issuer, "iss");
  EXPECT_EQ((*p)->scopes, (std::vector<std::string>{"vell:read:*", "not a scope"}));
  EXPECT_EQ((*p)->delegation, (std::vector<std::string>{"tessel:halvo"}));

  // A delegated tessel: the parent names the child as delegate.
  const std::string parent = iss.Token("root", "human", {"vell:*"}, 3600, {}, {"child"});
  auto child = v->Verify({}, iss.Token("child", "agent", {"vell:append"}, 3600, {parent}));
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_EQ((*child)->delegation, (std::vector<std::string>{"tessel:root", "tessel:child"}));
  EXPECT_TRUE((*child)->Delegated());
  EXPECT_EQ((*child)->Actor(), "tessel:agent:child");
}

TEST(Verifier, FailuresMapToPublicClasses) {
  Issuer iss;
  auto v = iss.NewVerifier();
  auto expired = v->Verify({}, iss.Token("halvo", "agent", {"vell:*"}, -120));
  ASSERT_FALSE(expired);
  EXPECT_TRUE(Is(expired.error(), ErrTesselExpired));
  EXPECT_FALSE(Is(expired.error(), tessel::ErrExpired));  // the library error travels as text only
  EXPECT_EQ(expired.error().text(), "authz: tessel expired: tessel: tessel has expired");
  EXPECT_EQ(classifyVerifyError(expired.error()).code, "tessel expired");
  EXPECT_EQ(classifyVerifyError(expired.error()).status, 401);

  auto garbage = v->Verify({}, "not.a.tessel");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(Is(garbage.error(), ErrUnauthenticated));
  EXPECT_EQ(classifyVerifyError(garbage.error()).code, "unauthenticated");

  auto stub = NewStubVerifier()->Verify({}, "x");
  ASSERT_FALSE(stub);
  EXPECT_TRUE(Is(stub.error(), ErrNotConfigured));
  EXPECT_EQ(classifyVerifyError(stub.error()).status, 500);
  EXPECT_EQ(classifyVerifyError(stub.error()).code, "auth not configured");

  EXPECT_EQ(NewTesselVerifierFromBundle(nullptr, "i", "a").error().text(), "authz: trust bundle is required");
  const tessel::TrustBundle b;
  EXPECT_EQ(NewTesselVerifierFromBundle(&b, "", "a").error().text(), "authz: issuer is required");
  EXPECT_EQ(NewTesselVerifierFromBundle(&b, "i", "").error().text(), "authz: audience is required");
}

TEST(Verifier, ReloadableSwapsUnderLoad) {
  Issuer iss;
  Reloadable r(NewStubVerifier());
  const std::string token = iss.Token("halvo", "agent", {"vell:*"});
  EXPECT_TRUE(Is(r.Verify({}, token).error(), ErrNotConfigured));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        auto p = r.Verify({}, token);
        EXPECT_TRUE(p || Is(p.error(), ErrNotConfigured));
      }
    });
  for (int i = 0; i < 200; ++i) r.Swap(i % 2 ? NewStubVerifier() : iss.NewVerifier());
  stop = true;
  for (auto& t : readers) t.join();
  r.Swap(iss.NewVerifier());
  EXPECT_TRUE(r.Verify({}, token));
}

class Env {
 public:
  explicit Env(std::vector<std::pair<const char*, std::string>> vars) {
    for (const char* k : {"VELL_TESSEL_TRUST_BUNDLE", "VELL_TESSEL_ISSUER", "VELL_TESSEL_AUDIENCE",
                          "VELL_TESSEL_CLOCK_SKEW"})
      unsetenv(k);
    for (auto& [k, v] : vars) setenv(k, v.c_str(), 1);
  }
  ~Env() {
    for (const char* k : {"VELL_TESSEL_TRUST_BUNDLE", "VELL_TESSEL_ISSUER", "VELL_TESSEL_AUDIENCE",
                          "VELL_TESSEL_CLOCK_SKEW"})
      unsetenv(k);
  }
};

TEST(BuildVerifier, FromTheEnvironment) {
  Issuer iss;
  const std::string dir = std::filesystem::temp_directory_path() / ("vell-bv-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string bundle = iss.WriteBundle(dir + "/bundle.json");
  {
    Env env({});
    auto v = buildVerifier();
    ASSERT_TRUE(v);
    EXPECT_TRUE(Is((*v)->Verify({}, "x").error(), ErrNotConfigured));
  }
  struct Case {
    std::vector<std::pair<const char*, std::string>> vars;
    std::string want;  // "" = builds
  } cases[] = {
      {{{"VELL_TESSEL_TRUST_BUNDLE", bundle}}, "VELL_TESSEL_ISSUER is required when VELL_TESSEL_TRUST_BUNDLE is set"},
      {{{"VELL_TESSEL_TRUST_BUNDLE", bundle}, {"VELL_TESSEL_ISSUER", "iss"}},
       "VELL_TESSEL_AUDIENCE is required when VELL_TESSEL_TRUST_BUNDLE is set"},
      {{{"VELL_TESSEL_TRUST_BUNDLE", dir + "/missing.json"}, {"VELL_TESSEL_ISSUER", "iss"}, {"VELL_TESSEL_AUDIENCE", "vell"}},
       "load trust bundle \"" + dir + "/missing.json\": tessel: read trust bundle: "},
      {{{"VELL_TESSEL_TRUST_BUNDLE", bundle}, {"VELL_TESSEL_ISSUER", "iss"}, {"VELL_TESSEL_AUDIENCE", "vell"},
        {"VELL_TESSEL_CLOCK_SKEW", "30"}},
       "invalid VELL_TESSEL_CLOCK_SKEW \"30\": time: missing unit in duration \"30\""},
      {{{"VELL_TESSEL_TRUST_BUNDLE", bundle}, {"VELL_TESSEL_ISSUER", "iss"}, {"VELL_TESSEL_AUDIENCE", "vell"},
        {"VELL_TESSEL_CLOCK_SKEW", "0"}},
       ""},
      {{{"VELL_TESSEL_TRUST_BUNDLE", bundle}, {"VELL_TESSEL_ISSUER", "iss"}, {"VELL_TESSEL_AUDIENCE", "vell"},
        {"VELL_TESSEL_CLOCK_SKEW", "2m"}},
       ""},
  };
  for (const auto& c : cases) {
    Env env(c.vars);
    auto v = buildVerifier();
    if (c.want.empty()) {
      ASSERT_TRUE(v) << v.error().text();
      EXPECT_TRUE((*v)->Verify({}, iss.Token("halvo", "agent", {"vell:*"})));
    } else {
      ASSERT_FALSE(v);
      EXPECT_TRUE(v.error().text().starts_with(c.want)) << v.error().text();
    }
  }
  // Skew "0" keeps the default 30 s: a tessel expired 20 s ago passes, one expired 40 s ago fails.
  {
    Env env({{"VELL_TESSEL_TRUST_BUNDLE", bundle}, {"VELL_TESSEL_ISSUER", "iss"}, {"VELL_TESSEL_AUDIENCE", "vell"},
             {"VELL_TESSEL_CLOCK_SKEW", "0"}});
    auto v = buildVerifier();
    EXPECT_TRUE((*v)->Verify({}, iss.Token("a", "agent", {}, -20)));
    EXPECT_FALSE((*v)->Verify({}, iss.Token("a", "agent", {}, -40)));
  }
  std::filesystem::remove_all(dir);
}

TEST(Middleware, AuthenticatesAndAudits) {
  AuditCapture audit;
  Issuer iss;
  int calls = 0;
  std::string seen_actor;
  http::Handler inner = [&](http::Request& req, http::Response& res) {
    ++calls;
    seen_actor = PrincipalFromContext(req.ctx)->Actor();
    res.body = "ok";
  };
  auto run = [&](std::shared_ptr<const Verifier> v, std::string auth) {
    http::Request req;
    req.ctx = reqid::WithID(req.ctx, "rid-1");
    if (!auth.empty()) req.headers.Set("Authorization", auth);
    http::Response res;
    Middleware(std::move(v))(inner)(req, res);
    return res;
  };
  struct Case {
    std::shared_ptr<const Verifier> v;
    std::string auth;
    int status;
    std::string body, code;
  } cases[] = {
      {iss.NewVerifier(), "", 401, R"({"error":"unauthenticated"})", "no_bearer"},
      {iss.NewVerifier(), "bearer " + iss.Token("a", "agent", {}), 401, R"({"error":"unauthenticated"})", "no_bearer"},
      {iss.NewVerifier(), "Bearer " + iss.Token("a", "agent", {}, -300), 401, R"({"error":"tessel expired"})",
       "tessel expired"},
      {iss.NewVerifier(), "Bearer garbage", 401, R"({"error":"unauthenticated"})", "unauthenticated"},
      {NewStubVerifier(), "Bearer x", 500, R"({"error":"auth not configured"})", "auth not configured"},
  };
  for (const auto& c : cases) {
    http::Response res = run(c.v, c.auth);
    EXPECT_EQ(res.status, c.status) << c.auth;
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
    auto last = audit.sink().Query({.limit = 1});
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].event, "verify_failed");
    EXPECT_EQ(last[0].code, c.code);
    EXPECT_EQ(last[0].channel, "http");
    EXPECT_EQ(last[0].request_id, "rid-1");
  }
  EXPECT_EQ(calls, 0);
  http::Response ok = run(iss.NewVerifier(), "Bearer   " + iss.Token("halvo", "agent", {}));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen_actor, "tessel:agent:halvo");
  EXPECT_EQ(audit.sink().Len(), std::size(cases));  // success is not audited here
}

}  // namespace
}  // namespace authz
