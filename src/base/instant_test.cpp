/*
 * Checks Instant through its public methods: round trips from Parse to Format, the malformed and
 * out-of-range texts Parse must refuse, ordering by time rather than by text, and arithmetic, the
 * zero value, saturation at the int64 limits and conversion through the system clock.
 */
#include "base/instant.h"

#include <gtest/gtest.h>

#include <limits>

namespace base {
namespace {

TEST(Instant, ParseAndFormatRoundTrip) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00.5Z"},
      {"2024-05-01T10:00:00.500000000Z", "2024-05-01T10:00:00.5Z"},
      {"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.123456789Z", "2024-05-01T10:00:00.123456789Z"},
      {"2024-05-01T10:00:00.1234567891Z", "2024-05-01T10:00:00.123456789Z"},  // truncated
      {"2024-05-01T12:00:00+02:00", "2024-05-01T12:00:00+02:00"},
      {"2024-05-01T12:00:00-05:30", "2024-05-01T12:00:00-05:30"},
      {"2024-05-01T12:00:00+00:00", "2024-05-01T12:00:00Z"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"1969-12-31T23:59:59.9Z", "1969-12-31T23:59:59.9Z"},
  };
  // Format normalizes rather than echoing the input: trailing fraction zeros, a zero fraction and
  // +00:00 come back in their short forms, and digits past the ninth are dropped.
  for (const auto& c : cases) {
    auto t = Instant::Parse(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().text();
    EXPECT_EQ(t->Format(), c.want);
  }
}

// Each text breaks one rule: a missing part, a wrong separator, a field out of range, an empty
// fraction, an offset without a colon or out of range, a one-digit month or trailing text. Every
// error must carry the common message prefix.
TEST(Instant, ParseRejects) {
  for (std::string bad : {"", "2024-05-01", "2024-05-01 10:00:00Z", "2024-05-01T10:00:00", "2024-13-01T10:00:00Z",
                          "2023-02-29T10:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T10:60:00Z",
                          "2024-05-01T10:00:60Z", "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00+0200",
                          "2024-05-01T10:00:00Zjunk", "2024-5-01T10:00:00Z", "2024-05-01T10:00:00+24:00"}) {
    auto t = Instant::Parse(bad);
    EXPECT_FALSE(t) << bad;
    if (!t) {
      EXPECT_NE(t.error().text().find("parsing time"), std::string::npos);
    }
  }
}

TEST(Instant, ComparesAsInstantsNotText) {
  auto whole = *Instant::Parse("2024-05-01T10:00:00Z");
  auto half = *Instant::Parse("2024-05-01T10:00:00.5Z");
  EXPECT_LT(whole, half);  // as text, "...00Z" sorts after "...00.5Z"
  auto offset = *Instant::Parse("2024-05-01T12:00:00+02:00");
  auto utc = *Instant::Parse("2024-05-01T11:00:00Z");
  // 12:00+02:00 is 10:00 UTC, so it is earlier than 11:00Z although its digits are larger.
  EXPECT_LT(offset, utc);
  // Equality ignores the offset: the same moment written in two zones compares equal.
  EXPECT_EQ(offset, *Instant::Parse("2024-05-01T10:00:00Z"));
  EXPECT_EQ(offset.UTC().Format(), "2024-05-01T10:00:00Z");
}

TEST(Instant, ZeroAndArithmetic) {
  Instant zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Format(), "0001-01-01T00:00:00Z");
  // 1714557600 is 2024-05-01T10:00:00Z, as the next expectation shows; adding one nanosecond
  // carries into the next second.
  auto t = Instant::FromUnix(1714557600, 999999999);
  EXPECT_EQ(t.Format(), "2024-05-01T10:00:00.999999999Z");
  EXPECT_EQ(t.Add(std::chrono::nanoseconds(1)).Format(), "2024-05-01T10:00:01Z");
  EXPECT_EQ(t.Add(std::chrono::seconds(-1)).FormatSeconds(), "2024-05-01T09:59:59Z");
  EXPECT_EQ(t.Add(std::chrono::seconds(5)).Sub(t), std::chrono::seconds(5));
  EXPECT_EQ(t.WithOffset(3600).Format(), "2024-05-01T11:00:00.999999999+01:00");
  EXPECT_EQ(Instant::Parse("2024-05-01T12:00:00+02:00")->FormatSortable(), "2024-05-01T10:00:00.000000000Z");
  EXPECT_EQ(Instant::Parse("2024-05-01T10:00:00.5Z")->FormatSortable(), "2024-05-01T10:00:00.500000000Z");
  // Extreme values saturate instead of overflowing.
  const Instant min = Instant::FromUnix(std::numeric_limits<std::int64_t>::min());
  const Instant max = Instant::FromUnix(std::numeric_limits<std::int64_t>::max());
  // The spread between the int64 second limits far exceeds int64 nanoseconds, so Sub clamps in
  // both directions.
  EXPECT_EQ(max.Sub(min), std::chrono::nanoseconds::max());
  EXPECT_EQ(min.Sub(max), std::chrono::nanoseconds::min());
  // Add pins the seconds at the limit instead of wrapping.
  EXPECT_EQ(max.Add(std::chrono::hours(1)).Unix(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(min.Add(-std::chrono::hours(1)).Unix(), std::numeric_limits<std::int64_t>::min());
  auto now = Instant::Now();
  // Now always carries offset zero, and converting through the clock's time point and back gives
  // an equal instant.
  EXPECT_EQ(now.OffsetSeconds(), 0);
  EXPECT_EQ(Instant::FromTimePoint(now.TimePoint()), now);
}

}  // namespace
}  // namespace base
