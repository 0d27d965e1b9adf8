// Logging set-up of the two long-running modes: the JSON-line stream, the audit sink and
// the fan-out between them, installed as the process default logger.
#pragma once

#include <string>
#include <unistd.h>

#include "authz/audit.h"
#include "log/log.h"

namespace cmd {

// The stream's minimum level; replaced at start and on SIGHUP.
logging::LevelVar& StreamLevel();

// Mode serve: level from VELL_LOG_LEVEL, lines on stream_fd (standard output) with "element"
// and, when instance is not empty, "instance" on every line.
authz::AuditSinkSetup installServeLogging(const std::string& instance, int stream_fd = STDOUT_FILENO);
// Mode serve-mcp: lines on stream_fd (standard error, since standard output carries the
// protocol) at info and above, no base attributes.
authz::AuditSinkSetup installServeMCPLogging(int stream_fd = STDERR_FILENO);

}  // namespace cmd
