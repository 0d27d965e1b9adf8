// The service's settings as the environment gives them (a configuration file may have
// preset it), with their defaults.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cmd {

// The variable's value, or fallback when it is unset or empty.
std::string envOr(const char* name, std::string_view fallback);

// The card URL when VELL_BASE_URL is not set: the JSON-RPC endpoint on the listen address,
// with the loopback host standing in for an empty or unspecified one ("http://127.0.0.1:8080/a2a/").
std::string defaultBaseURL(std::string_view listen_addr);

// The directories whose free space the health report watches: the database's and, when an
// audit file is set, the audit file's; empty entries and repeats dropped.
std::vector<std::string> diskPaths(std::string_view db_path, std::string_view audit_path);

}  // namespace cmd
