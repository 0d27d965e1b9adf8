// Operation metrics: counters of what the store did. Any thread may bump them; each is an
// independent atomic word.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/instant.h"
#include "base/json.h"

namespace metrics {

// What the store did, with the process's uptime, memory and live threads at one instant.
struct Snapshot {
  std::uint64_t appends = 0;
  std::uint64_t closes = 0;
  std::uint64_t replaces = 0;
  std::uint64_t queries = 0;
  std::uint64_t gets = 0;
  std::uint64_t neighbors = 0;
  std::uint64_t traverses = 0;
  std::int64_t uptime_seconds = 0;
  std::uint64_t memory_alloc_bytes = 0;
  std::uint64_t memory_sys_bytes = 0;
  std::int64_t goroutines = 0;  // live threads of the process
  std::string timestamp;        // RFC 3339, UTC, whole seconds; empty for the zero snapshot
};

// JSON form: every key always written, in field order.
void WriteSnapshot(base::json::Writer& w, const Snapshot& s);

class Collector {
 public:
  using Clock = std::function<base::Instant()>;

  // A collector on the system clock; its uptime counts from now.
  Collector() : Collector(base::Instant::Now) {}
  explicit Collector(Clock clock) : now_(std::move(clock)), started_at_(now_().UTC()) {}

  void IncAppend() { appends_.fetch_add(1, std::memory_order_relaxed); }
  void IncClose() { closes_.fetch_add(1, std::memory_order_relaxed); }
  void IncReplace() { replaces_.fetch_add(1, std::memory_order_relaxed); }
  void IncQuery() { queries_.fetch_add(1, std::memory_order_relaxed); }
  void IncGet() { gets_.fetch_add(1, std::memory_order_relaxed); }
  void IncNeighbors() { neighbors_.fetch_add(1, std::memory_order_relaxed); }
  void IncTraverse() { traverses_.fetch_add(1, std::memory_order_relaxed); }

  std::uint64_t Appends() const { return appends_.load(std::memory_order_relaxed); }
  std::uint64_t Closes() const { return closes_.load(std::memory_order_relaxed); }
  std::uint64_t Replaces() const { return replaces_.load(std::memory_order_relaxed); }
  std::uint64_t Queries() const { return queries_.load(std::memory_order_relaxed); }
  std::uint64_t Gets() const { return gets_.load(std::memory_order_relaxed); }
  std::uint64_t Neighbors() const { return neighbors_.load(std::memory_order_relaxed); }
  std::uint64_t Traverses() const { return traverses_.load(std::memory_order_relaxed); }

  // Tallies a payload that failed its contract; direction is "publish" or "ingress".
  void IncValidationError(const std::string& schema_id, const std::string& direction);
  std::uint64_t ValidationErrors(const std::string& schema_id, const std::string& direction) const;

  metrics::Snapshot Snapshot() const;

  // Calls callback with a fresh snapshot once per period (60 s when period is not positive),
  // the first one period after the start, until ctx ends; returns ctx's end reason.
  base::Error Run(const base::Context& ctx, std::chrono::nanoseconds period,
                  const std::function<void(const metrics::Snapshot&)>& callback) const;

 private:
  std::atomic<std::uint64_t> appends_{0}, closes_{0}, replaces_{0}, queries_{0}, gets_{0}, neighbors_{0},
      traverses_{0};
  Clock now_;
  base::Instant started_at_;
  mutable std::mutex val_mu_;
  std::map<std::pair<std::string, std::string>, std::uint64_t> val_errors_;
};

inline std::shared_ptr<Collector> New() { return std::make_shared<Collector>(); }
inline std::shared_ptr<Collector> newWithClock(Collector::Clock clock) {
  return std::make_shared<Collector>(std::move(clock));
}

}  // namespace metrics
