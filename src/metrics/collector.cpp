#include "metrics/collector.h"

#include <dirent.h>
#include <malloc.h>

namespace metrics {
namespace {

// Threads of this process: the entries of /proc/self/task.
std::int64_t LiveThreads() {
  std::int64_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n < 1 ? 1 : n;
}

}  // namespace

void WriteSnapshot(base::json::Writer& w, const Snapshot& s) {
  w.BeginObject();
  w.Key("appends").Uint(s.appends);
  w.Key("closes").Uint(s.closes);
  w.Key("replaces").Uint(s.replaces);
  w.Key("queries").Uint(s.queries);
  w.Key("gets").Uint(s.gets);
  w.Key("neighbors").Uint(s.neighbors);
  w.Key("traverses").Uint(s.traverses);
  w.Key("uptime_seconds").Int(s.uptime_seconds);
  w.Key("memory_alloc_bytes").Uint(s.memory_alloc_bytes);
  w.Key("memory_sys_bytes").Uint(s.memory_sys_bytes);
  w.Key("goroutines").Int(s.goroutines);
  w.Key("timestamp").String(s.timestamp);
  w.EndObject();
}

void Collector::IncValidationError(const std::string& schema_id, const std::string& direction) {
  std::lock_guard lock(val_mu_);
  ++val_errors_[{schema_id, direction}];
}

std::uint64_t Collector::ValidationErrors(const std::string& schema_id, const std::string& direction) const {
  std::lock_guard lock(val_mu_);
  auto it = val_errors_.find({schema_id, direction});
  return it == val_errors_.end() ? 0 : it->second;
}

metrics::Snapshot Collector::Snapshot() const {
  const base::Instant now = now_().UTC();
  metrics::Snapshot s;
  // Heap in use (arena and mapped chunks) and memory obtained from the system for the heap.
  const struct mallinfo2 mi = mallinfo2();
  s.memory_alloc_bytes = mi.uordblks + mi.hblkhd;
  s.memory_sys_bytes = mi.arena + mi.hblkhd;
  s.appends = Appends();
  s.closes = Closes();
  s.replaces = Replaces();
  s.queries = Queries();
  s.gets = Gets();
  s.neighbors = Neighbors();
  s.traverses = Traverses();
  s.uptime_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.Sub(started_at_)).count();
  s.goroutines = LiveThreads();
  s.timestamp = now.FormatSeconds();
  return s;
}

base::Error Collector::Run(const base::Context& ctx, std::chrono::nanoseconds period,
                           const std::function<void(const metrics::Snapshot&)>& callback) const {
  if (period <= std::chrono::nanoseconds(0)) period = std::chrono::seconds(60);
  auto next = std::chrono::steady_clock::now() + period;
  while (true) {
    const auto wait = next - std::chrono::steady_clock::now();
    if (ctx.WaitFor(wait > std::chrono::nanoseconds(0) ? wait : std::chrono::nanoseconds(0))) return ctx.Err();
    callback(Snapshot());
    // Ticks that fell due while the callback ran are not made up.
    const auto now = std::chrono::steady_clock::now();
    next += period;
    while (next <= now) next += period;
  }
}

}  // namespace metrics
