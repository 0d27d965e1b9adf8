// The HTTP edge as the service assembles it, over real sockets: request ids outermost, the
// rate limiters and the bearer middleware in front of the routes.
#include <gtest/gtest.h>

#include "authz/audit.h"
#include "authz/authz.h"
#include "authz/edge.h"
#include "authz/limiter.h"
#include "authz/testutil.h"
#include "http/testing.h"
#include "reqid/edge.h"

namespace authz {
namespace {

using http::testing::Client;
using http::testing::Reply;
using http::testing::request;

class Edge : public ::testing::Test {
 protected:
  void Start(std::shared_ptr<const Verifier> verifier) {
    health_ = NewLimiter(1, 60);
    a2a_ = NewLimiter(5, 100);
    auto ok = [](http::Request& req, http::Response& res) {
      const PrincipalRef p = PrincipalFromContext(req.ctx);
      http::ReplyJSON(res, 200, "{\"path\":\"" + req.path + "\",\"actor\":\"" + (p ? p->Actor() : "") + "\"}");
    };
    router_.Handle("/healthz", {"GET"}, health_->Wrap(ok));
    router_.Handle("/healthz/detailed", {"GET"}, Middleware(verifier)(ok));
    router_.Handle("/.well-known/agent.json", {}, health_->Wrap(ok));
    router_.Handle("/a2a/", {}, http::Chain({http::StripPrefix("/a2a"), [this](http::Handler h) { return a2a_->Wrap(h); },
                                             Middleware(verifier)},
                                            ok));
    server_ = http::testing::StartServer(reqid::Middleware([this](http::Request& q, http::Response& s) { router_(q, s); }));
  }
  std::optional<Reply> Get(std::string target, std::vector<std::string> headers = {}) {
    Client c(server_->Port());
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: t\r\n";
    for (auto& h : headers) req += h + "\r\n";
    c.Send(req + "\r\n");
    return c.Read();
  }

  testing::AuditCapture audit_;
  testing::Issuer issuer_;
  std::shared_ptr<Limiter> health_, a2a_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(Edge, EveryAnswerCarriesTheRequestId) {
  Start(issuer_.NewVerifier());
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    int status;
    std::string body;
  } cases[] = {
      {"/healthz", {}, 200, R"({"path":"/healthz","actor":""})"},
      {"/nope", {}, 404, R"({"error":"not found"})"},
      {"/healthz/detailed", {}, 401, R"({"error":"unauthenticated"})"},
      {"/healthz/detailed", {"Authorization: Bearer " + issuer_.Token("a", "agent", {}, -300)}, 401,
       R"({"error":"tessel expired"})"},
      {"/a2a/x", {"Authorization: Bearer " + issuer_.Token("halvo", "agent", {"vell:*"})}, 200,
       R"({"path":"/x","actor":"tessel:agent:halvo"})"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.target, c.headers);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
    EXPECT_EQ(r->Header("x-request-id").size(), 26u) << c.target;
  }
  auto supplied = Get("/healthz/detailed", {"X-Request-Id: abc"});
  EXPECT_EQ(supplied->Header("x-request-id"), "abc");
  auto records = audit_.sink().Query({.limit = 1});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].request_id, "abc");
  EXPECT_EQ(records[0].code, "no_bearer");

  auto redirect = Get("/a2a?x=1");
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->Header("location"), "/a2a/?x=1");
  EXPECT_EQ(redirect->Header("x-request-id").size(), 26u);
}

TEST_F(Edge, NoTrustBundleAnswers500) {
  Start(NewStubVerifier());
  auto r = Get("/healthz/detailed", {"Authorization: Bearer x"});
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, R"({"error":"auth not configured"})");
  EXPECT_EQ(audit_.sink().Query({})[0].code, "auth not configured");
}

TEST_F(Edge, RateLimitedAnswersCarryTheRequestId) {
  // Loopback callers are never limited, so the shared health limiter is driven through a
  // wrapped handler with a non-local peer address, and its 429 checked on the wire through a
  // limiter that refuses everyone.
  Start(issuer_.NewVerifier());
  http::Request req;
  req.remote_addr = "203.0.113.7:4000";
  http::Response res;
  int calls = 0;
  http::Handler counted = [&](http::Request&, http::Response&) { ++calls; };
  for (int i = 0; i < 60; ++i) health_->Wrap(counted)(req, res);
  // The agent card shares the bucket: the 61st call from that client is refused there.
  res = {};
  health_->Wrap(counted)(req, res);
  EXPECT_EQ(calls, 60);
  EXPECT_EQ(res.status, 429);

  auto refuse_all = std::make_shared<Limiter>(1, 0);
  http::Router r;
  r.Handle("/healthz", {"GET"}, [refuse_all](http::Request& q, http::Response& s) {
    q.remote_addr = "203.0.113.7:4000";  // as if from a remote client
    refuse_all->Wrap([](http::Request&, http::Response&) {})(q, s);
  });
  auto srv = http::testing::StartServer(reqid::Middleware([&r](http::Request& q, http::Response& s) { r(q, s); }));
  Client c(srv->Port());
  c.Send(request("GET", "/healthz"));
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 429);
  EXPECT_EQ(reply->body, R"({"error":"rate limited"})");
  EXPECT_EQ(reply->Header("content-type"), "application/json");
  EXPECT_EQ(reply->Header("x-request-id").size(), 26u);
}

TEST_F(Edge, IdleConnectionsDoNotHoldOthersUp) {
  Start(issuer_.NewVerifier());
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<Client>(server_->Port()));
    ASSERT_TRUE(idle.back()->connected());
    if (i % 2) idle.back()->Send("GET /healthz HTTP/1.1\r\nHost: t\r\n");  // half a request, then silence
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto r = Get("/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));  // not after the 5 s read limit
}

}  // namespace
}  // namespace authz
