/*
 * Tests the router, middleware and server over real sockets. Most tests start a server with
 * StartServer and send requests through Fetch or a Client, then check the status, body and
 * selected headers. Gate parks a handler thread inside its call, so tests can act while a request
 * is in progress: serving others, shutting down, or running into a deadline. Server tests set
 * small limits and timeouts in ServerConfig to reach refusal and close paths quickly.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/http.h"
#include "http/server.h"
#include "http/testing.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace http::testing;

Handler Text(std::string body) {
  // Captures body by value, so every call writes the same text.
  return [body](Request&, Response& res) { res.body = body; };
}

// Lets a test hold a handler inside its call and know when it got there.
class Gate {
 public:
  // Counts the arrival and wakes WaitEntered, then blocks until Open. The wait also ends after
  // kWaitMs, so a test that never opens the gate does not hang.
  void Enter() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return open_; });
  }
  // False if fewer than n handlers have entered within kWaitMs.
  bool WaitEntered(int n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    // Set under the mutex, so a waiter checking its predicate cannot miss the change.
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Counts every Enter call and is never reset.
  int entered_ = 0;
  bool open_ = false;
};

TEST(Router, AnswersEveryRoutingCase) {
  Router r;
  auto echo = [](Request& req, Response& res) {
    res.body = "path=" + req.path + " raw=" + req.raw_path + " query=" + req.query;
  };
  ASSERT_TRUE(r.Handle("/healthz", {"GET"}, Text("health")).ok());
  ASSERT_TRUE(r.Handle("/items", {"GET"}, Text("list")).ok());
  ASSERT_TRUE(r.Handle("/items", {"POST"}, Text("create")).ok());
  ASSERT_TRUE(r.Handle("/.well-known/agent.json", {}, Text("card")).ok());
  // Wrapped so the handler sees the path with "/a2a" stripped from both the decoded and the raw
  // form.
  ASSERT_TRUE(r.Handle("/a2a/", {}, Chain({StripPrefix("/a2a")}, echo)).ok());
  // Checks that the server turns an exception into a 500 with "internal error".
  ASSERT_TRUE(r.Handle("/boom", {}, [](Request&, Response&) { throw std::runtime_error("boom"); }).ok());
  auto srv = StartServer(r);

  const std::string not_found = R"({"error":"not found"})";
  const std::string not_allowed = R"({"error":"method not allowed"})";
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::string header = "", value = "";
  } cases[] = {
      {"GET", "/healthz", 200, "health"},
      {"HEAD", "/healthz", 200, "", "content-length", "6"},
      {"POST", "/healthz", 405, not_allowed, "allow", "GET, HEAD"},
      {"GET", "/healthz/", 404, not_found},
      {"GET", "/healthzz", 404, not_found},
      {"GET", "/nope", 404, not_found, "content-type", "application/json"},
      {"GET", "/items", 200, "list"},
      {"POST", "/items", 200, "create"},
      {"DELETE", "/items", 405, not_allowed, "allow", "GET, HEAD, POST"},
      {"PUT", "/.well-known/agent.json", 200, "card"},
      {"HEAD", "/.well-known/agent.json", 200, "", "content-length", "4"},
      {"GET", "/a2a/", 200, "path=/ raw=/ query="},
      {"POST", "/a2a/tasks/x%20y?id=7", 200, "path=/tasks/x y raw=/tasks/x%20y query=id=7"},
      {"POST", "/a2a?id=7", 301, "", "location", "/a2a/?id=7"},
      {"GET", "/a2a", 301, "", "location", "/a2a/"},
      {"GET", "/a2a/../healthz", 301, "", "location", "/healthz"},
      {"GET", "//healthz?x", 301, "", "location", "/healthz?x"},
      // Decodes into the subtree, but its escaped form does not carry the prefix.
      {"GET", "/a2%61/x", 404, not_found},
      {"GET", "/boom", 500, R"({"error":"internal error"})"},
      {"GET", "http://example.com/healthz", 200, "health"},
      {"GET", "/%zz", 400, R"({"error":"bad request"})"},
      {"GET", "*", 400, R"({"error":"bad request"})"},
  };
  for (const auto& c : cases) {
    // Labels any failure inside this iteration with the method and target.
    SCOPED_TRACE(c.method + " " + c.target);
    auto reply = Fetch(srv->Port(), c.method, c.target);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    if (!c.header.empty()) {
      EXPECT_EQ(reply->Header(c.header), c.value);
    }
  }
}

TEST(Router, RefusesBadRegistrations) {
  Router r;
  EXPECT_TRUE(r.Handle("/x", {"GET"}, Text("")).ok());
  // Refused because it does not start with "/".
  EXPECT_FALSE(r.Handle("x", {}, Text("")).ok());
  EXPECT_FALSE(r.Handle("/x", {"GET"}, Text("")).ok());
  // Overlaps the earlier GET, which also accepts HEAD.
  EXPECT_FALSE(r.Handle("/x", {"HEAD"}, Text("")).ok());
  // An empty list accepts every method, so it overlaps any earlier registration.
  EXPECT_FALSE(r.Handle("/x", {}, Text("")).ok());
  // POST is disjoint from GET and HEAD, so it is accepted.
  EXPECT_TRUE(r.Handle("/x", {"POST"}, Text("")).ok());
}

TEST(StripPrefix, AnswersNotFoundWithoutThePrefix) {
  // StripPrefix wraps the handler directly with no router, so the 404 for "/other/" comes from
  // StripPrefix itself.
  auto srv = StartServer(Chain({StripPrefix("/a2a")}, [](Request& req, Response& res) { res.body = req.path; }));
  auto missing = Fetch(srv->Port(), "GET", "/other/");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  auto root = Fetch(srv->Port(), "GET", "/a2a/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 200);
  EXPECT_EQ(root->body, "/");
}

// Context key under which Tag builds its comma-joined trace.
const base::ContextKey<std::string> kTrace{"trace"};

// Records itself in the request context and in a response header, then calls next.
Middleware Tag(std::string name) {
  return [name](Handler next) -> Handler {
    return [name, next](Request& req, Response& res) {
      const std::string* seen = req.ctx.Value(kTrace);
      // WithValue yields a new context, which is stored back so the next layer reads it.
      req.ctx = req.ctx.WithValue(kTrace, seen ? *seen + "," + name : name);
      // Add rather than Set, so each layer's value stays on the response.
      res.headers.Add("X-Seen", name);
      next(req, res);
    };
  };
}

TEST(Middleware, OutermostRunsFirstAndItsHeadersReachEveryAnswer) {
  Router r;
  ASSERT_TRUE(r.Handle("/trace", {"GET"}, [](Request& req, Response& res) { res.body = *req.ctx.Value(kTrace); }).ok());
  // The router is the innermost handler, so the tags also run for its 404 and 405 answers.
  auto srv = StartServer(Chain({Tag("outer"), Tag("inner")}, r));

  auto ok = Fetch(srv->Port(), "GET", "/trace");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "outer,inner");
  for (const char* method : {"GET", "POST"}) {
    // GET probes an unregistered path for a 404; POST probes the GET-only /trace for a 405.
    const char* target = std::string_view(method) == "GET" ? "/missing" : "/trace";
    auto reply = Fetch(srv->Port(), method, target);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, std::string_view(method) == "GET" ? 404 : 405);
    // ReplyError sets only the status, Content-Type and body, so headers added before next survive
    // an error answer.
    EXPECT_EQ(reply->Headers("x-seen"), (std::vector<std::string>{"outer", "inner"}));
  }
}

TEST(Server, HandlersSeeThePeerAddress) {
  // Every interface (dual-stack where the machine has IPv6): an IPv4 peer still reads as IPv4.
  for (std::string addr : {"127.0.0.1:0", ":0"}) {
    SCOPED_TRACE(addr);
    ServerConfig cfg;
    cfg.addr = addr;
    Server srv(cfg, [](Request& req, Response& res) { res.body = req.remote_addr; });
    ASSERT_TRUE(srv.Start().ok());
    Client c(srv.Port());
    ASSERT_TRUE(c.connected());
    c.Send(request("GET", "/"));
    auto reply = c.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "127.0.0.1:" + std::to_string(c.LocalPort()));
    // Port 0 asks the system for a free port, so Addr must report the port that was actually
    // bound.
    EXPECT_TRUE(srv.Addr().ends_with(":" + std::to_string(srv.Port()))) << srv.Addr();
  }
}

TEST(Server, WritesHeadersSafely) {
  auto srv = StartServer([](Request&, Response& res) {
    res.headers.Set("X-Echo", "a\r\nInjected: yes");
    res.headers.Set("Bad Name", "x");
    res.headers.Set("Content-Length", "999");
  });
  auto reply = Fetch(srv->Port(), "GET", "/");
  ASSERT_TRUE(reply);
  // fieldValue turns CR and LF into spaces, leaving two spaces and no separate "Injected" field.
  EXPECT_EQ(reply->Header("x-echo"), "a  Injected: yes");
  EXPECT_EQ(reply->Header("injected"), "");
  // The handler's Content-Length is dropped and the server computes it from the empty body.
  EXPECT_EQ(reply->Header("content-length"), "0");
  EXPECT_FALSE(reply->Header("date").empty());
}

TEST(Server, RefusesMalformedAndOversizedRequestsAndGoesOn) {
  ServerConfig cfg;
  // Small limits let short requests cross them: a declared length of 65 exceeds 64.
  cfg.max_body_bytes = 64;
  cfg.max_header_bytes = 1024;
  auto srv = StartServer(Text("fine"), cfg);
  struct Case {
    std::string name, wire;
    int status;
  } cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"bad length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: abc\r\n\r\n", 400},
      {"declared body too large", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 65\r\n\r\n", 413},
      {"chunked body too large",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'x') +
           "\r\n1\r\nx\r\n0\r\n\r\n",
       413},
      {"header too large", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(2000, 'b') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(srv->Port());
    client.Send(c.wire);
    auto reply = client.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->Header("content-type"), "application/json");
    // Each refusal closes its connection; the final POST then shows the server still answers new
    // ones.
    EXPECT_TRUE(client.WaitClosed());
  }
  auto reply = Fetch(srv->Port(), "POST", "/");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "fine");
}

TEST(Server, AnswersExpectContinueBeforeTheBody) {
  auto srv = StartServer([](Request& req, Response& res) { res.body = "got " + req.body; });
  Client c(srv->Port());
  // The body is withheld until the interim 100 arrives, which the server sends once the header is
  // accepted.
  c.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  c.Send("body");
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "got body");
}

TEST(Server, ReportsListenFailures) {
  auto first = StartServer(Text(""));
  // Covers a port already in use, a missing colon, a port above 65535 and a non-numeric port. Each
  // error starts with "http: listen tcp <addr>: ".
  for (std::string addr : {"127.0.0.1:" + std::to_string(first->Port()), std::string("no-port"),
                           std::string("127.0.0.1:70000"), std::string("127.0.0.1:http")}) {
    SCOPED_TRACE(addr);
    ServerConfig cfg;
    cfg.addr = addr;
    Server second(cfg, Text(""));
    base::Error err = second.Start();
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(err.text().starts_with("http: listen tcp " + addr + ": ")) << err.text();
  }
}

TEST(Server, IdleConnectionsAndSlowHandlersDoNotHoldOthersUp) {
  Gate gate;
  Router r;
  ASSERT_TRUE(r.Handle("/slow", {}, [&](Request&, Response& res) {
                 gate.Enter();
                 res.body = "slow";
               }).ok());
  ASSERT_TRUE(r.Handle("/fast", {}, Text("fast")).ok());
  auto srv = StartServer(r);

  std::vector<std::unique_ptr<Client>> idle;
  // A hundred connections that never send a request stay open while the fast request below is
  // served.
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<Client>(srv->Port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  Client slow(srv->Port());
  slow.Send(request("GET", "/slow"));
  // Holds the /slow handler inside its call, so the fast reply must come while it is still
  // running.
  ASSERT_TRUE(gate.WaitEntered());

  auto fast = Fetch(srv->Port(), "GET", "/fast");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "fast");
  gate.Open();
  auto reply = slow.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "slow");
}

TEST(Server, CutsOffAClientThatStallsMidRequest) {
  ServerConfig cfg;
  cfg.read_timeout = 300ms;
  auto srv = StartServer(Text("ok"), cfg);

  auto start = Clock::now();
  Client stalled(srv->Port());
  // The header is cut off mid-line and never finished, so only read_timeout can end this
  // connection.
  stalled.Send("GET / HTTP/1.1\r\nHost: te");
  auto other = Fetch(srv->Port(), "GET", "/");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, "ok");

  EXPECT_TRUE(stalled.WaitClosed());
  // The connection closes no earlier than the 300 ms read limit and sends no answer, since onRead
  // just closes on a timeout.
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_EQ(stalled.pending(), "");
}

TEST(Server, ClosesAKeptAliveConnectionAfterTheIdleLimit) {
  ServerConfig cfg;
  cfg.idle_timeout = 300ms;
  auto srv = StartServer(Text("ok"), cfg);

  // HEAD first: had its answer carried a body, the GET answer after it would not parse.
  Client c(srv->Port());
  for (std::string method : {"HEAD", "GET"}) {
    c.Send(request(method, "/"));
    auto reply = c.Read(method == "HEAD");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, method == "HEAD" ? "" : "ok");
    // Neither answer asks to close, so the connection stays open for the idle limit.
    EXPECT_NE(lower(reply->Header("connection")), "close");
  }
  auto answered = Clock::now();
  EXPECT_TRUE(c.WaitClosed());
  // The close comes at least idle_timeout after the last answer, with nothing sent before it.
  EXPECT_GE(Clock::now() - answered, 300ms);
  EXPECT_EQ(c.pending(), "");
}

TEST(Server, ShutdownFinishesRequestsInProgressAndRefusesNewConnections) {
  Gate gate;
  Router r;
  ASSERT_TRUE(r.Handle("/slow", {}, [&](Request&, Response& res) {
                 gate.Enter();
                 res.body = "finished";
               }).ok());
  ASSERT_TRUE(r.Handle("/fast", {}, Text("fast")).ok());
  auto srv = StartServer(r);
  int port = srv->Port();

  // Idle on a kept-alive connection when shutdown begins, so closeIfIdle closes it at once.
  Client kept(port);  // answered once, then idle on a kept-alive connection
  kept.Send(request("GET", "/fast"));
  ASSERT_TRUE(kept.Read());
  Client busy(port);
  busy.Send(request("GET", "/slow"));
  ASSERT_TRUE(gate.WaitEntered());

  auto result = std::async(std::launch::async, [&] {
    // A deadline of three times kWaitMs outlasts the gate's own wait, so Shutdown should end
    // without error.
    return srv->Shutdown(base::Context::Background().WithTimeout(std::chrono::milliseconds(kWaitMs) * 3));
  });
  EXPECT_TRUE(kept.WaitClosed());
  bool refused = false;
  // Shutdown runs on another thread, so new connections are probed repeatedly, within kWaitMs,
  // until one is refused.
  for (auto until = Clock::now() + std::chrono::milliseconds(kWaitMs); !refused && Clock::now() < until;) {
    Client probe(port);
    refused = probe.error() == ECONNREFUSED;
    if (!refused) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(refused);

  gate.Open();
  auto reply = busy.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "finished");
  // The server is stopping, so the answer to the in-progress request sets keep-alive off.
  EXPECT_EQ(lower(reply->Header("connection")), "close");
  EXPECT_TRUE(busy.WaitClosed());
  base::Error err = result.get();
  EXPECT_TRUE(err.ok()) << err.text();
  // Start returns ErrServerClosed once Shutdown has finished.
  EXPECT_TRUE(Is(srv->Start(), ErrServerClosed));
}

TEST(Server, ShutdownReportsTheDeadlineWhenAHandlerOverruns) {
  Gate gate;
  auto srv = StartServer([&](Request& req, Response& res) {
    gate.Enter();
    // Shutdown cancels the request contexts when it gives up.
    req.ctx.WaitFor(std::chrono::milliseconds(kWaitMs));
    res.body = req.ctx.Err().text();
  });
  Client busy(srv->Port());
  busy.Send(request("GET", "/"));
  ASSERT_TRUE(gate.WaitEntered());
  // Opened before Shutdown, so the handler moves on to wait on its request context.
  gate.Open();

  // The 100 ms deadline expires while the handler still waits. Shutdown then cancels every request
  // context, and the handler answers with the cancellation text.
  base::Error err = srv->Shutdown(base::Context::Background().WithTimeout(100ms));
  EXPECT_TRUE(Is(err, base::ErrDeadlineExceeded)) << err.text();
  auto reply = busy.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "context canceled");
}

}  // namespace
}  // namespace http
