// `serve-mcp`: the MCP tool server for one client on standard input and output. Standard
// output carries nothing but protocol messages; logs go to standard error.
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "authz/authz.h"
#include "authz/limiter.h"
#include "base/format.h"
#include "cmd/buildinfo.h"
#include "cmd/commands.h"
#include "cmd/logsetup.h"
#include "cmd/signals.h"
#include "log/log.h"
#include "mcp/mcp.h"
#include "store/store.h"

namespace cmd {
namespace {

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
  SignalWatch signals({{SIGINT, cancel}, {SIGTERM, cancel}});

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
