#include "config/config.h"

namespace config {
namespace {

constexpr KnownKey kKnownKeys[] = {
    {"VELL_DB_PATH", Tier::Restart, "SQLite database path (opened once at boot)"},
    {"VELL_LISTEN_ADDR", Tier::Restart, "HTTP listen address (socket bound at boot)"},
    {"VELL_NATS_URL", Tier::Restart, "NATS URL, empty = offline (connected at boot)"},
    {"VELL_INSTANCE", Tier::Restart, "instance/scope for ADR-0006 subjects (identity)"},
    {"VELL_BASE_URL", Tier::Restart, "public base URL advertised in the agent card"},
    {"VELL_MCP_ALLOWED_ORIGINS", Tier::Restart, "browser origins allowed on /mcp besides the service's own (comma-separated)"},
    {"VELL_AUDIT_LOG", Tier::Restart, "audit JSONL path (SIGUSR1 reopens it for logrotate)"},
    {"VELL_LOG_LEVEL", Tier::Hot, "log level: debug|info|warn|error"},
    {"VELL_DISK_MIN_FREE_PCT", Tier::Hot, "low-disk health-degraded threshold (percent)"},
    {"VELL_TESSEL_TRUST_BUNDLE", Tier::Hot, "tessel trust bundle path (reloaded on SIGHUP)"},
};

}  // namespace

std::string_view TierName(Tier t) { return t == Tier::Hot ? "hot" : "restart"; }

std::span<const KnownKey> KnownKeys() { return kKnownKeys; }

Tier TierOf(std::string_view key) {
  for (const auto& k : kKnownKeys)
    if (k.key == key) return k.tier;
  return Tier::Restart;
}

}  // namespace config
