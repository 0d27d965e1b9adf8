// The commands behind the command words: each returns success or an error for the entry
// to report. Output goes to the given streams so the commands can be tested in-process.
#pragma once

#include <cstdio>
#include <span>
#include <string>

#include "base/error.h"

namespace cmd {

// `domains`: lists the embedded templates.
base::Error RunDomains(std::FILE* out);
// `init --domain <id> --db <path>`: seeds a database from a template. args are the
// arguments after the command word.
base::Error RunInit(std::span<const std::string> args, std::FILE* out);
// `serve`: the long-running service.
base::Error Serve();
// `serve-mcp --db <path>`: the MCP tool server on standard input and output.
base::Error ServeMCP(std::span<const std::string> args);

}  // namespace cmd
