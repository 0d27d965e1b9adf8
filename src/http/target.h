// Request-target handling shared by the server and the router: splitting a target into path
// and query, percent-decoding, path cleaning and escaping for redirect locations.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace http {

struct Target {
  std::string raw_path;  // escaped, as sent
  std::string path;      // decoded
  std::string query;     // escaped, without "?"
};

// Accepts the origin form ("/p?q") and the absolute form ("http://host/p?q"); anything else,
// or a path with a malformed percent escape, is an error.
base::Result<Target> ParseTarget(std::string_view target);

// The path with empty, "." and ".." segments resolved; a final slash is kept. Always starts
// with "/".
std::string CleanPath(std::string_view path);

// A decoded path escaped for use in a "Location" header.
std::string EscapePath(std::string_view path);

}  // namespace http
