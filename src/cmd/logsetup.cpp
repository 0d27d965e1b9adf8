#include "cmd/logsetup.h"

#include <cstdlib>

namespace cmd {

logging::LevelVar& StreamLevel() {
  static logging::LevelVar level;
  return level;
}

authz::AuditSinkSetup installServeLogging(const std::string& instance, int stream_fd) {
  const char* env = std::getenv("VELL_LOG_LEVEL");
  StreamLevel().Set(logging::parseLogLevel(env ? env : ""));
  std::vector<logging::Attr> base_attrs{{"element", "zul-vell"}};
  if (!instance.empty()) base_attrs.emplace_back("instance", instance);
  auto stream = logging::NewJSONHandler(stream_fd, &StreamLevel());
  authz::AuditSinkSetup audit = authz::newAuditSink();
  auto fan = logging::NewMultiHandler({stream, audit.sink})->WithAttrs(std::move(base_attrs));
  logging::SetDefault(logging::Logger(fan));
  return audit;
}

authz::AuditSinkSetup installServeMCPLogging(int stream_fd) {
  auto stream = logging::NewJSONHandler(stream_fd, logging::Level::Info);
  authz::AuditSinkSetup audit = authz::newAuditSink();
  logging::SetDefault(logging::Logger(logging::NewMultiHandler({stream, audit.sink})));
  return audit;
}

}  // namespace cmd
