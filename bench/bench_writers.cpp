// Concurrent writers through the store: appends per second with 1, 8, 32 and 64 threads each
// appending one fact at a time, in one run (target: 32 writers reach at least 10 times the
// single writer's rate, with every commit still synced to disk: WAL, synchronous FULL). Also
// the disk's own sync time (an fsync of a small write in the same folder), which bounds a
// lone writer. The same rounds run again on a slower disk, simulated by waiting 4 ms before
// every sync (the time one commit took on the machines the target was set on): there the
// sync, not the work of each write, bounds a lone writer, and sharing it is what counts.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "slowsync.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRound = std::chrono::milliseconds(2000);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Rate(store::Store& st, int writers) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; !stop; ++i) {
        if (st.Append({}, bench::SensorReading(w * 1000003 + i, "agent:bench", "nats"))) ++done;
        else ++failed;
      }
    });
  std::this_thread::sleep_for(kRound);
  stop = true;
  for (auto& t : threads) t.join();
  if (failed) std::fprintf(stderr, "%ld appends failed\n", failed.load());
  return static_cast<double>(done) / Seconds(Clock::now() - t0);
}

double SyncMillis(const std::string& dir) {
  const std::string file = dir + "/sync-probe";
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<double> t;
  for (int i = 0; i < 50; ++i) {
    const auto t0 = Clock::now();
    if (write(fd, "x", 1) != 1 || fdatasync(fd) != 0) break;
    t.push_back(Seconds(Clock::now() - t0) * 1e3);
  }
  close(fd);
  std::sort(t.begin(), t.end());
  return t.empty() ? 0 : t[t.size() / 2];
}

}  // namespace

int main() {
  const std::string dir = (std::filesystem::temp_directory_path() / "vell-bench-writers").string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::printf("bench_writers: single appends through the store, %lld ms per round\n",
              static_cast<long long>(kRound.count()));
  std::printf("  disk sync (fdatasync of a small write, median): %.2f ms\n", SyncMillis(dir));
  for (const int delay_ms : {0, 4}) {
    bench::slowsync::Install(std::chrono::milliseconds(delay_ms));
    if (delay_ms) std::printf("  slower disk: every sync waits %d ms first (simulated)\n", delay_ms);
    else std::printf("  this machine's disk\n");
    double single = 0;
    for (int writers : {1, 8, 32, 64}) {
      auto st = store::Store::Open(dir + "/w" + std::to_string(writers) + "-" + std::to_string(delay_ms) + ".db");
      if (!st) return 1;
      const double r = Rate(**st, writers);
      if (writers == 1) single = r;
      std::printf("    %2d writers %9.0f appends/s   %5.1fx the single writer%s\n", writers, r, r / single,
                  writers == 32 ? (r / single >= 10 ? "  (target >= 10x, met)" : "  (target >= 10x, missed)") : "");
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
