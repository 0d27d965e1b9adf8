// The service's judgement of its own health: the database, the NATS connection, the audit
// trail and the free space of the file systems it writes to, reported by a public endpoint
// (overall status only), an authenticated one (every component) and the bus beacon.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "http/http.h"

namespace authz {
class AuditSink;
}
namespace store {
class Store;
}

namespace cmd {

// A double held as its bit pattern in one atomic word: SIGHUP replaces it while checks read it.
class atomicFloat {
 public:
  explicit atomicFloat(double v = 0) : bits_(std::bit_cast<std::uint64_t>(v)) {}
  double Load() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }
  void Store(double v) { bits_.store(std::bit_cast<std::uint64_t>(v), std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> bits_;
};

// The health code's view of the NATS connection.
class ConnectionState {
 public:
  virtual ~ConnectionState() = default;
  virtual bool Connected() const = 0;
  // The connected server's URL without user name or password.
  virtual std::string URL() const = 0;
};

struct healthInputs {
  std::shared_ptr<const ConnectionState> natsPub;  // null: NATS not configured
  std::shared_ptr<const authz::AuditSink> auditSink;  // null: none
  std::vector<std::string> diskPaths;
  std::shared_ptr<atomicFloat> minFreePct;  // null: 10
};

struct componentStatus {
  std::string status;  // "ok", "error", "disabled" or "unknown"
  std::string url;     // omitted when empty
  std::string error;   // omitted when empty
};

struct healthSnapshot {
  std::string status;  // "ok", "degraded" or "down"
  int http_status = 200;
  std::map<std::string, componentStatus> components;
};

healthSnapshot componentSnapshot(const base::Context& ctx, store::Store& s, const healthInputs& in);

http::Handler healthMinimalHandler(store::Store& s, std::shared_ptr<const healthInputs> in);
http::Handler healthDetailedHandler(store::Store& s, std::shared_ptr<const healthInputs> in);

// Empty entries and repeats dropped, first occurrence kept.
std::vector<std::string> uniqueNonEmpty(const std::vector<std::string>& paths);

}  // namespace cmd
