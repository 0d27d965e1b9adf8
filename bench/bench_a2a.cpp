// The A2A endpoint against the same JSON command operations called in process, in one run:
//  - `zul-vell serve` on a loopback port over a database seeded with the building template
//    and a few thousand quads, driven by 8 keep-alive HTTP/1.1 connections on 8 threads:
//    message/send carrying a "get" command, then one carrying a "query" command;
//  - jsoncmd::Operations::handleGet / handleQuery on the same file opened here, 8 threads;
//  - GET /healthz over 8 keep-alive connections.
// Every figure is the median of a few short rounds, the sides interleaved so a burst of
// outside load does not favour one. The service's and this process's CPU time per request
// show where the time goes: client and server share the machine's cores.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/instant.h"
#include "common.h"
#include "process.h"
#include "tokens.h"
#include "httpconn.h"
#include "jsoncmd/jsoncmd.h"
#include "lib/tessel/codec.h"
#include "lib/tessel/tessel.h"
#include "store/store.h"

namespace {

using bench::CPUSeconds;
using bench::FreePort;
using bench::Spawn;
using bench::WaitExit;

using Clock = std::chrono::steady_clock;
constexpr int kThreads = 8;
constexpr int kRounds = 3;
constexpr auto kRound = std::chrono::milliseconds(1500);
constexpr auto kWarmup = std::chrono::milliseconds(200);
constexpr int kStructure = 1000, kReadings = 2000;  // quads appended on top of the template

// --- The service as a child process -------------------------------------------------------

// Voluntary and involuntary context switches of all threads of a process so far.
double ContextSwitches(pid_t pid) {
  double n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "status");
    for (std::string line; std::getline(f, line);)
      if (line.find("ctxt_switches:") != std::string::npos) n += std::stod(line.substr(line.find(':') + 1));
  }
  return n;
}

double SelfCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

using bench::Conn;

std::string Post(int port, const std::string& path, const std::string& token, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Get(int port, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// A message/send whose one text part is command.
std::string SendMessage(int n, const nlohmann::json& command) {
  const nlohmann::json rpc = {
      {"jsonrpc", "2.0"},
      {"id", n},
      {"method", "message/send"},
      {"params",
       {{"message",
         {{"kind", "message"},
          {"messageId", "bench-" + std::to_string(n)},
          {"role", "user"},
          {"parts", {{{"kind", "text"}, {"text", command.dump()}}}}}}}}};
  return rpc.dump();
}

// --- Rounds --------------------------------------------------------------------------------

struct Tally {
  std::atomic<long> done{0}, failed{0};
  std::mutex mu;
  std::string first_failure;
  void Fail(std::string what) {
    if (failed.fetch_add(1) == 0) {
      std::lock_guard lock(mu);
      first_failure = std::move(what);
    }
  }
};

struct Figure {
  std::vector<double> rates, server_us, client_us, server_switches;
  long done = 0, failed = 0;
  std::string first_failure;
  static double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  double rate() const { return Median(rates); }
};

// Runs call(thread, i) on kThreads threads for a warm-up and one round; call returns an empty
// text on success, else what went wrong. server is the service's pid (CPU time taken from
// it), or 0.
void Round(Figure& fig, pid_t server, const std::function<std::string(int, long)>& call) {
  Tally t;
  std::atomic<int> phase{0};  // 0 warm-up, 1 measured, 2 stop
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th)
    threads.emplace_back([&, th] {
      for (long i = 0;; ++i) {
        const int p = phase.load(std::memory_order_relaxed);
        if (p == 2) break;
        std::string err = call(th, i);
        if (p != 1 || phase.load(std::memory_order_relaxed) != 1) continue;
        t.done.fetch_add(1, std::memory_order_relaxed);
        if (!err.empty()) t.Fail(std::move(err));
      }
    });
  std::this_thread::sleep_for(kWarmup);
  const double s0 = server ? CPUSeconds(server) : 0, c0 = SelfCPUSeconds();
  const double w0 = server ? ContextSwitches(server) : 0;
  const auto t0 = Clock::now();
  phase = 1;
  std::this_thread::sleep_for(kRound);
  phase = 2;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double s1 = server ? CPUSeconds(server) : 0, c1 = SelfCPUSeconds();
  const double w1 = server ? ContextSwitches(server) : 0;
  for (auto& th : threads) th.join();
  const long n = t.done.load();
  fig.rates.push_back(static_cast<double>(n) / secs);
  if (n > 0) {
    if (server) {
      fig.server_us.push_back((s1 - s0) * 1e6 / static_cast<double>(n));
      fig.server_switches.push_back((w1 - w0) / static_cast<double>(n));
    }
    fig.client_us.push_back((c1 - c0) * 1e6 / static_cast<double>(n));
  }
  fig.done += n;
  fig.failed += t.failed.load();
  if (fig.first_failure.empty()) fig.first_failure = t.first_failure;
}

std::string Check(bool sent, int status, const std::string& body, std::string_view want) {
  if (!sent) return "connection failed";
  if (status == 200 && body.find(want) != std::string::npos) return "";
  return "HTTP " + std::to_string(status) + ": " + body.substr(0, 300);
}

bool WaitHealthy(int port, pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
    Conn c(port);
    int status = 0;
    std::string body;
    if (c.RoundTrip(Get(port, "/healthz"), status, body) && status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void Report(const char* name, const Figure& f) {
  std::printf("  %-26s %9.0f /s", name, f.rate());
  if (!f.server_us.empty())
    std::printf("   per request: service %4.0f us CPU and %3.1f context switches, this process %3.0f us CPU",
                Figure::Median(f.server_us), Figure::Median(f.server_switches), Figure::Median(f.client_us));
  else if (!f.client_us.empty())
    std::printf("   per call: %4.0f us CPU", Figure::Median(f.client_us));
  std::printf("\n");
  if (f.failed > 0)
    std::printf("    %ld of %ld failed; first: %s\n", f.failed, f.done, f.first_failure.c_str());
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vell-bench-a2a-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  const std::string db = dir + "/vell.db", log = dir + "/serve.log";
  const auto fail = [&](const char* what) {
    std::fprintf(stderr, "%s (service log: %s)\n", what, log.c_str());
    return 1;
  };

  // The database: the building template, then structure and state quads of our own.
  if (WaitExit(Spawn({ZUL_VELL_BIN, "init", "--domain", "building", "--db", db}, {}, log)) != 0)
    return fail("zul-vell init failed");
  std::vector<std::string> ids;
  {
    auto opened = store::Store::Open(db);
    if (!opened) return fail("open store failed");
    std::vector<quad::AppendInput> inputs;
    for (int i = 0; i < kStructure; ++i) {
      quad::AppendInput in;
      in.subject = "room:" + std::to_string(i);
      in.predicate = "partOf";
      in.object = "floor:" + std::to_string(i % 20);
      in.ctx.layer = "structure";
      in.ctx.provenance = {"tessel:agent:bench", "ai", "a2a", "benchmark"};
      inputs.push_back(std::move(in));
    }
    for (int i = 0; i < kReadings; ++i) inputs.push_back(bench::SensorReading(i, "tessel:agent:bench", "a2a"));
    auto added = (*opened)->AppendBatch({}, inputs);
    if (!added) return fail("seeding failed");
    for (const auto& q : *added) ids.push_back(q.id);
    (*opened)->Close();
  }

  // A signing key, its trust bundle and a read-only token.
  auto key = tessel::SigningKey::Generate();
  if (!key) return fail("no signing key");
  const bench::Signer signer{*key};
  const std::string bundle = dir + "/bundle.json";
  signer.WriteBundle(bundle);
  const std::string token = signer.Token({"vell:read:*"});

  // What every A2A request pays before anything else: checking the token's signature.
  double verify_us = 0;
  {
    tessel::TrustBundle trusted;
    trusted.AddKey("bench", key->Public());
    const tessel::Verifier verifier = tessel::NewVerifier(trusted, "bench", "zul-vell");
    constexpr int kVerifies = 2000;
    const base::Context bg;
    bool verified = true;
    const double c0 = SelfCPUSeconds();
    for (int i = 0; i < kVerifies; ++i) verified = verified && verifier.Verify(bg, token).has_value();
    verify_us = (SelfCPUSeconds() - c0) * 1e6 / kVerifies;
    if (!verified) return fail("the token does not verify");
  }

  const int port = FreePort();
  const pid_t server = Spawn({ZUL_VELL_BIN, "serve"},
                             {"VELL_CONFIG=" + dir + "/absent.conf", "VELL_DB_PATH=" + db,
                              "VELL_LISTEN_ADDR=127.0.0.1:" + std::to_string(port),
                              "VELL_TESSEL_TRUST_BUNDLE=" + bundle, "VELL_TESSEL_ISSUER=bench",
                              "VELL_TESSEL_AUDIENCE=zul-vell"},
                             log);
  if (server < 0 || !WaitHealthy(port, server)) {
    if (server > 0) kill(server, SIGKILL), WaitExit(server);
    return fail("zul-vell serve did not become healthy");
  }

  // The same file, opened beside the running service.
  auto opened = store::Store::Open(db);
  if (!opened) {
    kill(server, SIGKILL), WaitExit(server);
    return fail("open store beside the service failed");
  }
  store::Store& st = **opened;
  const jsoncmd::Operations ops(st, jsoncmd::kA2A);
  const base::Context ctx;

  const nlohmann::json query = {{"action", "query"}, {"layer", "structure"}, {"limit", 10}};
  std::vector<nlohmann::json> gets;
  for (const auto& id : ids) gets.push_back({{"action", "get"}, {"id", id}});
  // Request texts made ahead, so the client spends its time on the wire, not on building them.
  std::vector<std::string> get_requests, query_requests;
  for (std::size_t i = 0; i < gets.size(); ++i) {
    get_requests.push_back(Post(port, "/a2a/", token, SendMessage(static_cast<int>(i), gets[i])));
    query_requests.push_back(Post(port, "/a2a/", token, SendMessage(static_cast<int>(i), query)));
  }
  const std::string health_request = Get(port, "/healthz");

  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < kThreads; ++i) conns.push_back(std::make_unique<Conn>(port));
  const auto a2a = [&](const std::vector<std::string>& requests) {
    return [&](int th, long i) {
      int status = 0;
      std::string body;
      const bool sent = conns[th]->RoundTrip(requests[(th * 997 + i) % requests.size()], status, body);
      return Check(sent, status, body, "\"completed\"");
    };
  };
  const auto direct = [&](bool get) {
    return [&, get](int th, long i) -> std::string {
      auto r = get ? ops.handleGet(ctx, gets[(th * 997 + i) % gets.size()]) : ops.handleQuery(ctx, query);
      return r ? "" : r.error().text();
    };
  };

  Figure a2a_get, a2a_query, direct_get, direct_query, health;
  for (int round = 0; round < kRounds; ++round) {
    Round(a2a_get, server, a2a(get_requests));
    Round(direct_get, 0, direct(true));
    Round(a2a_query, server, a2a(query_requests));
    Round(direct_query, 0, direct(false));
    Round(health, server, [&](int th, long) {
      int status = 0;
      std::string body;
      const bool sent = conns[th]->RoundTrip(health_request, status, body);
      return Check(sent, status, body, "\"ok\"");
    });
  }
  int redials = 0;
  for (const auto& c : conns) redials += c->redials();
  conns.clear();
  st.Close();

  kill(server, SIGTERM);
  const int exit_code = WaitExit(server);
  std::error_code ec;
  const auto log_bytes = std::filesystem::file_size(log, ec);

  std::printf("%d threads (%d keep-alive connections for HTTP), median of %d rounds of %.1f s; database: the building\n"
              "template and %zu more quads\n",
              kThreads, kThreads, kRounds, std::chrono::duration<double>(kRound).count(), ids.size());
  std::printf("A2A = message/send to zul-vell serve on loopback, in-process = jsoncmd::Operations on the same file\n");
  Report("A2A get", a2a_get);
  Report("in-process handleGet", direct_get);
  Report("A2A query (limit 10)", a2a_query);
  Report("in-process handleQuery", direct_query);
  Report("GET /healthz", health);
  const long a2a_failed = a2a_get.failed + a2a_query.failed;
  if (a2a_failed == 0)
    std::printf("  all %ld A2A answers were HTTP 200 with a completed task, all %ld /healthz answers 200 ok\n",
                a2a_get.done + a2a_query.done, health.done);
  const double get_ratio = a2a_get.rate() / direct_get.rate();
  const double query_ratio = a2a_query.rate() / direct_query.rate();
  std::printf("  A2A/in-process  get %.2f (target >= 0.25%s)   query %.2f\n", get_ratio,
              get_ratio >= 0.25 ? ", met" : ", NOT met", query_ratio);
  std::printf("  /healthz %.0f /s against the target 10000 /s: %.2f%s\n", health.rate(), health.rate() / 10000,
              health.rate() >= 10000 ? " (met)" : " (NOT met)");
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  std::printf("what bounds it:\n");
  std::printf("  client and service share %ld cores, so a request costs the service's CPU plus this process's;\n",
              cores);
  std::printf("  the token's signature check alone takes %.0f us of CPU (tessel::Verifier here, one thread), a\n"
              "  ceiling of %.0f A2A requests/s on %ld cores before any other work; the target asks for %.0f/s\n",
              verify_us, static_cast<double>(cores) * 1e6 / verify_us, cores, 0.25 * direct_get.rate());
  std::printf("  service log %.1f MB: an audit line written to stderr per A2A call",
              static_cast<double>(ec ? 0 : log_bytes) / 1e6);
  if (redials > 0) std::printf("; %d reconnects", redials);
  std::printf("\nservice stopped by SIGTERM, exit status %d\n", exit_code);

  std::filesystem::remove_all(dir);
  const bool failures = a2a_failed + direct_get.failed + direct_query.failed + health.failed > 0;
  return exit_code == 0 && !failures ? 0 : 1;
}
