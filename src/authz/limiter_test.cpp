#include "authz/edge.h"
#include "authz/limiter.h"
#include "http/http.h"

#include <gtest/gtest.h>

#include <thread>

namespace authz {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  Limiter::Clock::time_point t{};
  Limiter::Now Fn() {
    return [this] { return t; };
  }
};

TEST(Limiter, BucketsRefillContinuously) {
  FakeClock clock;
  Limiter health(1, 60, clock.Fn());
  for (int i = 0; i < 60; ++i) EXPECT_TRUE(health.Allow("203.0.113.9")) << i;
  EXPECT_FALSE(health.Allow("203.0.113.9"));
  EXPECT_TRUE(health.Allow("203.0.113.10"));  // another key has its own bucket
  clock.t += 1s;
  EXPECT_TRUE(health.Allow("203.0.113.9"));
  EXPECT_FALSE(health.Allow("203.0.113.9"));

  Limiter a2a(5, 100, clock.Fn());
  for (int i = 0; i < 100; ++i) a2a.Allow("198.51.100.1");
  EXPECT_FALSE(a2a.Allow("198.51.100.1"));
  clock.t += 199ms;
  EXPECT_FALSE(a2a.Allow("198.51.100.1"));  // 0.995 tokens, kept
  clock.t += 1ms;
  EXPECT_TRUE(a2a.Allow("198.51.100.1"));
  EXPECT_FALSE(a2a.Allow("198.51.100.1"));
}

TEST(Limiter, LocalCallersAreNeverLimited) {
  FakeClock clock;
  Limiter l(1, 1, clock.Fn());
  for (std::string key : {"127.0.0.1", "127.9.9.9", "::1", "localhost", "", "::ffff:127.0.0.1"})
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(l.Allow(key)) << key;
  EXPECT_EQ(l.Buckets(), 0u);
  for (std::string key : {"128.0.0.1", "::2", "localhost.example", "LOCALHOST", "::ffff:10.0.0.1", "127.1"}) {
    EXPECT_FALSE(isLocalhost(key)) << key;
  }
}

TEST(Limiter, IdleBucketsAreSwept) {
  FakeClock clock;
  Limiter l(1, 2, clock.Fn());
  l.Allow("a");
  l.Allow("a");
  EXPECT_FALSE(l.Allow("a"));
  clock.t += 200s;
  l.Allow("b");
  clock.t += 101s;  // a idle 301 s, b idle 101 s; the sweep is due
  EXPECT_TRUE(l.Allow("c"));
  EXPECT_EQ(l.Buckets(), 2u);  // a removed; b and c kept
  EXPECT_TRUE(l.Allow("a"));   // back full
  EXPECT_TRUE(l.Allow("a"));
}

TEST(Limiter, ClientAddress) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"203.0.113.9:5000", "203.0.113.9"}, {"[::1]:80", "::1"}, {"[2001:db8::1]:443", "2001:db8::1"},
               {"203.0.113.9", "203.0.113.9"},      {"::1", "::1"},     {"[::1]", "[::1]"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(clientIP(c.in), c.want) << c.in;
}

TEST(Limiter, WrapRefusesWithoutCallingTheHandler) {
  FakeClock clock;
  Limiter l(1, 1, clock.Fn());
  int calls = 0;
  http::Handler h = l.Wrap([&](http::Request&, http::Response& res) {
    ++calls;
    res.body = "ok";
  });
  http::Request req;
  req.remote_addr = "203.0.113.9:1234";
  http::Response first, second;
  h(req, first);
  h(req, second);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(second.body, R"({"error":"rate limited"})");
  EXPECT_EQ(second.body.size(), 24u);
}

TEST(Limiter, ConcurrentCallersShareOneBucket) {
  Limiter l(0.001, 1000);
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i)
        if (l.Allow("203.0.113.9")) ++allowed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 1000);
}

}  // namespace
}  // namespace authz
