// `serve-mcp`: the MCP tool server for one client on standard input and output. Standard
// output carries nothing but protocol messages; logs go to standard error.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "authz/authz.h"
#include "authz/limiter.h"
#include "base/format.h"
#include "cmd/buildinfo.h"
#include "cmd/commands.h"
#include "cmd/logsetup.h"
#include "log/log.h"
#include "mcp/mcp.h"
#include "store/store.h"

namespace cmd {
namespace {

// Turns the first SIGINT or SIGTERM into a call of on_signal. The signals are blocked in the
// calling thread (and so in every thread started after it) and read from a signalfd by a
// watcher thread; Release stops the watcher and restores the previous mask.
class SignalWatch {
 public:
  explicit SignalWatch(std::function<void()> on_signal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
    sig_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this, on_signal = std::move(on_signal)] {
      pollfd fds[2] = {{sig_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0) {
          signalfd_siginfo info;
          if (::read(sig_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            on_signal();
            return;
          }
        }
      }
    });
  }
  ~SignalWatch() { Release(); }

  void Release() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(sig_fd_);
    ::close(stop_fd_);
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t previous_;
  int sig_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
};

// The database path: the value after the first "--db" that has one, else the first argument
// unless it is "--db".
std::string dbPath(std::span<const std::string> args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--db") return args[i + 1];
  if (!args.empty() && args[0] != "--db") return args[0];
  return {};
}

}  // namespace

base::Error ServeMCP(std::span<const std::string> args) {
  authz::AuditSinkSetup audit = installServeMCPLogging();
  const std::string path = dbPath(args);
  if (path.empty()) {
    audit.close();
    return base::Error::New("usage: zul-vell serve-mcp --db path/to/quads.db");
  }
  // A client that goes away must not kill the process halfway through a write.
  std::signal(SIGPIPE, SIG_IGN);

  std::function<void()> cancel;
  const base::Context ctx = base::Context().WithCancel(&cancel);
  SignalWatch signals(cancel);

  logging::Logger log = logging::Default();
  log.Info("opening store", {{"path", path}});
  base::Result<std::unique_ptr<store::Store>> opened = store::Store::Open(path);
  if (!opened) {
    signals.Release();
    audit.close();
    return base::Errorf("open store: %w", opened.error());
  }
  store::Store& st = **opened;
  st.SetAuditor(authz::LogMutation);

  base::Result<std::shared_ptr<const authz::Verifier>> verifier = authz::buildVerifier();
  if (!verifier) {
    st.Close();
    signals.Release();
    audit.close();
    return base::Errorf("authz: %w", verifier.error());
  }

  log.Info("starting MCP server", {{"version", std::string(Version)}});
  auto limiter = std::make_shared<authz::Limiter>(5, 100);
  mcp::ServerOptions opts;
  // Hosts built on the official SDKs cannot add "_meta" to their initialize request; they
  // hand the token over in the environment instead.
  if (const char* token = std::getenv("VELL_MCP_TESSEL"); token != nullptr) opts.fallback_tessel = token;
  std::unique_ptr<mcp::Server> server =
      mcp::NewServer(st, std::string(Version), *verifier, audit.sink, limiter, std::move(opts));
  base::Error outcome = server->Run(ctx, STDIN_FILENO, STDOUT_FILENO);

  server.reset();
  st.Close();
  signals.Release();
  audit.close();
  return outcome;
}

}  // namespace cmd
