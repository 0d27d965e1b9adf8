// `serve`: the long-running service. Start-up is a list of steps, each registering its
// release as it goes; on a failed step and at the end the releases run in reverse order.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "a2a/agent.h"
#include "authz/audit.h"
#include "authz/authz.h"
#include "authz/edge.h"
#include "authz/limiter.h"
#include "base/format.h"
#include "cmd/buildinfo.h"
#include "cmd/commands.h"
#include "cmd/health.h"
#include "cmd/logsetup.h"
#include "cmd/settings.h"
#include "cmd/signals.h"
#include "config/config.h"
#include "events/events.h"
#include "http/server.h"
#include "ingress/ingress.h"
#include "log/log.h"
#include "mcp/httptransport.h"
#include "mcp/mcp.h"
#include "metrics/collector.h"
#include "reqid/edge.h"
#include "schemas/schemas.h"
#include "store/store.h"
#include "systemd/systemd.h"

namespace cmd {
namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(25);
constexpr auto kBeaconPeriod = std::chrono::seconds(60);
// How long the exit waits for the NATS connection to flush what was published last.
constexpr auto kDrainBound = std::chrono::seconds(5);
// Requests already inside a NATS handler keep their own 30-second deadline.
constexpr auto kIngressIdleBound = std::chrono::seconds(35);

// The health code's view of the publisher's connection.
class natsConnectionState : public ConnectionState {
 public:
  explicit natsConnectionState(std::shared_ptr<events::NATSPublisher> p) : p_(std::move(p)) {}
  bool Connected() const override { return p_->Connected(); }
  std::string URL() const override { return p_->URL(); }

 private:
  std::shared_ptr<events::NATSPublisher> p_;
};

// Clean-up actions, run last registered first when the service ends (or a step fails).
class Releases {
 public:
  ~Releases() {
    while (!actions_.empty()) {
      std::function<void()> a = std::move(actions_.back());
      actions_.pop_back();
      a();
    }
  }
  void Add(std::function<void()> action) { actions_.push_back(std::move(action)); }

 private:
  std::vector<std::function<void()>> actions_;
};

// A thread joined when its release runs.
std::function<void()> joiner(std::shared_ptr<std::thread> t) {
  return [t] {
    if (t->joinable()) t->join();
  };
}

void logInstanceWarning(const logging::Logger& log) {
  if (envOr("VELL_ENV", "") == "prod") {
    log.Error(
        "VELL_INSTANCE is unset in prod — NATS subjects use the shared \"default\" scope; set VELL_INSTANCE to "
        "the domain (ADR-0006)");
  } else {
    log.Warn(
        "VELL_INSTANCE unset — NATS subjects use the \"default\" scope; set VELL_INSTANCE per domain in "
        "production (ADR-0006)");
  }
}

// One SIGHUP: the file again, then the level, the threshold and the verifier from the environment.
void reload(config::Loader& loader, atomicFloat& threshold, authz::Reloadable& verifier) {
  const logging::Logger log = logging::Default();
  config::Loader::ReloadResult r = loader.Reload();
  if (r.err) {
    log.Error("sighup: config reload failed — keeping running config", {{"error", r.err}});
  } else {
    for (const std::string& key : r.restart)
      log.Warn("sighup: config change needs a restart to take effect", {{"key", key}});
    if (!r.hot.empty()) log.Info("sighup: config reloaded", {{"keys", r.hot}});
  }
  StreamLevel().Set(logging::parseLogLevel(envOr("VELL_LOG_LEVEL", "")));
  threshold.Store(config::envFloat("VELL_DISK_MIN_FREE_PCT", 10));
  if (auto next = authz::buildVerifier(); !next) {
    log.Error("sighup: trust bundle reload failed — keeping previous verifier", {{"error", next.error()}});
  } else {
    verifier.Swap(*next);
  }
  log.Info("sighup: reloaded", {{"log_level", std::string(logging::LevelName(StreamLevel().Get()))},
                                {"disk_min_free_pct", threshold.Load()}});
}

void reopenAudit(const std::function<base::Error()>& reopen) {
  const logging::Logger log = logging::Default();
  if (base::Error err = reopen()) {
    log.Error("sigusr1: audit log reopen failed — keeping previous writer", {{"error", err}});
  } else {
    log.Info("sigusr1: audit log reopened");
  }
}

// A task taking one queued signal at a time until its queue closes.
std::shared_ptr<std::thread> signalTask(SignalQueue& q, std::function<void()> each) {
  return std::make_shared<std::thread>([&q, each = std::move(each)] {
    while (q.Wait()) each();
  });
}

}  // namespace

base::Error Serve() {
  // The signals wait, blocked, until the watcher takes them (step 20); every thread started
  // from here on inherits the mask.
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&blocked, sig);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  // 1. Configuration file.
  const std::string config_path = config::ResolvePath();
  config::Loader loader(config_path);
  const config::Loader::BootResult boot = loader.Boot();
  if (boot.err) return base::Errorf("config %s: %w", config_path, boot.err);

  // 2, 3. Instance and logging.
  const std::string instance = envOr("VELL_INSTANCE", "");
  Releases releases;
  authz::AuditSinkSetup audit = installServeLogging(instance);
  releases.Add(audit.close);
  const logging::Logger log = logging::Default();

  // 4, 5. What the configuration said.
  if (boot.found) log.Info("config loaded", {{"path", config_path}, {"keys_from_file", boot.applied}});
  else log.Debug("no config file; using defaults + environment", {{"path", config_path}});
  if (instance.empty()) logInstanceWarning(log);

  // 6, 7. Store.
  const std::string db_path = envOr("VELL_DB_PATH", "/var/lib/zul-vell/vell.db");
  const std::string listen_addr = envOr("VELL_LISTEN_ADDR", ":8080");
  const std::string nats_url = envOr("VELL_NATS_URL", "");
  base::Result<std::unique_ptr<store::Store>> opened = store::Store::Open(db_path);
  if (!opened) return base::Errorf("open store: %w", opened.error());
  std::shared_ptr<store::Store> st = std::move(*opened);
  releases.Add([st] { st->Close(); });
  st->SetAuditor(authz::LogMutation);

  // 8. Event publisher: NATS when a URL is set, else offline.
  base::Result<std::shared_ptr<events::Publisher>> published = events::NewNATSPublisher(nats_url, instance);
  if (!published) return base::Errorf("events publisher: %w", published.error());
  std::shared_ptr<events::Publisher> publisher = *published;
  auto nats = std::dynamic_pointer_cast<events::NATSPublisher>(publisher);
  releases.Add([publisher, nats] {
    publisher->Close();
    // Close only starts the drain: wait (bounded) so that the last events and the stop
    // message reach the server before the process ends.
    if (nats != nullptr && !nats->WaitClosed(kDrainBound))
      logging::Default().Warn("events: NATS drain did not finish in time; closing",
                              {{"bound_seconds", static_cast<std::int64_t>(kDrainBound.count())}});
  });
  st->SetPublisher(publisher);

  // 9. Collector.
  auto collector = std::make_shared<metrics::Collector>();
  st->SetMetrics(collector);

  // 10. Payload contracts.
  base::Result<std::shared_ptr<const schemas::Registry>> registry = schemas::Load();
  if (!registry) return base::Errorf("payload schemas: %w", registry.error());

  // 11. Start message.
  if (nats != nullptr) {
    nats->SetRegistry(*registry);
    nats->SetMetrics(collector);
    nats->PublishStart(Version);
    releases.Add([nats] { nats->PublishStop(); });
  }

  // 12. systemd notifier.
  base::Result<systemd::Notifier> notifier = systemd::NewNotifier();
  if (!notifier) return base::Errorf("systemd notifier: %w", notifier.error());
  auto notify = std::make_shared<systemd::Notifier>(std::move(*notifier));
  releases.Add([notify] { notify->Close(); });

  // 13. Verifier.
  base::Result<std::shared_ptr<const authz::Verifier>> built = authz::buildVerifier();
  if (!built) return base::Errorf("authz: %w", built.error());
  auto verifier = std::make_shared<authz::Reloadable>(*built);

  // 14, 15. Health limiter and inputs.
  auto health_limiter = authz::NewLimiter(1, 60);
  auto threshold = std::make_shared<atomicFloat>(config::envFloat("VELL_DISK_MIN_FREE_PCT", 10));
  auto health = std::make_shared<healthInputs>();
  health->auditSink = audit.sink;
  health->diskPaths = diskPaths(db_path, envOr("VELL_AUDIT_LOG", ""));
  health->minFreePct = threshold;
  if (nats != nullptr) health->natsPub = std::make_shared<natsConnectionState>(nats);

  // 16, 17. Routes.
  http::Router router;
  router.Handle("/healthz", {"GET"}, health_limiter->Wrap(healthMinimalHandler(*st, health)));
  router.Handle("/healthz/detailed", {"GET"}, authz::Middleware(verifier)(healthDetailedHandler(*st, health)));
  const a2a::HTTPHandlers agent =
      a2a::NewHTTPHandlers(st, envOr("VELL_BASE_URL", defaultBaseURL(listen_addr)), std::string(Version));
  router.Handle("/.well-known/agent.json", {}, health_limiter->Wrap(agent.card));
  router.Handle("/.well-known/agent-card.json", {}, health_limiter->Wrap(agent.card));
  auto a2a_limiter = authz::NewLimiter(5, 100);
  router.Handle("/a2a/", {},
                http::Chain({http::StripPrefix("/a2a"), [a2a_limiter](http::Handler next) { return a2a_limiter->Wrap(next); },
                             authz::Middleware(verifier)},
                            agent.jsonrpc));
  // The MCP tools over the streamable HTTP transport: the caller comes from the bearer
  // middleware on every request; the pipeline's limiter keys by session.
  std::shared_ptr<const mcp::Server> mcp_server =
      mcp::NewServer(*st, std::string(Version), verifier, audit.sink, authz::NewLimiter(5, 100));
  auto mcp_transport = std::make_shared<mcp::HTTPTransport>(mcp_server);
  auto mcp_limiter = authz::NewLimiter(5, 100);
  const std::vector<std::string> mcp_origins = mcp::ServiceOrigins(
      envOr("VELL_BASE_URL", defaultBaseURL(listen_addr)), listen_addr, envOr("VELL_MCP_ALLOWED_ORIGINS", ""));
  router.Handle("/mcp", {},
                http::Chain({mcp::OriginGuard(mcp_origins),
                             [mcp_limiter](http::Handler next) { return mcp_limiter->Wrap(next); },
                             authz::Middleware(verifier)},
                            [mcp_transport, st](http::Request& req, http::Response& res) { mcp_transport->Serve(req, res); }));

  // 18. NATS request surface.
  if (nats != nullptr) {
    base::Result<std::unique_ptr<ingress::Ingress>> made = ingress::Ingress::New(nats->Conn(), st, verifier, instance);
    if (!made) return base::Errorf("nats ingress: %w", made.error());
    std::shared_ptr<ingress::Ingress> surface = std::move(*made);
    surface->SetRegistry(*registry);
    surface->SetMetrics(collector);
    // Test hook: a smaller bound of requests in flight, so that "busy" can be shown.
    if (const std::string slots = envOr("VELL_TEST_NATS_SLOTS", ""); !slots.empty())
      surface->SetCapacity(static_cast<std::size_t>(std::max(0L, std::strtol(slots.c_str(), nullptr, 10))));
    if (base::Error err = surface->Start()) return base::Errorf("nats ingress start: %w", err);
    releases.Add([surface] {
      surface->unsubscribeAll();
      // Requests already in a handler finish (and reply) before the stop message goes out.
      surface->WaitIdle(kIngressIdleBound);
    });
  }

  // 19. HTTP server.
  http::ServerConfig server_config;
  server_config.addr = listen_addr;
  server_config.error_log = [](const base::Error& err) { logging::Default().Error("http: server error", {{"error", err}}); };
  auto server = std::make_shared<http::Server>(server_config, reqid::Middleware(std::move(router)));

  // 20. Signals.
  std::function<void()> stop;
  const base::Context stop_ctx = base::Context().WithCancel(&stop);
  auto sighup = std::make_shared<SignalQueue>();
  auto sigusr1 = std::make_shared<SignalQueue>();
  auto signals = std::make_shared<SignalWatch>(std::vector<std::pair<int, std::function<void()>>>{
      {SIGTERM, stop}, {SIGINT, stop}, {SIGHUP, [sighup] { sighup->Offer(); }},
      {SIGUSR1, [sigusr1] { sigusr1->Offer(); }}});
  releases.Add([signals, stop] {
    stop();
    signals->Release();
  });

  // 21. Background tasks.
  releases.Add(joiner(std::make_shared<std::thread>([notify, stop_ctx, st] {
    notify->WatchdogLoop(stop_ctx, [&] { return st->Ping(stop_ctx).ok(); });
  })));
  auto reloader = signalTask(*sighup, [&loader, threshold, verifier] { reload(loader, *threshold, *verifier); });
  releases.Add([sighup, reloader] {
    sighup->Close();
    reloader->join();
  });
  auto reopener = signalTask(*sigusr1, [reopen = audit.reopen] { reopenAudit(reopen); });
  releases.Add([sigusr1, reopener] {
    sigusr1->Close();
    reopener->join();
  });
  releases.Add(joiner(std::make_shared<std::thread>([server, listen_addr] {
    logging::Default().Info("starting server", {{"addr", listen_addr}});
    if (base::Error err = server->Start(); err && !Is(err, http::ErrServerClosed)) {
      logging::Default().Error("server error", {{"error", err}});
      std::_Exit(1);
    }
  })));

  if (nats != nullptr) {
    // Health beacon: every minute, the first one a minute after start.
    releases.Add(joiner(std::make_shared<std::thread>([nats, stop_ctx, st, health] {
      while (!stop_ctx.WaitFor(kBeaconPeriod)) nats->PublishHealth(componentSnapshot(stop_ctx, *st, *health).status);
    })));
    // Metrics heartbeat.
    releases.Add(joiner(std::make_shared<std::thread>([nats, stop_ctx, collector] {
      collector->Run(stop_ctx, kBeaconPeriod, [&](const metrics::Snapshot& snap) { nats->PublishMetrics(snap); });
    })));
  }

  // 22. Ready.
  notify->Ready();
  log.Info("zul-vell ready");

  while (!stop_ctx.WaitFor(std::chrono::hours(1))) {
  }

  log.Info("shutting down");
  notify->Stopping();
  return server->Shutdown(base::Context().WithTimeout(kShutdownGrace));
}

}  // namespace cmd
