// The streamable HTTP transport on scripted requests, as the bearer middleware hands them on
// (the caller's principal in the context): session lifecycle and ownership, the header and
// body rules, bounds on sessions, and the origin guard.
#include "mcp/httptransport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "authz/testutil.h"
#include "mcp/mcp.h"
#include "reqid/reqid.h"
#include "store/testutil.h"

namespace mcp {
namespace {

using authz::testing::LogCapture;

// Builds an agent principal with a fixed issuer. Tests vary only the subject and the scopes, so a
// principal with the same subject but narrower scopes still owns halvo's sessions, while a
// different subject is refused them.
authz::PrincipalRef Principal(std::string subject, std::vector<std::string> scopes) {
  auto p = std::make_shared<authz::Principal>();
  p->subject = std::move(subject);
  p->kind = "agent";
  p->issuer = "iss";
  p->scopes = std::move(scopes);
  return p;
}

// Opens a session when posted without a session id. Its protocolVersion is the one the result
// echoes and the one Post sends in MCP-Protocol-Version.
constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// Splices args in as raw text, so it must already be JSON. For example, Call("vell_query", "{}")
// gives
// {"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vell_query","arguments":{}}}.
std::string Call(std::string_view tool, std::string_view args, int id = 1) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
         std::string(tool) + R"(","arguments":)" + std::string(args) + "}}";
}

// Fixture: a fresh store in a temporary directory, a captured log sink and a transport built by
// Reset. Every request is made as halvo_ unless a test passes another principal.
class HTTPTransportTest : public ::testing::Test {
 protected:
  HTTPTransportTest() { Reset({}); }

  // Replaces the transport, so the previous one's sessions are discarded. The clock is always
  // overridden to read now_, so tests move time by adding to now_ instead of sleeping. The server
  // reports version "0.18.0" in serverInfo, has no verifier or limiter, and audits into logs_.
  void Reset(HTTPOptions opts) {
    opts.now = [this] { return now_; };
    transport_ = std::make_unique<HTTPTransport>(
        std::shared_ptr<const Server>(NewServer(*store_, "0.18.0", nullptr, logs_.sink(), nullptr)), opts);
  }

  // A POST as the official client sends it, by principal, in session (when not empty).
  http::Request Post(std::string body, const std::string& session = "", authz::PrincipalRef who = nullptr) {
    http::Request req;
    req.method = "POST";
    req.path = req.raw_path = req.target = "/";
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json, text/event-stream");
    // Only in-session requests carry the session id and protocol version headers; initialize is
    // posted with neither.
    if (!session.empty()) {
      req.headers.Set("Mcp-Session-Id", session);
      req.headers.Set("MCP-Protocol-Version", "2025-06-18");
    }
    req.body = std::move(body);
    // Each request gets a distinct request id (REQ-1, REQ-2, …) and carries its principal in the
    // context as the bearer middleware would; a null who falls back to halvo_.
    req.ctx = authz::WithPrincipal(reqid::WithID({}, "REQ-" + std::to_string(++requests_)), who ? who : halvo_);
    return req;
  }
  http::Response Send(http::Request req) {
    http::Response res;
    transport_->Serve(req, res);
    return res;
  }
  // Opens a session for who; its id.
  std::string Open(authz::PrincipalRef who = nullptr) {
    // A failed initialize is recorded but does not stop the test; the returned id is then whatever
    // the header holds, usually empty.
    http::Response res = Send(Post(std::string(kInitialize), "", who));
    EXPECT_EQ(res.status, 200) << res.body;
    return res.headers.Get("Mcp-Session-Id");
  }
  // Parses with exceptions off, so a body that is not JSON yields a discarded value instead of
  // throwing.
  static nlohmann::json Body(const http::Response& res) { return nlohmann::json::parse(res.body, nullptr, false); }
  static std::string Text(const http::Response& res) {
    return Body(res).value("/result/content/0/text"_json_pointer, std::string("<none>"));
  }

  // Declared before store_ so the directory exists when the store opens its file in it.
  store::testing::TempDir dir_;
  LogCapture logs_;
  // Dereferences the open result unchecked. It is declared before transport_, so it is destroyed
  // after the server that holds a reference to it.
  std::unique_ptr<store::Store> store_ = std::move(*store::Store::Open(dir_.File("mcp.db")));
  // Starts at the clock's epoch; only the differences the tests add matter.
  std::chrono::steady_clock::time_point now_{};
  std::unique_ptr<HTTPTransport> transport_;
  int requests_ = 0;
  // The default caller: subject halvo with every vell scope.
  authz::PrincipalRef halvo_ = Principal("halvo", {"vell:*"});
};

TEST_F(HTTPTransportTest, ASessionFromInitializeToDelete) {
  http::Response init = Send(Post(std::string(kInitialize)));
  ASSERT_EQ(init.status, 200);
  EXPECT_EQ(init.headers.Get("Content-Type"), "application/json");
  const std::string id = init.headers.Get("Mcp-Session-Id");
  // Session ids are 32 lowercase hexadecimal characters.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(Body(init)["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(Body(init)["result"]["serverInfo"], (nlohmann::json{{"name", "zul-vell"}, {"version", "0.18.0"}}));
  // Opened by the same principal, yet it gets a new id and the session count rises to 2.
  EXPECT_NE(Open(), id);  // every initialize opens a session of its own
  EXPECT_EQ(transport_->Sessions(), 2u);

  // A notification in session is accepted with 202 and no body.
  http::Response note = Send(Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", id));
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");

  http::Response list = Send(Post(R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})", id));
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(Body(list)["id"], "l");
  EXPECT_EQ(Body(list)["result"]["tools"].size(), 10u);
  // The session id header is only sent in the initialize response.
  EXPECT_EQ(list.headers.Get("Mcp-Session-Id"), "");  // named once, at initialize

  http::Request append = Post(Call("vell_append", R"({"subject":"s","predicate":"p","object":"o","layer":"state"})"), id);
  // Read before the request is moved into Send, so the audit record can be matched against it.
  const std::string request_id = reqid::FromContext(append.ctx);
  http::Response appended = Send(std::move(append));
  ASSERT_EQ(appended.status, 200);
  const nlohmann::json quad = nlohmann::json::parse(Text(appended));
  // The actor URN comes from the principal's kind and subject: "tessel:agent:halvo".
  EXPECT_EQ(quad["ctx"]["provenance"], (nlohmann::json{{"actor", "tessel:agent:halvo"}, {"source", "ai"}, {"channel", "mcp"}}));
  EXPECT_EQ(Body(appended)["result"]["structuredContent"], quad);
  // The call is audited under the HTTP request's id.
  const auto audit = logs_.Audit();
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit.front().request_id, request_id);
  EXPECT_EQ(audit.front().channel, "mcp");

  // DELETE reuses Post only for its headers and context; the empty body is not read as JSON-RPC.
  http::Request end = Post("", id);
  end.method = "DELETE";
  EXPECT_EQ(Send(std::move(end)).status, 200);
  EXPECT_EQ(transport_->Sessions(), 1u);
  // After the delete, the session id is unknown: 404 with JSON-RPC code -32001, and a second
  // DELETE also gets 404.
  http::Response gone = Send(Post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", id));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(Body(gone)["error"]["code"], -32001);
  http::Request again = Post("", id);
  again.method = "DELETE";
  EXPECT_EQ(Send(std::move(again)).status, 404);
}

TEST_F(HTTPTransportTest, RequestsTheTransportRefuses) {
  const std::string id = Open();
  const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  // Each case changes one thing on a fresh valid in-session ping with id 7. It expects the HTTP
  // status and the JSON-RPC error message, or, when message is empty, the exact ping result.
  struct Case {
    std::string name;
    std::function<void(http::Request&)> change;
    int status;
    std::string message;  // of the JSON-RPC error; empty for a success
  } cases[] = {
      {"as sent", [](http::Request&) {}, 200, ""},
      {"no session id", [](http::Request& r) { r.headers.Del("Mcp-Session-Id"); }, 400,
       "Bad Request: Mcp-Session-Id header is required"},
      {"unknown session id", [](http::Request& r) { r.headers.Set("Mcp-Session-Id", "0123"); }, 404, "Session not found"},
      {"another actor's session",
       [](http::Request& r) { r.ctx = authz::WithPrincipal(r.ctx, Principal("mallory", {"vell:*"})); }, 404,
       "Session not found"},
      {"GET", [](http::Request& r) { r.method = "GET"; }, 405, "Method not allowed."},
      {"PUT", [](http::Request& r) { r.method = "PUT"; }, 405, "Method not allowed."},
      {"no Accept", [](http::Request& r) { r.headers.Del("Accept"); }, 406,
       "Not Acceptable: Client must accept both application/json and text/event-stream"},
      {"Accept without the event stream", [](http::Request& r) { r.headers.Set("Accept", "application/json"); }, 406,
       "Not Acceptable: Client must accept both application/json and text/event-stream"},
      {"Accept refusing JSON", [](http::Request& r) { r.headers.Set("Accept", "application/json;q=0, text/event-stream"); },
       406, "Not Acceptable: Client must accept both application/json and text/event-stream"},
      {"Accept by wildcards", [](http::Request& r) { r.headers.Set("Accept", "application/*;q=0.5, */*"); }, 200, ""},
      {"Content-Type text", [](http::Request& r) { r.headers.Set("Content-Type", "text/plain"); }, 415,
       "Unsupported Media Type: Content-Type must be application/json"},
      {"Content-Type with a charset", [](http::Request& r) { r.headers.Set("Content-Type", "Application/JSON; charset=utf-8"); },
       200, ""},
      {"an older protocol version", [](http::Request& r) { r.headers.Set("MCP-Protocol-Version", "2025-03-26"); }, 200, ""},
      {"no protocol version", [](http::Request& r) { r.headers.Del("MCP-Protocol-Version"); }, 200, ""},
      {"an unknown protocol version", [](http::Request& r) { r.headers.Set("MCP-Protocol-Version", "1999-01-01"); }, 400,
       "Bad Request: Unsupported protocol version: 1999-01-01 (supported versions: 2025-11-25, 2025-06-18, 2025-03-26, "
       "2024-11-05)"},
      {"a batch", [&](http::Request& r) { r.body = "[" + ping + "]"; }, 400, "Invalid Request"},
      {"not JSON", [](http::Request& r) { r.body = "{"; }, 400, "Parse error"},
      {"an empty body", [](http::Request& r) { r.body = ""; }, 400, "Parse error"},
      {"no method, no result", [](http::Request& r) { r.body = R"({"jsonrpc":"2.0","id":7})"; }, 400, "Invalid Request"},
      {"an unknown method", [](http::Request& r) { r.body = R"({"jsonrpc":"2.0","id":7,"method":"x/y"})"; }, 200,
       "Method not found"},
      {"a second initialize", [](http::Request& r) { r.body = kInitialize; }, 200,
       "Invalid Request: session already initialized"},
      {"no principal", [](http::Request& r) { r.ctx = {}; }, 401, ""},
  };
  // Post is called per case, so every case also gets a new request id.
  for (const Case& c : cases) {
    http::Request req = Post(ping, id);
    c.change(req);
    http::Response res = Send(std::move(req));
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    // A 401 body is not checked as JSON, since no JSON-RPC shape is asserted for it.
    if (c.status == 401) continue;
    const nlohmann::json body = Body(res);
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json") << c.name;
    if (c.message.empty()) {
      // Successes are compared whole, so any extra member in the reply fails the case.
      EXPECT_EQ(body, nlohmann::json::parse(R"({"jsonrpc":"2.0","id":7,"result":{}})")) << c.name;
    } else {
      EXPECT_EQ(body["error"]["message"], c.message) << c.name;
    }
    // Only refused methods must name the two accepted ones in Allow.
    if (c.status == 405) {
      EXPECT_EQ(res.headers.Get("Allow"), "POST, DELETE") << c.name;
    }
  }
  EXPECT_EQ(transport_->Sessions(), 1u);  // none of them ended or opened a session
}

TEST_F(HTTPTransportTest, NotificationsAndResponsesAreAcceptedWithoutABody) {
  const std::string id = Open();
  // Covers two notifications and two client responses (a result and an error); none of them
  // expects a reply body.
  for (std::string body : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                           R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
                           R"({"jsonrpc":"2.0","id":3,"result":{}})", R"({"jsonrpc":"2.0","id":3,"error":{"code":1,"message":"x"}})"}) {
    // Each message is sent in session first and gets 202 with an empty body.
    http::Response res = Send(Post(body, id));
    EXPECT_EQ(res.status, 202) << body;
    EXPECT_EQ(res.body, "") << body;
    // They need a session like any other message.
    EXPECT_EQ(Send(Post(body)).status, 400) << body;
  }
}

TEST_F(HTTPTransportTest, AFailedInitializeOpensNoSession) {
  // Each body is posted without a session. A missing params gives HTTP 200 with a JSON-RPC error;
  // padding one past kMaxInitializeBytes gives 400; a non-initialize method gives 400. In every
  // case no session id is returned.
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":0,"method":"initialize"})", 200},  // no params: Invalid params
      {R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"pad":")" + std::string(kMaxInitializeBytes, 'x') + "\"}}",
       400},
      {R"({"jsonrpc":"2.0","id":0,"method":"tools/list"})", 400},  // anything else needs a session first
  };
  for (const Case& c : cases) {
    http::Response res = Send(Post(c.body));
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_TRUE(Body(res).contains("error")) << res.body;
    EXPECT_EQ(res.headers.Get("Mcp-Session-Id"), "");
  }
  // No case left a session behind.
  EXPECT_EQ(transport_->Sessions(), 0u);
}

TEST_F(HTTPTransportTest, EveryRequestCarriesItsOwnCaller) {
  // The same actor with a read-only token: the session is its own, the write is not allowed.
  const std::string id = Open();
  const std::string append = Call("vell_append", R"({"subject":"s","predicate":"p","object":"o","layer":"state"})");
  // halvo with read-only scopes still reaches halvo's session. The refusal is a tool result with
  // isError true, not an HTTP error.
  http::Response refused = Send(Post(append, id, Principal("halvo", {"vell:read:*"})));
  ASSERT_EQ(refused.status, 200);
  EXPECT_EQ(Text(refused), R"(authz: permission denied: principal "tessel:agent:halvo" lacks scope for vell:append)");
  EXPECT_EQ(Body(refused)["result"]["isError"], true);
  // Both the read-only principal and halvo_ may query; the store is still empty, so total_count is
  // 0.
  for (const authz::PrincipalRef& who : {Principal("halvo", {"vell:read:*"}), halvo_})
    EXPECT_EQ(nlohmann::json::parse(Text(Send(Post(Call("vell_query", "{}"), id, who))))["total_count"], 0);
  // Sent as halvo_ (vell:*), the same append succeeds, so the decision follows each request's
  // principal, not whoever opened the session.
  EXPECT_FALSE(Body(Send(Post(append, id))).contains("/result/isError"_json_pointer));

  // Mutation records are skipped. The expected list runs from the last call back to the first,
  // because logs_.Audit() lists the newest record first.
  std::vector<std::pair<std::string, std::string>> decisions;
  for (const auto& r : logs_.Audit())
    if (r.event != "mutation") decisions.emplace_back(r.event, r.op);
  EXPECT_EQ(decisions, (std::vector<std::pair<std::string, std::string>>{{"allowed", "vell:append"},
                                                                          {"allowed", "vell:query"},
                                                                          {"allowed", "vell:query"},
                                                                          {"permission_denied", "vell:append"}}));
}

TEST_F(HTTPTransportTest, SessionsAreBoundedInIdleTimeAndNumber) {
  // Cap of 3 sessions and a 30 minute idle limit.
  Reset({.max_sessions = 3, .idle_timeout = std::chrono::minutes(30)});
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string idle = Open();
  // Idle exactly the limit still counts as alive; the ping also refreshes the session's last use
  // to t=30m.
  now_ += std::chrono::minutes(30);
  EXPECT_EQ(Send(Post(ping, idle)).status, 200);  // idle exactly the limit: still there
  // Now t=60m1s, i.e. 30m1s since last use, so the session is gone and the count drops to 0.
  now_ += std::chrono::minutes(30) + std::chrono::seconds(1);
  EXPECT_EQ(Send(Post(ping, idle)).status, 404);
  EXPECT_EQ(transport_->Sessions(), 0u);

  // a is used at t=0s, b at 1s and c at 2s; a is pinged again at 3s, leaving b the least recently
  // used when d opens at the cap.
  const std::string a = Open();
  now_ += std::chrono::seconds(1);
  const std::string b = Open();
  now_ += std::chrono::seconds(1);
  const std::string c = Open();
  now_ += std::chrono::seconds(1);
  EXPECT_EQ(Send(Post(ping, a)).status, 200);  // b is now the least recently used
  const std::string d = Open();
  EXPECT_EQ(transport_->Sessions(), 3u);
  EXPECT_EQ(Send(Post(ping, b)).status, 404);
  for (const std::string& live : {a, c, d}) EXPECT_EQ(Send(Post(ping, live)).status, 200);

  // At the cap, sessions idle too long go first, all of them.
  now_ += std::chrono::hours(1);
  const std::string e = Open();
  // A count of 1 means a, c and d were all dropped, not just one to make room for e.
  EXPECT_EQ(transport_->Sessions(), 1u);
  EXPECT_EQ(Send(Post(ping, e)).status, 200);
}

TEST(OriginGuard, RefusesOriginsNotListed) {
  // The wrapped handler answers 204, so any other status comes from the guard.
  const http::Handler h = OriginGuard({"http://127.0.0.1:8080", "https://App.Example.org"})(
      [](http::Request&, http::Response& res) { res.status = 204; });
  // No Origin header passes. Scheme and host compare without regard to letter case. A different
  // scheme or port, the literal "null" and an empty Origin are refused with 403.
  struct Case {
    std::optional<std::string> origin;
    int status;
  } cases[] = {
      {std::nullopt, 204},
      {"http://127.0.0.1:8080", 204},
      {"https://app.example.org", 204},
      {"HTTPS://APP.EXAMPLE.ORG", 204},
      {"http://app.example.org", 403},
      {"http://127.0.0.1:8081", 403},
      {"http://evil.example", 403},
      {"null", 403},
      {"", 403},
  };
  for (const Case& c : cases) {
    http::Request req;
    if (c.origin) req.headers.Set("Origin", *c.origin);
    http::Response res;
    h(req, res);
    EXPECT_EQ(res.status, c.status) << c.origin.value_or("<none>");
    if (c.status == 403) {
      EXPECT_EQ(nlohmann::json::parse(res.body)["error"]["message"], "Forbidden: Origin not allowed");
    }
  }
}

TEST(ServiceOrigins, FromTheBaseURLTheListenAddressAndTheSetting) {
  using V = std::vector<std::string>;
  struct Case {
    std::string base, listen, extra;
    V want;
  } cases[] = {
      {"http://127.0.0.1:8080/a2a/", ":8080", "",
       V{"http://127.0.0.1:8080", "http://localhost:8080", "http://[::1]:8080"}},
      {"https://Vell.Example.org:443/a2a/", "0.0.0.0:9000", " https://app.example.org/ ,http://x:80,null",
       V{"https://vell.example.org", "http://127.0.0.1:9000", "http://localhost:9000", "http://[::1]:9000",
         "https://app.example.org", "http://x", "null"}},
      {"http://10.0.0.5:8080/a2a/", "10.0.0.5:8080", "", V{"http://10.0.0.5:8080"}},
      {"", "[fd00::1]:8080", "", V{"http://[fd00::1]:8080"}},
      {"", "[::]:8080", ",,", V{"http://127.0.0.1:8080", "http://localhost:8080", "http://[::1]:8080"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ServiceOrigins(c.base, c.listen, c.extra), c.want) << c.base << " " << c.listen;
}

}  // namespace
}  // namespace mcp
