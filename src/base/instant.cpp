/*
 * Converts between an Instant's three fields (Unix seconds, nanoseconds and display offset) and
 * RFC 3339 text, using day-count arithmetic on a calendar whose years start in March. FromUnix is
 * the normalizing constructor that the clock, time-point, arithmetic and parsing paths all end in,
 * so nanos always land in 0..999999999. Formatting adds the offset to the seconds only for
 * rendering, splits the result into days and seconds of day, and turns days into a civil date with
 * CivilFromDays. Parse runs the reverse path through DaysFromCivil and subtracts the written
 * offset. Add and Sub widen to 128 bits and saturate at the int64 limits.
 */
#include "base/instant.h"

#include <ctime>
#include <limits>

#include "base/format.h"

namespace base {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian civil date (H. Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the previous year, so a leap day falls at the
  // end of the shifted year; for example, 2024-02-29 is treated as part of shifted year 2023.
  y -= m <= 2;
  // Floor division into 400-year eras: for negative years, subtracting 399 makes the truncating
  // division round down, so y = -1 gives era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the shifted year, 0..365, with March as month 0; (153*mp+2)/5 gives the cumulative days
  // of the 31/30-day month pattern. March 1 gives 0, and January 1 (mp 10) gives 1532/5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  // Day of era, 0..146096: 365 per year, plus one leap day every fourth year, minus the century
  // years that are not leap.
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 Gregorian years (400*365 + 97 leap days); subtracting
  // 719468 moves the origin so that 1970-01-01 returns 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil: writes the year, a month in 1..12 and a day in 1..31 for a day count
// since 1970-01-01, using the same March-based era arithmetic.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Year of era, 0..399. The corrections remove leap days so that the last day of a 4-, 100- or
  // 400-year cycle does not spill into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Shifted month 0..11 (March = 0), found by inverting the (153*mp+2)/5 month table.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // January and February (mp 10 and 11) belong to the next calendar year, which the following line
  // applies.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// m must be in 1..12 to index the table; Parse checks the month before it calls this.
unsigned DaysIn(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// The layout named in parse errors; each element that fail() reports is a piece of it.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// The message carries the full text, the unread remainder and the layout piece expected at that
// point.
Error ParseError(std::string_view text, std::string_view rest, std::string_view elem) {
  return Errorf("parsing time %q as %q: cannot parse %q as %q", text, kLayout, rest, elem);
}

// Appends v as exactly two decimal digits, so v must be below 100; 7 gives "07".
void Put2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

Instant Instant::Now() { return FromTimePoint(std::chrono::system_clock::now()); }

// Carries whole seconds out of nanos so that nanos ends in 0..999999999. (10, -1) gives 9 s and
// 999999999 ns; (10, 1500000000) gives 11 s and 500000000 ns.
Instant Instant::FromUnix(std::int64_t seconds, std::int32_t nanos, std::int32_t offset_seconds) {
  Instant t;
  seconds += nanos / 1000000000;
  nanos %= 1000000000;
  // Division truncates toward zero, so a negative remainder borrows one second.
  if (nanos < 0) {
    nanos += 1000000000;
    seconds -= 1;
  }
  t.seconds_ = seconds;
  t.nanos_ = nanos;
  t.offset_ = offset_seconds;
  return t;
}

// Splits the nanoseconds since the epoch into floored seconds and a non-negative remainder; -1 ns
// becomes -1 s plus 999999999 ns.
Instant Instant::FromTimePoint(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  std::int64_t s = ns / 1000000000;
  std::int64_t n = ns % 1000000000;
  if (n < 0) {
    n += 1000000000;
    s -= 1;
  }
  return FromUnix(s, static_cast<std::int32_t>(n));
}

// Only rendering changes: comparisons ignore offset_, so the result compares equal to this
// instant.
Instant Instant::WithOffset(std::int32_t offset_seconds) const {
  Instant t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Instant Instant::Local() const {
  const auto secs = static_cast<std::time_t>(seconds_);
  std::tm tm{};
  // If localtime_r reports failure, the instant comes back with offset zero; tm_gmtoff is seconds
  // east of UTC.
  if (localtime_r(&secs, &tm) == nullptr) return UTC();
  return WithOffset(static_cast<std::int32_t>(tm.tm_gmtoff));
}

Instant Instant::Add(std::chrono::nanoseconds d) const {
  // 128-bit arithmetic, saturating at the limits of the seconds field.
  constexpr __int128 kNs = 1000000000;
  // Any int64 seconds value times 1e9, plus both nanosecond terms, fits in 128 bits, so the sum
  // cannot overflow before the range check below.
  __int128 total = static_cast<__int128>(seconds_) * kNs + nanos_ + d.count();
  __int128 secs = total / kNs, rem = total % kNs;
  if (rem < 0) {
    rem += kNs;
    secs -= 1;
  }
  constexpr __int128 kMin = std::numeric_limits<std::int64_t>::min(), kMax = std::numeric_limits<std::int64_t>::max();
  // Out of range, the result is pinned to the last or first representable nanosecond, and the
  // offset is kept.
  if (secs > kMax) return FromUnix(static_cast<std::int64_t>(kMax), 999999999, offset_);
  if (secs < kMin) return FromUnix(static_cast<std::int64_t>(kMin), 0, offset_);
  return FromUnix(static_cast<std::int64_t>(secs), static_cast<std::int32_t>(rem), offset_);
}

std::chrono::nanoseconds Instant::Sub(const Instant& other) const {
  // Instants far apart can differ by more than int64 nanoseconds (about 292 years), so the
  // difference is taken in 128 bits and then clamped.
  const __int128 diff = (static_cast<__int128>(seconds_) - other.seconds_) * 1000000000 +
                        (static_cast<__int128>(nanos_) - other.nanos_);
  if (diff > std::numeric_limits<std::int64_t>::max()) return std::chrono::nanoseconds::max();
  if (diff < std::numeric_limits<std::int64_t>::min()) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(diff));
}

std::chrono::system_clock::time_point Instant::TimePoint() const {
  // duration_cast truncates toward zero when the clock's tick is coarser than a nanosecond.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(seconds_) +
                                                                      std::chrono::nanoseconds(nanos_)));
}

// Format trims trailing fraction zeros, FormatSeconds drops the fraction, and FormatSortable
// converts to UTC and always writes nine digits, so lexical order matches time order.
std::string Instant::Format() const { return FormatImpl(true, false); }
std::string Instant::FormatSeconds() const { return FormatImpl(false, false); }
std::string Instant::FormatSortable() const { return UTC().FormatImpl(true, true); }

// fraction chooses whether nanoseconds are written at all; fixed forces all nine digits, even for
// zero.
std::string Instant::FormatImpl(bool fraction, bool fixed) const {
  // Wall-clock seconds at the stored offset, split with floor semantics: a local value of -1 gives
  // day -1 and rem 86399, which renders as 1969-12-31T23:59:59.
  const std::int64_t local = seconds_ + offset_;
  std::int64_t days = local / 86400;
  std::int64_t rem = local % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  std::string out;
  out.reserve(36);
  // Negative years get a leading minus and their absolute value; every year is padded to at least
  // four digits, so 5 becomes 0005.
  if (y < 0) {
    out.push_back('-');
    y = -y;
  }
  const std::string ys = std::to_string(y);
  if (ys.size() < 4) out.append(4 - ys.size(), '0');
  out += ys;
  out.push_back('-');
  Put2(out, m);
  out.push_back('-');
  Put2(out, d);
  out.push_back('T');
  Put2(out, static_cast<unsigned>(rem / 3600));
  out.push_back(':');
  Put2(out, static_cast<unsigned>(rem / 60 % 60));
  out.push_back(':');
  Put2(out, static_cast<unsigned>(rem % 60));
  // Without fixed, a zero fraction is omitted entirely.
  if (fraction && (nanos_ != 0 || fixed)) {
    char digits[10];
    std::int32_t n = nanos_;
    // Fills nine digits from the right, so 500000000 gives "500000000"; the trim below then leaves
    // "5".
    for (int k = 8; k >= 0; --k) {
      digits[k] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (!fixed && len > 0 && digits[len - 1] == '0') --len;
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(len));
  }
  if (offset_ == 0) {
    out.push_back('Z');
  } else {
    std::int32_t off = offset_;
    out.push_back(off < 0 ? '-' : '+');
    if (off < 0) off = -off;
    off /= 60;
    Put2(out, static_cast<unsigned>(off / 60));
    out.push_back(':');
    Put2(out, static_cast<unsigned>(off % 60));
  }
  return out;
}

// Reads the fixed layout field by field and reports the first element that fails. Values are
// range-checked only after the whole text is consumed, so syntax errors take priority over range
// errors.
Result<Instant> Instant::Parse(std::string_view text) {
  std::size_t pos = 0;
  // Reads exactly n digits and advances pos only on success, so fail() reports the remainder from
  // the start of the field.
  auto digits = [&](std::size_t n, int& value) {
    if (pos + n > text.size()) return false;
    value = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = text[pos + k];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos += n;
    return true;
  };
  auto literal = [&](char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  };
  auto fail = [&](std::string_view elem) { return Fail(ParseError(text, text.substr(pos), elem)); };

  int year, month, day, hour, minute, second;
  if (!digits(4, year)) return fail("2006");
  if (!literal('-')) return fail("-");
  if (!digits(2, month)) return fail("01");
  if (!literal('-')) return fail("-");
  if (!digits(2, day)) return fail("02");
  if (!literal('T')) return fail("T");
  if (!digits(2, hour)) return fail("15");
  if (!literal(':')) return fail(":");
  if (!digits(2, minute)) return fail("04");
  if (!literal(':')) return fail(":");
  if (!digits(2, second)) return fail("05");
  std::int32_t nanos = 0;
  // Digits after the separator are weighted from 100000000 down. After the ninth digit scale
  // reaches 0, so further digits are consumed but add nothing: .1234567891 keeps 123456789.
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    const std::size_t start = ++pos;
    std::int32_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A separator with no digits is reported at the zone position.
    if (pos == start) return fail("Z07:00");
  }
  std::int32_t offset = 0;
  if (literal('Z')) {
    offset = 0;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool neg = text[pos] == '-';
    ++pos;
    int oh, om;
    if (!digits(2, oh) || !literal(':') || !digits(2, om)) return fail("Z07:00");
    // Offsets must be well formed and within range; +24:00 fails here.
    if (oh > 23 || om > 59) return Fail(Errorf("parsing time %q: time zone offset out of range", text));
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return fail("Z07:00");
  }
  if (pos != text.size()) return Fail(Errorf("parsing time %q: extra text: %q", text, text.substr(pos)));
  if (month < 1 || month > 12) return Fail(Errorf("parsing time %q: month out of range", text));
  // The leap rule depends on the year, so 2023-02-29 fails while 2024-02-29 passes.
  if (day < 1 || static_cast<unsigned>(day) > DaysIn(year, static_cast<unsigned>(month)))
    return Fail(Errorf("parsing time %q: day out of range", text));
  if (hour > 23) return Fail(Errorf("parsing time %q: hour out of range", text));
  if (minute > 59) return Fail(Errorf("parsing time %q: minute out of range", text));
  if (second > 59) return Fail(Errorf("parsing time %q: second out of range", text));
  // Wall-clock seconds of the written fields, minus the offset, give Unix seconds: 12:00:00+02:00
  // is stored as 10:00:00Z, with 7200 kept for rendering.
  const std::int64_t local = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                             hour * 3600 + minute * 60 + second;
  return FromUnix(local - offset, nanos, offset);
}

}  // namespace base
