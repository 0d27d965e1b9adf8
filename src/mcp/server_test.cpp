// The call pipeline: authentication once per session, permission checks, audit records,
// rate limiting, recovery from exceptions, structured output, and the session cache.
#include <gtest/gtest.h>

#include "authz/testutil.h"
#include "mcp/mcp.h"
#include "mcp/testutil.h"
#include "reqid/reqid.h"
#include "store/testutil.h"

namespace mcp {
namespace {

using testing::LogCapture;
using testing::WithToken;

// Counts the verifications it passes on.
class CountingVerifier : public authz::Verifier {
 public:
  explicit CountingVerifier(std::shared_ptr<const authz::Verifier> next) : next_(std::move(next)) {}
  base::Result<authz::PrincipalRef> Verify(const base::Context& ctx, std::string_view t) const override {
    ++calls;
    return next_->Verify(ctx, t);
  }
  mutable std::atomic<int> calls{0};

 private:
  std::shared_ptr<const authz::Verifier> next_;
};

class PipelineTest : public ::testing::Test {
 protected:
  std::unique_ptr<Server> Make(std::shared_ptr<const authz::Verifier> verifier, ServerOptions opts = {},
                               std::shared_ptr<authz::Limiter> limiter = nullptr) {
    opts.sessions = &sessions_;
    return NewServer(*store_, "0.18.0", std::move(verifier), logs_.sink(), std::move(limiter), std::move(opts));
  }
  static ToolResult Call(Server& s, std::shared_ptr<Session> session, std::string_view tool,
                         nlohmann::json args = nlohmann::json::object()) {
    auto r = s.CallTool({}, std::move(session), tool, std::move(args));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : ToolResult{};
  }
  static std::string Text(const ToolResult& r) { return r.content.empty() ? "<none>" : r.content[0].text; }

  store::testing::TempDir dir_;
  LogCapture logs_;
  std::unique_ptr<store::Store> store_ = std::move(*store::Store::Open(dir_.File("mcp.db")));
  authz::testing::Issuer issuer_;
  sessionStore sessions_;
};

TEST_F(PipelineTest, ASessionWithoutTokenIsRefusedOnEveryCall) {
  auto server = Make(issuer_.NewVerifier());
  struct Case {
    std::shared_ptr<Session> session;
    std::string reason;
  } cases[] = {
      {std::make_shared<Session>(), "mcp: no initialize params on session"},
      {testing::Initialized({{"protocolVersion", "2025-06-18"}}), "authz: unauthenticated"},
      {testing::Initialized({{"_meta", {{"zul_tessel", ""}}}}), "authz: unauthenticated"},
      {testing::Initialized({{"_meta", {{"zul_tessel", 42}}}}), "authz: unauthenticated"},
      {testing::Initialized({{"_meta", "zul_tessel"}}), "authz: unauthenticated"},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 2; ++i) {
      ToolResult r = Call(*server, c.session, "vell_query");
      EXPECT_TRUE(r.is_error);
      EXPECT_EQ(Text(r), "unauthenticated");
      EXPECT_FALSE(r.structured_content);
    }
  }
  const auto audit = logs_.Audit();
  ASSERT_EQ(audit.size(), 10u);  // one verify failure per call
  for (std::size_t i = 0; i < audit.size(); ++i) {
    EXPECT_EQ(audit[i].event, "verify_failed");
    EXPECT_EQ(audit[i].code, "unauthenticated");
    EXPECT_EQ(audit[i].channel, "mcp");
    EXPECT_EQ(audit[i].reason, cases[4 - i / 2].reason);  // newest first
    EXPECT_EQ(audit[i].request_id.size(), 26u);
  }
}

TEST_F(PipelineTest, VerificationFailuresAnswerWithTheirPublicCodes) {
  struct Case {
    std::shared_ptr<const authz::Verifier> verifier;
    std::string token, text;
  } cases[] = {
      {issuer_.NewVerifier(), issuer_.Token("halvo", "agent", {"vell:*"}, -120), "tessel expired"},
      {authz::NewStubVerifier(), issuer_.Token("halvo", "agent", {"vell:*"}), "auth not configured"},
      {issuer_.NewVerifier(), "not.a.tessel", "unauthenticated"},
  };
  for (const Case& c : cases) {
    auto server = Make(c.verifier);
    ToolResult r = Call(*server, WithToken(c.token), "vell_get", {{"id", "x"}});
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(Text(r), c.text);
    const auto audit = logs_.Audit();
    ASSERT_FALSE(audit.empty());
    EXPECT_EQ(audit[0].event, "verify_failed");
    EXPECT_EQ(audit[0].code, c.text);
  }
}

TEST_F(PipelineTest, ScopesDecidePerToolAndEveryDecisionIsAudited) {
  auto server = Make(issuer_.NewVerifier());
  auto session = WithToken(issuer_.Token("halvo", "agent", {"vell:read:*"}));

  ToolResult denied = Call(*server, session, "vell_append",
                           {{"subject", "s"}, {"predicate", "p"}, {"object", "o"}, {"layer", "state"}});
  EXPECT_TRUE(denied.is_error);
  EXPECT_EQ(Text(denied), "authz: permission denied: principal \"tessel:agent:halvo\" lacks scope for vell:append");
  ToolResult allowed = Call(*server, session, "vell_query");
  EXPECT_FALSE(allowed.is_error) << Text(allowed);

  const auto audit = logs_.Audit();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[1].event, "permission_denied");
  EXPECT_EQ(audit[1].op, "vell:append");
  EXPECT_EQ(audit[1].principal, "tessel:agent:halvo");
  EXPECT_EQ(audit[0].event, "allowed");
  EXPECT_EQ(audit[0].op, "vell:query");
  EXPECT_EQ(audit[0].channel, "mcp");

  const auto lines = logs_.Lines("mcp.tool");
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : lines[1].attrs) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"request_id", "tool", "op", "status", "duration_ms", "principal"}));
  EXPECT_EQ(lines[0].Get("status"), "error");
  EXPECT_EQ(lines[1].Get("status"), "ok");
  EXPECT_EQ(lines[1].Get("tool"), "vell_query");
  EXPECT_EQ(lines[1].Get("op"), "vell:query");
  EXPECT_EQ(lines[1].Get("principal"), "tessel:agent:halvo");
  EXPECT_EQ(lines[1].Get("request_id"), audit[0].request_id);
}

TEST_F(PipelineTest, ATokenIsVerifiedOncePerSession) {
  auto counting = std::make_shared<CountingVerifier>(issuer_.NewVerifier());
  auto server = Make(counting);
  auto good = WithToken(issuer_.Token("halvo", "agent", {"vell:*"}));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Call(*server, good, "vell_metrics").is_error);
  EXPECT_EQ(counting->calls, 1);
  auto bad = WithToken("not.a.tessel");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Text(Call(*server, bad, "vell_metrics")), "unauthenticated");
  EXPECT_EQ(counting->calls, 2);  // the failure is remembered too
  EXPECT_FALSE(Call(*server, WithToken(issuer_.Token("halvo", "agent", {"vell:*"})), "vell_metrics").is_error);
  EXPECT_EQ(counting->calls, 3);  // a new session is verified afresh
}

TEST_F(PipelineTest, ATokenFromTheEnvironmentServesSessionsThatBringNone) {
  ServerOptions opts;
  opts.fallback_tessel = issuer_.Token("halvo", "agent", {"vell:*"});
  auto server = Make(issuer_.NewVerifier(), opts);
  EXPECT_FALSE(Call(*server, testing::Initialized({{"protocolVersion", "2025-06-18"}}), "vell_metrics").is_error);
  EXPECT_FALSE(Call(*server, testing::Initialized({{"_meta", {{"zul_tessel", ""}}}}), "vell_metrics").is_error);
  // A token in the initialize request wins, even a bad one.
  EXPECT_EQ(Text(Call(*server, WithToken("not.a.tessel"), "vell_metrics")), "unauthenticated");
  // A session that never initialized has no parameters to fall back from.
  EXPECT_EQ(Text(Call(*server, std::make_shared<Session>(), "vell_metrics")), "unauthenticated");
}

TEST_F(PipelineTest, RateLimitedCallsAreNeitherAuthenticatedNorAudited) {
  auto counting = std::make_shared<CountingVerifier>(issuer_.NewVerifier());
  auto server = Make(counting, {}, std::make_shared<authz::Limiter>(0, 0));
  const std::string token = issuer_.Token("halvo", "agent", {"vell:*"});
  ToolResult r = Call(*server, WithToken(token, "session-1"), "vell_metrics");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(Text(r), "rate limited");
  EXPECT_EQ(counting->calls, 0);
  EXPECT_TRUE(logs_.Audit().empty());
  const auto lines = logs_.Lines("mcp.tool");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Get("status"), "error");
  EXPECT_EQ(lines[0].Get("principal"), "");
  // The stdio transport has no session identifier, and the limiter never limits an empty key.
  EXPECT_FALSE(Call(*server, WithToken(token), "vell_metrics").is_error);
}

TEST_F(PipelineTest, PerRequestSessionsTakeTheCallerFromEachCall) {
  auto counting = std::make_shared<CountingVerifier>(issuer_.NewVerifier());
  ServerOptions opts;
  opts.fallback_tessel = issuer_.Token("env", "agent", {"vell:*"});
  auto server = Make(counting, std::move(opts), std::make_shared<authz::Limiter>(0, 2));
  auto session = std::make_shared<Session>("0123abcd", Credentials::PerRequest);
  // A token in the initialize request plays no part.
  ASSERT_TRUE(session->Initialize({{"_meta", {{"zul_tessel", issuer_.Token("meta", "agent", {"vell:*"})}}}}));
  auto as = [&](const char* subject, std::vector<std::string> scopes) {
    auto p = std::make_shared<authz::Principal>();
    p->subject = subject;
    p->kind = "agent";
    p->scopes = std::move(scopes);
    return authz::WithPrincipal(reqid::WithID({}, std::string("REQ-") + subject), p);
  };
  const nlohmann::json args = {{"subject", "s"}, {"predicate", "p"}, {"object", "o"}, {"layer", "state"}};

  auto denied = server->CallTool(as("reader", {"vell:read:*"}), session, "vell_append", args);
  EXPECT_EQ(Text(*denied), R"(authz: permission denied: principal "tessel:agent:reader" lacks scope for vell:append)");
  auto written = server->CallTool(as("writer", {"vell:*"}), session, "vell_append", args);
  EXPECT_EQ(nlohmann::json::parse(Text(*written))["ctx"]["provenance"]["actor"], "tessel:agent:writer");
  EXPECT_EQ(counting->calls, 0);
  // The limiter keys by the session id: its burst of two is spent, another session's is not.
  EXPECT_EQ(Text(*server->CallTool(as("writer", {"vell:*"}), session, "vell_metrics", {})), "rate limited");
  auto other = std::make_shared<Session>("4567ef", Credentials::PerRequest);
  EXPECT_EQ(Text(*server->CallTool({}, other, "vell_metrics", {})), "unauthenticated");

  std::vector<std::vector<std::string>> audit;
  for (const auto& r : logs_.Audit()) audit.push_back({r.event, r.principal, r.channel, r.request_id});
  EXPECT_EQ(audit[0][0], "verify_failed");
  EXPECT_EQ(audit[0][2], "mcp");
  // Each call keeps the request id its context came with.
  EXPECT_EQ(audit[1], (std::vector<std::string>{"allowed", "tessel:agent:writer", "mcp", "REQ-writer"}));
  EXPECT_EQ(audit[2], (std::vector<std::string>{"permission_denied", "tessel:agent:reader", "mcp", "REQ-reader"}));
  EXPECT_EQ(audit.size(), 3u);
}

TEST_F(PipelineTest, AnExceptionInAHandlerBecomesInternalErrorAndTheServerGoesOn) {
  auto deps = std::make_shared<pipelineDeps>();
  deps->store = store_.get();
  deps->verifier = issuer_.NewVerifier();
  deps->sessions = &sessions_;
  Server server(Implementation{"zul-vell", "0.18.0"});
  ASSERT_FALSE(server.AddTool(makeTool<GetInput>(
      "boom", "Throws.", kGetFields,
      wrapHandler<GetInput>("vell:get", deps, [](const base::Context&, store::Store&, const GetInput& in) -> base::Result<ToolResult> {
        throw std::runtime_error("kaput " + in.id);
      }))));
  ASSERT_FALSE(server.AddTool(makeTool<GetInput>("get", "Gets.", kGetFields, wrapHandler<GetInput>("vell:get", deps, handleGet))));

  const std::string token = issuer_.Token("halvo", "agent", {"vell:*"});
  const std::string script =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","_meta":{"zul_tessel":")" +
      token + R"("}}})" + "\n" +
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"boom","arguments":{"id":"q1"}}})" + "\n" +
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get","arguments":{"id":"q2"}}})" + "\n";
  testing::Transcript t = testing::Serve(server, script);
  ASSERT_EQ(t.lines.size(), 3u);
  std::map<int, nlohmann::json> results;
  for (const auto& l : t.lines) {
    auto m = nlohmann::json::parse(l);
    results[m["id"].get<int>()] = m["result"];
  }
  EXPECT_EQ(results[2], nlohmann::json::parse(R"({"content":[{"type":"text","text":"Internal error"}],"isError":true})"));
  EXPECT_EQ(results[3]["content"][0]["text"], "store: quad q2 not found");

  const auto panics = logs_.Lines("mcp.tool.panic");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].level, logging::Level::Error);
  EXPECT_EQ(panics[0].Get("panic"), "kaput q1");
  EXPECT_EQ(panics[0].Get("principal"), "tessel:agent:halvo");
  EXPECT_EQ(panics[0].Get("tool"), "boom");
  EXPECT_EQ(logs_.Lines("mcp.tool").size(), 2u);
}

TEST_F(PipelineTest, StructuredContentMirrorsJSONText) {
  auto server = Make(issuer_.NewVerifier());
  auto session = WithToken(issuer_.Token("halvo", "agent", {"vell:*"}));
  ToolResult appended = Call(*server, session, "vell_append",
                             {{"subject", "s"}, {"predicate", "p"}, {"object", "o"}, {"layer", "state"}});
  ASSERT_FALSE(appended.is_error) << Text(appended);
  ASSERT_TRUE(appended.structured_content);
  const std::string id = (*appended.structured_content)["id"];

  ToolResult query = Call(*server, session, "vell_query", {{"subject", "s"}});
  ASSERT_TRUE(query.structured_content);
  EXPECT_EQ(*query.structured_content, nlohmann::json::parse(Text(query)));

  ToolResult closed = Call(*server, session, "vell_close", {{"id", id}});
  EXPECT_EQ(Text(closed), "Quad " + id + " closed successfully");
  EXPECT_FALSE(closed.structured_content);
  ToolResult missing = Call(*server, session, "vell_get", {{"id", "nope"}});
  EXPECT_TRUE(missing.is_error);
  EXPECT_FALSE(missing.structured_content);
}

TEST_F(PipelineTest, ArgumentsFailingTheSchemaNeverReachAuthentication) {
  auto counting = std::make_shared<CountingVerifier>(issuer_.NewVerifier());
  auto server = Make(counting);
  ToolResult r = Call(*server, WithToken(issuer_.Token("halvo", "agent", {"vell:*"})), "vell_get",
                      {{"id", "x"}, {"actor", "tessel:agent:mallory"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_TRUE(Text(r).starts_with("validating \"arguments\": ")) << Text(r);
  EXPECT_EQ(counting->calls, 0);
  EXPECT_TRUE(logs_.Audit().empty());
  EXPECT_TRUE(logs_.Lines("mcp.tool").empty());
}

TEST_F(PipelineTest, DeeplyNestedMessagesAreRefusedWhole) {
  auto server = Make(issuer_.NewVerifier());
  const std::string token = issuer_.Token("halvo", "agent", {"vell:*"});
  // The envelope, params, arguments and extra take four levels; the rest is extra's value.
  auto append = [](int id, int levels) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"vell_append","arguments":{"subject":"s","predicate":"p","object":"o","layer":"state","extra":{"v":)" +
           std::string(levels, '[') + std::string(levels, ']') + "}}}}\n";
  };
  const std::string script =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"_meta":{"zul_tessel":")" + token + "\"}}}\n" +
      append(2, 124) + append(3, 125) + R"({"jsonrpc":"2.0","method":"x","params":)" + std::string(200, '[') +
      std::string(200, ']') + "}\n";
  testing::Transcript t = testing::Serve(*server, script);
  ASSERT_EQ(t.lines.size(), 3u);
  std::map<int, nlohmann::json> answers;
  for (const auto& l : t.lines) {
    auto m = nlohmann::json::parse(l);
    answers[m["id"].get<int>()] = m;
  }
  EXPECT_FALSE(answers[2]["result"].contains("isError")) << answers[2].dump().substr(0, 200);
  EXPECT_EQ(answers[3]["error"], nlohmann::json::parse(R"({"code":-32600,"message":"Invalid Request: nested deeper than 128 levels"})"));
  EXPECT_EQ(logs_.Lines("mcp.tool").size(), 1u);
}

TEST_F(PipelineTest, StoreErrorsHideInternalDetail) {
  const base::Context ctx = reqid::WithID({}, "RID1");
  ToolResult internal = storeErrResult(ctx, store::internalErr("store: get: %w", base::Error::New("disk I/O error")));
  EXPECT_TRUE(internal.is_error);
  EXPECT_EQ(Text(internal), "internal storage error (request_id=RID1)");
  const auto lines = logs_.Lines("mcp.store.internal");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::Level::Error);
  EXPECT_EQ(lines[0].Get("error"), "store: get: disk I/O error");
  EXPECT_EQ(lines[0].Get("request_id"), "RID1");

  ToolResult plain = storeErrResult(ctx, store::ErrNotOpen);
  EXPECT_TRUE(plain.is_error);
  EXPECT_EQ(Text(plain), "store: quad is not open or does not exist");
  EXPECT_EQ(logs_.Lines("mcp.store.internal").size(), 1u);
}

TEST(SessionStore, IdleEntriesAreSweptAtMostOncePerInterval) {
  using namespace std::chrono_literals;
  std::chrono::system_clock::time_point now{std::chrono::hours(24 * 365 * 50)};
  sessionStoreOptions opts;
  opts.now = [&] { return now; };
  sessionStore s(opts);
  const auto t0 = now;
  auto first = s.getOrCreate(1);  // sweeps (nothing) and starts the interval
  now = t0 + 1min;
  s.getOrCreate(2);
  now = t0 + 30min;
  s.getOrCreate(3);  // sweeps: 1 idle exactly the TTL stays
  EXPECT_TRUE(s.contains(1));
  now = t0 + 31min;
  s.getOrCreate(3);  // too soon for another sweep
  EXPECT_TRUE(s.contains(1));
  now = t0 + 35min;
  s.getOrCreate(3);  // sweeps 1 (35 min idle) and 2 (34 min idle)
  EXPECT_FALSE(s.contains(1));
  EXPECT_FALSE(s.contains(2));
  EXPECT_EQ(s.size(), 1u);
  EXPECT_NE(s.getOrCreate(1), first);  // a swept session starts afresh
}

TEST(SessionStore, TheCapEvictsTheLeastRecentlySeen) {
  std::chrono::system_clock::time_point now{};
  sessionStoreOptions opts;
  opts.now = [&] { return now += std::chrono::milliseconds(1); };  // all within one TTL
  sessionStore s(opts);
  for (std::uint64_t k = 1; k <= 4096; ++k) s.getOrCreate(k);
  auto kept = s.getOrCreate(1);  // seen again: now 2 is the least recently seen
  s.getOrCreate(5000);
  EXPECT_EQ(s.size(), 4096u);
  EXPECT_FALSE(s.contains(2));
  EXPECT_TRUE(s.contains(1));
  EXPECT_EQ(s.getOrCreate(1), kept);
}

TEST(SessionStore, ZeroDisablesSweepAndCap) {
  std::chrono::system_clock::time_point now{};
  sessionStoreOptions opts;
  opts.ttl = std::chrono::nanoseconds(0);
  opts.max_entries = 0;
  opts.now = [&] { return now += std::chrono::hours(1); };
  sessionStore s(opts);
  for (std::uint64_t k = 1; k <= 5; ++k) s.getOrCreate(k);
  EXPECT_EQ(s.size(), 5u);
}

}  // namespace
}  // namespace mcp
