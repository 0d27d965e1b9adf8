// Process entry: picks the command by its first argument and turns a failed command into
// exit status 1. Each command sets up what it needs itself.
#include <cstdio>
#include <string>
#include <vector>

#include "base/format.h"
#include "cmd/buildinfo.h"
#include "cmd/commands.h"
#include "log/log.h"

namespace {

// Printed line by line, with exit status 0, when no command is given.
constexpr const char* kUsage[] = {
    "zul-vell \u2014 knowledge engine for the Kaven platform",
    "",
    "Commands:",
    "  serve        Start HTTP server (systemd, /healthz)",
    "  serve-mcp    Start MCP server on stdio",
    "  init         Seed a database with a domain template",
    "  domains      List available domain templates",
    "  version      Show build info",
    "",
    "Usage:",
    "  zul-vell serve",
    "  zul-vell serve-mcp --db path/to/quads.db",
    "  zul-vell init --domain building --db path/to/quads.db",
    "  zul-vell domains",
};

// Used for init and domains: a failure is printed plainly to standard error; an empty error gives
// status 0.
int Report(const base::Error& err) {
  if (!err) return 0;
  std::fprintf(stderr, "error: %s\n", err.text().c_str());
  return 1;
}

// The serve commands report failure through the default logger, so the line uses whatever handler
// the command installed, or the text handler on standard error if none was set.
int LogFailure(const char* what, const base::Error& err) {
  if (!err) return 0;
  logging::Default().Error(what, {{"error", err}});
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    for (const char* line : kUsage) std::printf("%s\n", line);
    return 0;
  }
  const std::string command = argv[1];
  // Everything after the command word, empty when there is nothing more.
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "init") return Report(cmd::RunInit(args, stdout));
  if (command == "domains") return Report(cmd::RunDomains(stdout));
  if (command == "serve") return LogFailure("serve failed", cmd::Serve());
  if (command == "serve-mcp") return LogFailure("serve-mcp failed", cmd::ServeMCP(args));
  if (command == "version") {
    std::printf("%s\n", base::Sprintf("zul-vell %s (%s/%s) commit=%s built=%s", cmd::Version, cmd::OS, cmd::Arch,
                                      cmd::Commit, cmd::BuildTime)
                            .c_str());
    return 0;
  }
  // An unknown command gets no usage text, only this message and status 1.
  std::fprintf(stderr, "unknown command: %s\n", command.c_str());
  return 1;
}
