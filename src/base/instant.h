// Instants: a point in time with nanosecond resolution plus the zone offset it was written
// with. They compare as points in time, never as text; the offset only affects rendering.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class Instant {
 public:
  // The zero instant: 0001-01-01T00:00:00Z.
  Instant() = default;

  static Instant Now();  // the wall clock, in UTC
  static Instant FromUnix(std::int64_t seconds, std::int32_t nanos = 0, std::int32_t offset_seconds = 0);
  static Instant FromTimePoint(std::chrono::system_clock::time_point tp);

  // Any RFC 3339 instant, with or without a fraction (nanosecond resolution; further digits
  // are truncated); the offset written in the text is kept.
  static Result<Instant> Parse(std::string_view text);

  bool IsZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }
  std::int64_t Unix() const { return seconds_; }
  std::int32_t Nanos() const { return nanos_; }
  std::int32_t OffsetSeconds() const { return offset_; }

  Instant UTC() const { return WithOffset(0); }
  Instant Local() const;  // the same instant in the process's local offset
  Instant WithOffset(std::int32_t offset_seconds) const;
  Instant Add(std::chrono::nanoseconds d) const;
  // this - other, saturating at the limits of the duration type.
  std::chrono::nanoseconds Sub(const Instant& other) const;
  std::chrono::system_clock::time_point TimePoint() const;

  // RFC 3339 with up to nine fraction digits, trailing zeros removed, no fraction when it is
  // zero; "Z" for offset zero, else "+hh:mm"/"-hh:mm".
  std::string Format() const;
  // RFC 3339 with whole seconds (the fraction is truncated).
  std::string FormatSeconds() const;
  // RFC 3339 in UTC with exactly nine fraction digits: texts of this form sort in time order.
  std::string FormatSortable() const;

  friend bool operator==(const Instant& a, const Instant& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend std::strong_ordering operator<=>(const Instant& a, const Instant& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  static constexpr std::int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  std::string FormatImpl(bool fraction, bool fixed) const;

  std::int64_t seconds_ = kZeroSeconds;  // Unix seconds
  std::int32_t nanos_ = 0;               // 0..999999999
  std::int32_t offset_ = 0;              // zone offset east of UTC, seconds
};

}  // namespace base
