#include "base/duration.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Duration, Grammar) {
  struct Case {
    const char* in;
    std::chrono::nanoseconds want;
  } ok[] = {{"0", 0ns},          {"-0", 0ns},        {"+0", 0ns},          {"30s", 30s},
            {"1h30m", 90min},    {"1.5h", 90min},    {"-2m", -2min},       {"300ms", 300ms},
            {"10us", 10us},      {"10µs", 10us},     {"7ns", 7ns},         {".5s", 500ms},
            {"1.s", 1s},         {"2h45m0.5s", 2h + 45min + 500ms}};
  for (const auto& c : ok) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().text();
    EXPECT_EQ(*d, c.want) << c.in;
  }
  struct Bad {
    const char* in;
    const char* want;
  } bad[] = {
      {"", R"(time: invalid duration "")"},
      {"30", R"(time: missing unit in duration "30")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-", R"(time: invalid duration "-")"},
      {"99999999999h", R"(time: invalid duration "99999999999h")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
  };
  for (const auto& c : bad) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().text(), c.want);
  }
}

}  // namespace
}  // namespace base
