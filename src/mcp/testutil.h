// Test fixtures for the MCP server: a log capture that also feeds an audit sink, a server
// run over pipes with a scripted input, and sessions carrying initialize parameters.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "authz/audit.h"
#include "authz/testutil.h"
#include "log/log.h"
#include "mcp/protocol.h"

namespace mcp::testing {

using authz::testing::CaptureHandler;
using authz::testing::Line;
using authz::testing::LogCapture;

// A session whose initialize request carried params.
inline std::shared_ptr<Session> Initialized(nlohmann::json params, std::string id = "") {
  auto s = std::make_shared<Session>(std::move(id));
  s->SetInitializeParams(std::move(params));
  return s;
}
inline std::shared_ptr<Session> WithToken(const std::string& token, std::string id = "") {
  return Initialized({{"protocolVersion", "2025-06-18"}, {"_meta", {{"zul_tessel", token}}}}, std::move(id));
}

struct Transcript {
  std::vector<std::string> lines;  // output lines, newline removed
  base::Error err;                 // what Run returned
};

// Runs server on input fed through a pipe (closed after the input unless keep_open) and
// collects its output until it ends.
inline Transcript Serve(Server& server, const std::string& input, const base::Context& ctx = {},
                        bool keep_open = false) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {{}, base::Error::New("pipe failed")};
  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = ::write(in[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!keep_open) ::close(in[1]);
  });
  std::string output;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
  });
  Transcript t;
  t.err = server.Run(ctx, in[0], out[1]);
  ::close(out[1]);
  writer.join();
  reader.join();
  if (keep_open) ::close(in[1]);
  ::close(in[0]);
  ::close(out[0]);
  for (std::size_t start = 0, nl; (nl = output.find('\n', start)) != std::string::npos; start = nl + 1)
    t.lines.push_back(output.substr(start, nl - start));
  if (!output.empty() && output.back() != '\n') t.lines.push_back("<unterminated> " + output);
  return t;
}

}  // namespace mcp::testing
