// NATS request/reply through `zul-vell serve` against an echo responder on the same server:
//  - a nats-server of its own on a free loopback port, `zul-vell serve` connected to it with a
//    fresh database seeded over NATS, and in this process an echo responder (a connection of
//    its own) that sends every request's bytes straight back;
//  - round trip: one request at a time, a "get" through the service (token check, permission,
//    store read, audit record, reply) beside the same request to the echo responder; the ratio
//    of the medians;
//  - throughput: 32 requests in flight on one connection (replies land on one inbox
//    subscription and each reply sends the next request), for "get", "append" and the echo.
// Every figure is the median of a few rounds, the sides interleaved so a burst of outside load
// does not favour one. Client, service and nats-server share the machine's cores.
#include <arpa/inet.h>
#include <fcntl.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/instant.h"
#include "process.h"
#include "tokens.h"
#include "lib/tessel/codec.h"
#include "lib/tessel/tessel.h"

namespace {

using bench::CPUSeconds;
using bench::Exited;
using bench::FreePort;
using bench::Spawn;
using bench::WaitExit;

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 3;
constexpr int kSequential = 2000;  // requests per round-trip round
constexpr int kInFlight = 32;
constexpr auto kRound = std::chrono::milliseconds(2000);
constexpr auto kWarmup = std::chrono::milliseconds(300);
constexpr int kSeed = 2000;  // facts appended before measuring, the targets of the gets
constexpr const char* kScope = "bench";
constexpr const char* kEcho = "bench.echo";

// --- Child processes ------------------------------------------------------------------------

std::string NATSServerBin() {
  // A non-empty NATS_SERVER_BIN wins; an empty value falls through to the lookup below.
  if (const char* env = std::getenv("NATS_SERVER_BIN"); env && *env) return env;
  std::error_code ec;
  // The error_code overload makes an unreadable path count as absent rather than throw; the
  // fallback is the bare name, which the spawn resolves through PATH.
  return std::filesystem::exists("/usr/sbin/nats-server", ec) ? "/usr/sbin/nats-server" : "nats-server";
}

// --- Requests -------------------------------------------------------------------------------

std::string Subject(const std::string& op) {
  // Only these four ops count as writes. For example, Subject("get") gives
  // "data.query.bench.vell.get" and Subject("append") gives "control.write.bench.vell.append".
  const bool write = op == "append" || op == "append_batch" || op == "replace" || op == "close";
  return std::string(write ? "control.write." : "data.query.") + kScope + ".vell." + op;
}

// A request message carrying the token; reply may be null (set by the request call).
natsMsg* Message(const std::string& subject, const char* reply, const std::string& body, const std::string& auth) {
  natsMsg* m = nullptr;
  // Returns null if the message cannot be created; callers treat that as a request that was never
  // sent.
  if (natsMsg_Create(&m, subject.c_str(), reply, body.data(), static_cast<int>(body.size())) != NATS_OK) return nullptr;
  natsMsgHeader_Set(m, "Authorization", auth.c_str());
  return m;
}

// One request, waiting for its reply; the reply's text, or empty with status set.
std::string Request(natsConnection* nc, const std::string& subject, const std::string& body, const std::string& auth,
                    int64_t timeout_ms, natsStatus& status) {
  natsMsg* m = Message(subject, nullptr, body, auth);
  natsMsg* reply = nullptr;
  // A message that could not be built is reported as NATS_NO_MEMORY, so the caller sees a non-OK
  // status and gets an empty string.
  status = m ? natsConnection_RequestMsg(&reply, nc, m, timeout_ms) : NATS_NO_MEMORY;
  // The request message is ours whether or not it went out; the reply is copied into a std::string
  // before it is destroyed.
  natsMsg_Destroy(m);
  if (status != NATS_OK) return "";
  std::string text(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
  natsMsg_Destroy(reply);
  return text;
}

// A prefix match, so it only holds while the service writes "ok":true as the first member of its
// reply object.
bool IsOK(std::string_view reply) { return reply.starts_with(R"({"ok":true,)"); }
// A busy reply is counted apart from failures; it can also fail IsOK.
bool IsBusy(std::string_view reply) { return reply.find(R"("code":"busy")") != std::string_view::npos; }

void Echo(natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
  // Only messages with a reply subject get an answer; the bytes go back unchanged, with no
  // headers.
  if (const char* reply = natsMsg_GetReply(msg))
    natsConnection_Publish(nc, reply, natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  // The callback owns the message and must destroy it.
  natsMsg_Destroy(msg);
}

// --- Round trip -----------------------------------------------------------------------------

struct Latency {
  // Each round adds one entry to each vector, and the report takes the median across rounds.
  std::vector<double> medians_us, p99s_us;
  // The failure count runs across all rounds, but first_failure keeps only the text of the very
  // first one.
  long failed = 0;
  std::string first_failure;
  static double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // With an even count this picks the upper of the two middle values; with 3 rounds it takes
    // index 1 of the sorted three.
    return v[v.size() / 2];
  }
};

// kSequential requests one after the other, after a short warm-up; body(i) makes the i-th.
void RoundTrip(Latency& fig, natsConnection* nc, const std::string& subject, const std::string& auth,
               const std::function<std::string(int)>& body, bool want_ok) {
  std::vector<double> us;
  // The first 200 iterations warm up: they are timed but dropped. body() still gets indices 0 to
  // 2199.
  for (int i = -200; i < kSequential; ++i) {
    const std::string b = body(i + 200);
    natsStatus status;
    const auto t0 = Clock::now();
    const std::string reply = Request(nc, subject, b, auth, 5000, status);
    const double took = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (i < 0) continue;
    us.push_back(took);
    // A failed request is still timed and kept. A transport error always counts; a reply that is
    // not ok counts only when want_ok is set, which is false for the echo.
    if (status != NATS_OK || (want_ok && !IsOK(reply))) {
      if (fig.failed++ == 0)
        fig.first_failure = status != NATS_OK ? natsStatus_GetText(status) : reply.substr(0, 300);
    }
  }
  std::sort(us.begin(), us.end());
  fig.medians_us.push_back(us[us.size() / 2]);
  // With 2000 samples, 2000*99/100 = 1980, so the p99 is the 1981st smallest time.
  fig.p99s_us.push_back(us[us.size() * 99 / 100]);
}

// --- Throughput -----------------------------------------------------------------------------

// kInFlight requests outstanding on one connection: every reply on the inbox sends the next.
class Pipeline {
 public:
  Pipeline(natsConnection* nc, std::string subject, std::string auth, std::function<std::string(long)> body,
           bool want_ok)
      : nc_(nc), subject_(std::move(subject)), auth_(std::move(auth)), body_(std::move(body)), want_ok_(want_ok) {
    // The inbox name is copied into inbox_ and the library's copy is freed; every request in this
    // pipeline names it as its reply subject.
    natsInbox* inbox = nullptr;
    natsInbox_Create(&inbox);
    inbox_ = inbox;
    natsInbox_Destroy(inbox);
    // All replies for this pipeline land on this one subscription, and OnReply gets this object as
    // its closure.
    natsConnection_Subscribe(&sub_, nc_, inbox_.c_str(), &Pipeline::OnReply, this);
    // Flushing makes the server hold the subscription before the first request goes out, since
    // NATS drops replies that have no subscriber.
    natsConnection_Flush(nc_);
  }
  // The subscription must go before the object it calls back into.
  ~Pipeline() { natsSubscription_Destroy(sub_); }

  struct Result {
    double rate = 0, service_us = 0;
    long done = 0, failed = 0, busy = 0;
    std::string first_failure;
  };

  // server is the process whose CPU time is charged to the requests; passing 0 skips that figure.
  Result Run(pid_t server) {
    running_ = true;
    // Each Run starts from zero requests in flight and primes kInFlight of them; from then on
    // OnReply keeps the count up.
    for (int i = 0; i < kInFlight; ++i) Send();
    std::this_thread::sleep_for(kWarmup);
    // The counters are cumulative across rounds and across the warm-up, so the round's figures are
    // differences of these snapshots.
    const long d0 = replies_.load(), f0 = failed_.load(), b0 = busy_.load();
    const double s0 = server ? CPUSeconds(server) : 0;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(kRound);
    const long d1 = replies_.load(), f1 = failed_.load(), b1 = busy_.load();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double s1 = server ? CPUSeconds(server) : 0;
    running_ = false;
    // Let the requests still out come back before the next round starts.
    for (int i = 0; i < 500 && in_flight_.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Result r;
    r.done = d1 - d0;
    r.failed = f1 - f0;
    r.busy = b1 - b0;
    // The rate uses the measured elapsed time, not kRound, because the sleep can overrun.
    r.rate = static_cast<double>(r.done) / secs;
    // This is server CPU per completed request. For example, 0.4 s of CPU over 8000 replies gives
    // 50 us.
    if (r.done > 0 && server) r.service_us = (s1 - s0) * 1e6 / static_cast<double>(r.done);
    std::lock_guard lock(mu_);
    r.first_failure = first_failure_;
    return r;
  }

 private:
  void Send() {
    // The request is counted before it is published, so a reply that arrives before PublishMsg
    // returns still finds it counted. A failed publish takes it back off.
    in_flight_.fetch_add(1);
    // next_ never resets, so body indices keep rising across rounds and later rounds send
    // different bodies.
    natsMsg* m = Message(subject_, inbox_.c_str(), body_(next_.fetch_add(1)), auth_);
    if (!m || natsConnection_PublishMsg(nc_, m) != NATS_OK) in_flight_.fetch_sub(1);
    natsMsg_Destroy(m);
  }

  static void OnReply(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* self = static_cast<Pipeline*>(closure);
    const std::string_view reply(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    if (IsBusy(reply)) self->busy_.fetch_add(1);
    // failed_ is read-then-incremented atomically, so only the reply that takes it from 0 records
    // its text. The mutex guards the string against Run reading it.
    if (self->want_ok_ && !IsOK(reply) && self->failed_.fetch_add(1) == 0) {
      std::lock_guard lock(self->mu_);
      self->first_failure_ = std::string(reply.substr(0, 300));
    }
    natsMsg_Destroy(msg);
    // replies_ rises before in_flight_ falls and before the next Send, so Run's drain loop never
    // sees zero while a reply is still uncounted.
    self->replies_.fetch_add(1);
    self->in_flight_.fetch_sub(1);
    // Sending from the reply callback holds the number outstanding at kInFlight while the round
    // runs.
    if (self->running_.load()) self->Send();
  }

  natsConnection* nc_;
  natsSubscription* sub_ = nullptr;
  std::string subject_, auth_, inbox_;
  std::function<std::string(long)> body_;
  bool want_ok_;
  std::atomic<bool> running_{false};
  // These are atomic because OnReply runs on the library's delivery thread while Run reads them
  // from the main thread.
  std::atomic<long> next_{0}, replies_{0}, failed_{0}, busy_{0}, in_flight_{0};
  std::mutex mu_;
  std::string first_failure_;
};

struct Throughput {
  std::vector<double> rates, service_us;
  long done = 0, failed = 0, busy = 0;
  std::string first_failure;
  void Add(const Pipeline::Result& r) {
    rates.push_back(r.rate);
    // A zero service figure means Run was given no server process, as with the echo, and it is
    // left out of the median.
    if (r.service_us > 0) service_us.push_back(r.service_us);
    done += r.done;
    failed += r.failed;
    busy += r.busy;
    // The first non-empty failure text across rounds wins.
    if (first_failure.empty()) first_failure = r.first_failure;
  }
};

void Report(const char* name, const Throughput& t) {
  // The printed rate is the median over rounds of each round's requests per second.
  std::printf("  %-30s %8.0f /s", name, Latency::Median(t.rates));
  // The CPU column appears only for pipelines that were given the service's pid.
  if (!t.service_us.empty()) std::printf("   service CPU per request %4.0f us", Latency::Median(t.service_us));
  std::printf("\n");
  if (t.busy > 0) std::printf("    %ld of %ld replies were busy\n", t.busy, t.done);
  if (t.failed > 0) std::printf("    %ld of %ld failed; first: %s\n", t.failed, t.done, t.first_failure.c_str());
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vell-bench-nats-XXXXXX").string();
  // mkdtemp fills in the XXXXXX of tmpl in place and creates the directory.
  const std::string dir = mkdtemp(tmpl.data());
  const std::string db = dir + "/vell.db", log = dir + "/serve.log", nats_log = dir + "/nats-server.log";
  pid_t nats_server = -1, server = -1;
  natsConnection *nc = nullptr, *echo_nc = nullptr;
  natsSubscription* echo_sub = nullptr;
  // The cleanup leaves the directory in place, so the logs it names stay readable after a failure.
  const auto cleanup = [&] {
    natsSubscription_Destroy(echo_sub);
    natsConnection_Destroy(echo_nc);
    natsConnection_Destroy(nc);
    echo_sub = nullptr, echo_nc = nc = nullptr;
    // The service is killed outright on a failure path; only the normal shutdown below uses
    // SIGTERM and checks its exit status.
    if (server > 0 && !Exited(server)) kill(server, SIGKILL), WaitExit(server);
    if (nats_server > 0) kill(nats_server, SIGTERM), WaitExit(nats_server);
    server = nats_server = -1;
  };
  // Returns 1 so that each call site can be written as `return fail(...)`.
  const auto fail = [&](const char* what) {
    cleanup();
    std::fprintf(stderr, "%s (service log: %s, nats-server log: %s)\n", what, log.c_str(), nats_log.c_str());
    return 1;
  };

  // The bus.
  const int nats_port = FreePort();
  const std::string url = "nats://127.0.0.1:" + std::to_string(nats_port);
  nats_server = Spawn({NATSServerBin(), "-a", "127.0.0.1", "-p", std::to_string(nats_port)}, {}, nats_log);
  if (nats_server < 0) return fail("cannot start nats-server");
  // Connection attempts repeat up to 250 times, 20 ms apart (about 5 s), and stop early if
  // nats-server has exited.
  for (int i = 0; i < 250 && natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK; ++i) {
    if (Exited(nats_server)) return fail("nats-server exited");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!nc) return fail("nats-server did not accept a connection");
  // The responder sends each reply at once rather than leaving it to the client's flusher
  // thread, which would add up to a millisecond to every round trip.
  natsOptions* echo_opts = nullptr;
  bool echo_ok = natsOptions_Create(&echo_opts) == NATS_OK && natsOptions_SetURL(echo_opts, url.c_str()) == NATS_OK &&
                 natsOptions_SetSendAsap(echo_opts, true) == NATS_OK &&
                 natsConnection_Connect(&echo_nc, echo_opts) == NATS_OK;
  natsOptions_Destroy(echo_opts);
  // The flush ensures the server has the echo subscription before anything is sent to it.
  echo_ok = echo_ok && natsConnection_Subscribe(&echo_sub, echo_nc, kEcho, Echo, nullptr) == NATS_OK &&
            natsConnection_Flush(echo_nc) == NATS_OK;
  if (!echo_ok) return fail("cannot set up the echo responder");

  // A signing key, its trust bundle and a token that may read and write.
  auto key = tessel::SigningKey::Generate();
  if (!key) return fail("no signing key");
  const bench::Signer signer{*key};
  const std::string bundle = dir + "/bundle.json";
  signer.WriteBundle(bundle);
  // The same header goes on the echo requests as well, so both sides of each comparison send the
  // same headers.
  const std::string auth = "Bearer " + signer.Token({"vell:*"});

  // The service, ready once its get subject answers.
  server = Spawn({ZUL_VELL_BIN, "serve"},
                 {"VELL_CONFIG=" + dir + "/absent.conf", "VELL_DB_PATH=" + db,
                  "VELL_LISTEN_ADDR=127.0.0.1:" + std::to_string(FreePort()), "VELL_NATS_URL=" + url,
                  std::string("VELL_INSTANCE=") + kScope, "VELL_TESSEL_TRUST_BUNDLE=" + bundle,
                  "VELL_TESSEL_ISSUER=bench", "VELL_TESSEL_AUDIENCE=zul-vell"},
                 log);
  if (server < 0) return fail("cannot start zul-vell serve");
  bool ready = false;
  // Any reply at all means the service is up, even a not-found for the id "none", because only the
  // transport status is checked. The loop allows up to 300 tries, each with a 1 s timeout and then
  // a 50 ms pause.
  for (int i = 0; i < 300 && !ready; ++i) {
    if (Exited(server)) return fail("zul-vell serve exited");
    natsStatus status;
    Request(nc, Subject("get"), R"({"id":"none"})", auth, 1000, status);
    ready = status == NATS_OK;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ready) return fail("zul-vell serve did not answer over NATS");

  // The facts the gets read, appended over NATS in one batch.
  std::vector<std::string> ids;
  {
    nlohmann::json items = nlohmann::json::array();
    // The 2000 facts share 500 subjects. For example, i=503 gives sensor:temp-3 with object
    // "23.5".
    for (int i = 0; i < kSeed; ++i)
      items.push_back({{"subject", "sensor:temp-" + std::to_string(i % 500)},
                       {"predicate", "currentValue"},
                       {"object", std::to_string(20 + i % 10) + ".5"},
                       {"layer", "state"}});
    natsStatus status;
    const std::string reply =
        Request(nc, Subject("append_batch"), nlohmann::json{{"items", items}}.dump(), auth, 30000, status);
    // Parsing without exceptions yields a discarded value on bad or empty text, which the
    // is_object check then rejects.
    const auto parsed = nlohmann::json::parse(reply, nullptr, false);
    if (status != NATS_OK || !parsed.is_object() || parsed.value("ok", false) != true)
      return fail(("seeding failed: " + reply.substr(0, 300)).c_str());
    // The ids the service assigned become the targets of every get.
    for (const auto& q : parsed["data"]["quads"]) ids.push_back(q["id"].get<std::string>());
  }
  std::vector<std::string> gets;
  for (const auto& id : ids) gets.push_back(nlohmann::json{{"id", id}}.dump());
  // Consecutive indices stride by 997 through the ids. With 2000 ids: 0, 997, 1994, 991, and so
  // on. Since 997 shares no factor with 2000, each run of 2000 calls covers every id once. The
  // echo uses the same bodies.
  const auto get_body = [&](long i) { return gets[static_cast<std::size_t>(i * 997) % gets.size()]; };
  // The object is the index itself, so no two appends carry the same value.
  const auto append_body = [](long i) {
    return nlohmann::json{{"subject", "sensor:temp-" + std::to_string(i % 500)},
                          {"predicate", "currentValue"},
                          {"object", std::to_string(i)},
                          {"layer", "state"}}
        .dump();
  };

  Latency echo_rt, get_rt;
  Throughput echo_tp, get_tp, append_tp;
  {
    // All three pipelines share the one client connection, each with its own inbox.
    Pipeline echo_pipe(nc, kEcho, auth, get_body, false);
    Pipeline get_pipe(nc, Subject("get"), auth, get_body, true);
    Pipeline append_pipe(nc, Subject("append"), auth, append_body, true);
    // Within each round the sides alternate: both round trips first, then the echo, get and append
    // throughput.
    for (int round = 0; round < kRounds; ++round) {
      RoundTrip(echo_rt, nc, kEcho, auth, get_body, false);
      RoundTrip(get_rt, nc, Subject("get"), auth, get_body, true);
      // The echo passes no pid because the responder runs inside this process, so its CPU cannot
      // be told apart.
      echo_tp.Add(echo_pipe.Run(0));
      get_tp.Add(get_pipe.Run(server));
      append_tp.Add(append_pipe.Run(server));
    }
  }

  // The pipelines have already been destroyed at the end of the block above, so their
  // subscriptions are gone before the connection is.
  natsSubscription_Destroy(echo_sub);
  natsConnection_Destroy(echo_nc);
  natsConnection_Destroy(nc);
  echo_sub = nullptr, echo_nc = nc = nullptr;
  kill(server, SIGTERM);
  // The service's exit status is part of this program's result.
  const int exit_code = WaitExit(server);
  server = -1;
  kill(nats_server, SIGTERM);
  WaitExit(nats_server);
  nats_server = -1;
  // Library-wide state is released only after every connection and subscription is gone.
  nats_Close();

  std::printf("zul-vell serve and an echo responder on one nats-server (loopback); median of %d rounds;\n"
              "database: %d facts appended over NATS before measuring; requests carry a bearer tessel\n",
              kRounds, kSeed);
  const double echo_us = Latency::Median(echo_rt.medians_us), get_us = Latency::Median(get_rt.medians_us);
  std::printf("round trip, one request at a time (%d per round):\n", kSequential);
  std::printf("  %-30s median %6.0f us   p99 %6.0f us\n", "echo responder", echo_us,
              Latency::Median(echo_rt.p99s_us));
  std::printf("  %-30s median %6.0f us   p99 %6.0f us\n", "get through zul-vell", get_us,
              Latency::Median(get_rt.p99s_us));
  // If no echo time was recorded, the ratio is shown as 0 rather than a division by zero.
  const double ratio = echo_us > 0 ? get_us / echo_us : 0;
  std::printf("  get/echo %.2f (target <= 2.0%s)\n", ratio, ratio <= 2.0 ? ", met" : ", NOT met");
  if (get_rt.failed > 0)
    std::printf("    %ld gets failed; first: %s\n", get_rt.failed, get_rt.first_failure.c_str());
  std::printf("throughput, %d requests in flight on one connection (%.1f s rounds):\n", kInFlight,
              std::chrono::duration<double>(kRound).count());
  Report("echo responder", echo_tp);
  Report("get through zul-vell", get_tp);
  Report("append through zul-vell", append_tp);
  // These ratios use median rates; a ratio below 1 means the service handles fewer requests per
  // second than the bare echo.
  std::printf("  get/echo %.2f   append/echo %.2f\n", Latency::Median(get_tp.rates) / Latency::Median(echo_tp.rates),
              Latency::Median(append_tp.rates) / Latency::Median(echo_tp.rates));
  std::printf("service stopped by SIGTERM, exit status %d\n", exit_code);

  std::filesystem::remove_all(dir);
  // The echo pipeline never counts failures, because its want_ok is false. The echo round trip
  // still counts transport errors.
  const bool failures = echo_rt.failed + get_rt.failed + get_tp.failed + append_tp.failed + echo_tp.failed > 0;
  // The run passes only if the service shut down cleanly and no request failed.
  return exit_code == 0 && !failures ? 0 : 1;
}
