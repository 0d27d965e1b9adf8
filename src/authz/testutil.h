// Test fixtures for authorization: a signing key with its trust bundle, tessels minted on
// demand, and a default logger that feeds an audit sink the test can query.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "authz/audit.h"
#include "authz/authz.h"
#include "log/log.h"
#include "lib/tessel/codec.h"
#include "lib/tessel/tessel.h"

namespace authz::testing {

struct Issuer {
  tessel::SigningKey key = *tessel::SigningKey::Generate();
  std::string kid = "k1";

  tessel::TrustBundle Bundle() const {
    tessel::TrustBundle b;
    b.AddKey(kid, key.Public());
    return b;
  }
  // A tessel issued ten minutes ago, expiring in an hour unless told otherwise.
  std::string Token(std::string sub, std::string type, std::vector<std::string> scopes,
                    std::int64_t expires_in = 3600, std::vector<std::string> chain = {},
                    std::vector<std::string> delegate = {}) const {
    tessel::Claims c;
    c.issuer = "iss";
    c.subject = std::move(sub);
    c.audience = {"vell"};
    c.issued_at = base::Instant::Now().Unix() - 600;
    c.expiry = base::Instant::Now().Unix() + expires_in;
    c.id = "jti-" + c.subject;
    c.type = std::move(type);
    c.scope = std::move(scopes);
    c.chain = std::move(chain);
    c.delegate = std::move(delegate);
    return tessel::Mint(kid, c, key);
  }
  std::shared_ptr<const Verifier> NewVerifier() const {
    const tessel::TrustBundle b = Bundle();
    return *NewTesselVerifierFromBundle(&b, "iss", "vell");
  }
  // The bundle as a file, for verifiers built from the environment.
  std::string WriteBundle(const std::string& path) const {
    std::ofstream(path) << R"({"keys":[{"kid":")" << kid << R"(","kty":"OKP","crv":"Ed25519","x":")"
                        << tessel::EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(key.Public().data()), 32))
                        << R"("}]})";
    return path;
  }
};

// Installs a default logger whose only member is a fresh audit sink; restores on exit.
class AuditCapture {
 public:
  AuditCapture() : previous_(logging::Default()), sink_(std::make_shared<AuditSink>()) {
    logging::SetDefault(logging::Logger(sink_));
  }
  ~AuditCapture() { logging::SetDefault(previous_); }
  AuditSink& sink() { return *sink_; }
  std::vector<AuditRecord> All() { return sink_->Query({}); }

 private:
  logging::Logger previous_;
  std::shared_ptr<AuditSink> sink_;
};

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
        sink_(std::make_shared<AuditSink>()) {
    logging::SetDefault(
        logging::Logger(logging::NewMultiHandler({std::make_shared<CaptureHandler>(shared_), sink_})));
  }
  ~LogCapture() { logging::SetDefault(previous_); }
  std::shared_ptr<AuditSink> sink() { return sink_; }
  std::vector<AuditRecord> Audit() { return sink_->Query({}); }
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
  std::shared_ptr<AuditSink> sink_;
};

}  // namespace authz::testing
