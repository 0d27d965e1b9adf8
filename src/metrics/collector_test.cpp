#include "metrics/collector.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace metrics {
namespace {

TEST(Collector, SnapshotAndItsJSON) {
  base::Instant now = *base::Instant::Parse("2026-06-20T10:00:00.25+02:00");
  auto c = newWithClock([&] { return now; });
  Snapshot s = c->Snapshot();
  EXPECT_EQ(s.appends + s.closes + s.replaces + s.queries + s.gets + s.neighbors + s.traverses, 0u);
  EXPECT_EQ(s.uptime_seconds, 0);
  EXPECT_EQ(s.timestamp, "2026-06-20T08:00:00Z");
  EXPECT_GE(s.goroutines, 1);
  c->IncAppend();
  c->IncAppend();
  c->IncQuery();
  c->IncTraverse();
  now = now.Add(std::chrono::milliseconds(59900));
  s = c->Snapshot();
  EXPECT_EQ(s.uptime_seconds, 59);
  EXPECT_EQ(s.appends, 2u);
  base::json::Writer w;
  WriteSnapshot(w, s);
  std::regex want(
      R"(\{"appends":2,"closes":0,"replaces":0,"queries":1,"gets":0,"neighbors":0,"traverses":1,"uptime_seconds":59,)"
      R"("memory_alloc_bytes":\d+,"memory_sys_bytes":\d+,"goroutines":[1-9]\d*,"timestamp":"2026-06-20T08:01:00Z"\})");
  EXPECT_TRUE(std::regex_match(w.str(), want)) << w.str();

  base::json::Writer zero;
  WriteSnapshot(zero, Snapshot{});
  EXPECT_EQ(zero.str(),
            R"({"appends":0,"closes":0,"replaces":0,"queries":0,"gets":0,"neighbors":0,"traverses":0,"uptime_seconds":0,)"
            R"("memory_alloc_bytes":0,"memory_sys_bytes":0,"goroutines":0,"timestamp":""})");
}

TEST(Collector, ValidationTallies) {
  Collector c;
  c.IncValidationError("data.metrics", "publish");
  c.IncValidationError("data.metrics", "publish");
  c.IncValidationError("data.metrics", "ingress");
  EXPECT_EQ(c.ValidationErrors("data.metrics", "publish"), 2u);
  EXPECT_EQ(c.ValidationErrors("data.metrics", "ingress"), 1u);
  EXPECT_EQ(c.ValidationErrors("other", "publish"), 0u);
}

TEST(Collector, RunTicksUntilCancelled) {
  Collector c;
  std::function<void()> cancel;
  base::Context ctx = base::Context().WithCancel(&cancel);
  std::atomic<int> ticks{0};
  base::Error result;
  std::thread t([&] {
    result = c.Run(ctx, std::chrono::milliseconds(10), [&](const Snapshot& s) {
      EXPECT_FALSE(s.timestamp.empty());
      if (++ticks == 3) cancel();
    });
  });
  t.join();
  EXPECT_EQ(ticks.load(), 3);
  EXPECT_TRUE(Is(result, base::ErrCanceled));
}

}  // namespace
}  // namespace metrics
