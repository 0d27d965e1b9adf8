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
#include "log/log.h"
#include "mcp/protocol.h"

namespace mcp::testing {

// One log record with the logger's bound attributes first, as a line would show them.
struct Line {
  logging::Level level;
  std::string msg;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string Get(std::string_view key) const {
    for (const auto& [k, v] : attrs)
      if (k == key) return v;
    return "<absent>";
  }
};

class CaptureHandler : public logging::Handler {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<Line> lines;
  };
  explicit CaptureHandler(std::shared_ptr<Shared> s, std::vector<logging::Attr> bound = {})
      : s_(std::move(s)), bound_(std::move(bound)) {}
  bool Enabled(const base::Context&, logging::Level) const override { return true; }
  base::Error Handle(const base::Context&, const logging::Record& r) override {
    Line l{r.level, r.message, {}};
    for (const auto& a : bound_) l.attrs.emplace_back(a.key, logging::ValueText(a.value));
    for (const auto& a : r.attrs) l.attrs.emplace_back(a.key, logging::ValueText(a.value));
    std::lock_guard lock(s_->mu);
    s_->lines.push_back(std::move(l));
    return {};
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<logging::Attr> attrs) override {
    auto all = bound_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<CaptureHandler>(s_, std::move(all));
  }
  std::shared_ptr<Handler> WithGroup(std::string) override { return std::make_shared<CaptureHandler>(s_, bound_); }

 private:
  std::shared_ptr<Shared> s_;
  std::vector<logging::Attr> bound_;
};

// Installs a default logger fanning out to a capture and a fresh audit sink; restores on exit.
class LogCapture {
 public:
  LogCapture()
      : previous_(logging::Default()),
        shared_(std::make_shared<CaptureHandler::Shared>()),
        sink_(std::make_shared<authz::AuditSink>()) {
    logging::SetDefault(
        logging::Logger(logging::NewMultiHandler({std::make_shared<CaptureHandler>(shared_), sink_})));
  }
  ~LogCapture() { logging::SetDefault(previous_); }
  std::shared_ptr<authz::AuditSink> sink() { return sink_; }
  std::vector<authz::AuditRecord> Audit() { return sink_->Query({}); }
  // The captured records with this message.
  std::vector<Line> Lines(std::string_view msg) {
    std::lock_guard lock(shared_->mu);
    std::vector<Line> out;
    for (const auto& l : shared_->lines)
      if (l.msg == msg) out.push_back(l);
    return out;
  }

 private:
  logging::Logger previous_;
  std::shared_ptr<CaptureHandler::Shared> shared_;
  std::shared_ptr<authz::AuditSink> sink_;
};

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
