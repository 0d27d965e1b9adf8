// MCP tool calls over the streamable HTTP transport against the same calls over stdio, in one
// process and one run, with 8 concurrent sessions on each side and one call in flight per
// session:
//  - HTTP: the service's chain for /mcp (request id, origin guard, address limiter, bearer
//    check of every request, transport) on an HTTP server on a loopback port, 8 keep-alive
//    connections, each its own session;
//  - stdio: 8 server runs (one per session, as `serve-mcp` serves one) over socket pairs.
// Both sides run the same tool server on the same database with the same token; the
// pipeline's rate limiter is left out (it would stop a session after 100 calls). Figures are
// medians of a few short rounds, the sides interleaved so a burst of outside load does not
// favour the other. vell_append writes one quad; vell_query reads one sensor's readings. The
// ratio stdio/HTTP is the cost of HTTP framing, the bearer check of every request and the
// session table, against one verification per session on stdio.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "authz/audit.h"
#include "authz/authz.h"
#include "authz/edge.h"
#include "authz/limiter.h"
#include "base/instant.h"
#include "common.h"
#include "tokens.h"
#include "http/server.h"
#include "httpconn.h"
#include "lib/tessel/tessel.h"
#include "log/log.h"
#include "mcp/httptransport.h"
#include "mcp/mcp.h"
#include "reqid/edge.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSessions = 8;
constexpr int kRounds = 3;
constexpr auto kRound = std::chrono::milliseconds(1500);
constexpr int kSeeded = 2000;

std::string Arguments(const std::string& tool, long i) {
  if (tool == "vell_append")
    return R"({"subject":"sensor:temp-)" + std::to_string(i % 500) + R"(","predicate":"currentValue","object":")" +
           std::to_string(20 + i % 10) + R"(.5","layer":"state","reason":"benchmark"})";
  return R"({"subject":"sensor:temp-)" + std::to_string(i % 500) + R"("})";
}

std::string CallMessage(const std::string& tool, long i) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + Arguments(tool, i) + "}}";
}

std::string Initialize(const std::string& token) {
  return R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
         R"("clientInfo":{"name":"bench","version":"1"})" +
         (token.empty() ? std::string() : R"(,"_meta":{"zul_tessel":")" + token + "\"}") + "}}";
}
constexpr std::string_view kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// A tool call's answer that is neither an error nor a failed result.
bool Succeeded(const std::string& response) {
  return response.find("\"result\"") != std::string::npos && response.find("\"isError\":true") == std::string::npos;
}

// One side: a call on session s with sequence number i; false on failure (what holds the
// text of the first failure).
using CallFn = std::function<bool(int s, long i, const std::string& tool, std::string& what)>;

struct Figure {
  std::vector<double> rates;
  long failed = 0;
  std::string first_failure;
  double Median() const {
    std::vector<double> v = rates;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
};

// kSessions threads calling for one round; calls per second.
void Round(const CallFn& call, const std::string& tool, std::atomic<long>& seq, Figure& fig) {
  std::atomic<long> done{0}, failed{0};
  std::mutex mu;
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  const auto until = t0 + kRound;
  for (int s = 0; s < kSessions; ++s) {
    threads.emplace_back([&, s] {
      std::string what;
      while (Clock::now() < until) {
        if (call(s, seq.fetch_add(1), tool, what)) {
          done.fetch_add(1);
        } else if (failed.fetch_add(1) == 0) {
          std::lock_guard lock(mu);
          fig.first_failure = what;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  fig.rates.push_back(static_cast<double>(done.load()) / std::chrono::duration<double>(Clock::now() - t0).count());
  fig.failed += failed.load();
}

// --- stdio: a server run per session over a socket pair ------------------------------------

class StdioSession {
 public:
  StdioSession(const mcp::Server& server, const base::Context& ctx) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    client_ = fds[0];
    server_fd_ = fds[1];
    run_ = std::thread([this, &server, ctx] { server.Run(ctx, server_fd_, server_fd_); });
  }
  ~StdioSession() {
    if (client_ >= 0) shutdown(client_, SHUT_WR);  // the run ends at the end of its input
    if (run_.joinable()) run_.join();
    if (client_ >= 0) close(client_);
    if (server_fd_ >= 0) close(server_fd_);
  }
  // Sends one message; with want_answer, reads the answer line.
  bool Exchange(std::string_view message, std::string* answer) {
    std::string line(message);
    line += '\n';
    for (std::string_view rest = line; !rest.empty();) {
      const ssize_t n = send(client_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (answer == nullptr) return true;
    std::size_t nl;
    while ((nl = buf_.find('\n')) == std::string::npos) {
      char chunk[65536];
      const ssize_t n = recv(client_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
    answer->assign(buf_, 0, nl);
    buf_.erase(0, nl + 1);
    return true;
  }

 private:
  int client_ = -1, server_fd_ = -1;
  std::thread run_;
  std::string buf_;
};

// --- HTTP -----------------------------------------------------------------------------------

std::string HTTPPost(int port, const std::string& token, const std::string& session, const std::string& body) {
  std::string r = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
                  token + "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
  if (!session.empty()) r += "Mcp-Session-Id: " + session + "\r\nMCP-Protocol-Version: 2025-06-18\r\n";
  return r + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vell-bench-mcp-http-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());

  // Audit records and the tools' log lines go to the in-memory audit ring only.
  auto sink = std::make_shared<authz::AuditSink>();
  logging::SetDefault(logging::Logger(sink));

  auto opened = store::Store::Open(dir + "/bench.db");
  if (!opened) {
    std::fprintf(stderr, "open store: %s\n", opened.error().text().c_str());
    return 1;
  }
  store::Store& st = **opened;
  st.SetAuditor(authz::LogMutation);
  for (int i = 0; i < kSeeded; ++i) (void)st.Append({}, bench::SensorReading(i, "tessel:agent:bench", "mcp"));

  const tessel::SigningKey key = *tessel::SigningKey::Generate();
  tessel::TrustBundle bundle;
  bundle.AddKey("k1", key.Public());
  std::shared_ptr<const authz::Verifier> verifier = *authz::NewTesselVerifierFromBundle(&bundle, "iss", "vell");
  const std::string token = bench::Signer{key, "k1", "iss", "vell"}.Token({"vell:*"}, "bench-1");

  std::shared_ptr<const mcp::Server> server = mcp::NewServer(st, "bench", verifier, sink, nullptr);

  // HTTP: the chain `serve` puts in front of /mcp.
  auto transport = std::make_shared<mcp::HTTPTransport>(server);
  auto limiter = authz::NewLimiter(5, 100);
  http::Router router;
  (void)router.Handle("/mcp", {},
                      http::Chain({mcp::OriginGuard(mcp::ServiceOrigins("", "127.0.0.1:0", "")),
                                   [limiter](http::Handler next) { return limiter->Wrap(next); },
                                   authz::Middleware(verifier)},
                                  [transport](http::Request& req, http::Response& res) { transport->Serve(req, res); }));
  http::ServerConfig config;
  config.addr = "127.0.0.1:0";
  http::Server http_server(config, reqid::Middleware(std::move(router)));
  if (base::Error err = http_server.Start()) {
    std::fprintf(stderr, "http server: %s\n", err.text().c_str());
    return 1;
  }
  const int port = http_server.Port();

  bool ready = true;
  std::vector<std::unique_ptr<bench::Conn>> conns;
  std::vector<std::string> session_ids;
  for (int s = 0; s < kSessions; ++s) {
    auto c = std::make_unique<bench::Conn>(port);
    int status = 0;
    std::string body;
    ready = ready && c->RoundTrip(HTTPPost(port, token, "", Initialize("")), status, body) && status == 200;
    session_ids.push_back(c->Header("Mcp-Session-Id"));
    ready = ready && c->RoundTrip(HTTPPost(port, token, session_ids.back(), std::string(kInitialized)), status, body) &&
            status == 202;
    conns.push_back(std::move(c));
  }
  const CallFn over_http = [&](int s, long i, const std::string& tool, std::string& what) {
    int status = 0;
    std::string body;
    if (conns[s]->RoundTrip(HTTPPost(port, token, session_ids[s], CallMessage(tool, i)), status, body) &&
        status == 200 && Succeeded(body))
      return true;
    what = "HTTP " + std::to_string(status) + ": " + body.substr(0, 300);
    return false;
  };

  std::vector<std::unique_ptr<StdioSession>> pipes;
  for (int s = 0; s < kSessions; ++s) {
    pipes.push_back(std::make_unique<StdioSession>(*server, base::Context()));
    std::string answer;
    ready = ready && pipes.back()->Exchange(Initialize(token), &answer) && answer.find("\"result\"") != std::string::npos;
    ready = ready && pipes.back()->Exchange(kInitialized, nullptr);
  }
  const CallFn over_stdio = [&](int s, long i, const std::string& tool, std::string& what) {
    std::string answer;
    if (pipes[s]->Exchange(CallMessage(tool, i), &answer) && Succeeded(answer)) return true;
    what = answer.substr(0, 300);
    return false;
  };

  if (!ready) {
    std::fprintf(stderr, "setting up the sessions failed\n");
    return 1;
  }

  struct Row {
    std::string tool;
    Figure stdio, http;
  } rows[] = {{"vell_append", {}, {}}, {"vell_query", {}, {}}};
  std::atomic<long> seq{kSeeded};
  for (Row& row : rows) {
    for (int r = 0; r < kRounds; ++r) {
      Round(over_stdio, row.tool, seq, row.stdio);
      Round(over_http, row.tool, seq, row.http);
    }
  }

  std::printf("%d concurrent sessions per side, one call in flight each; median of %d rounds of %.1f s\n", kSessions,
              kRounds, std::chrono::duration<double>(kRound).count());
  std::printf("%-12s %12s %12s %12s\n", "", "stdio/s", "HTTP/s", "stdio/HTTP");
  bool failed = false;
  for (const Row& row : rows) {
    std::printf("%-12s %12.0f %12.0f %11.2fx\n", row.tool.c_str(), row.stdio.Median(), row.http.Median(),
                row.http.Median() > 0 ? row.stdio.Median() / row.http.Median() : 0.0);
    for (const auto& [side, fig] : {std::pair{"stdio", &row.stdio}, {"HTTP", &row.http}}) {
      if (fig->failed == 0) continue;
      failed = true;
      std::printf("  %s: %ld calls failed; first: %s\n", side, fig->failed, fig->first_failure.c_str());
    }
  }
  std::printf("HTTP sessions open at the end: %zu\n", transport->Sessions());

  pipes.clear();
  conns.clear();
  (void)http_server.Shutdown(base::Context().WithTimeout(std::chrono::seconds(5)));
  st.Close();
  std::filesystem::remove_all(dir);
  return failed ? 1 : 0;
}
