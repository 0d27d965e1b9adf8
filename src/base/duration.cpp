#include "base/duration.h"

#include <cstdint>
#include <limits>

#include "base/format.h"

namespace base {

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const auto invalid = [&] { return Fail(Errorf("time: invalid duration %q", text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t total = 0;
  while (!s.empty()) {
    // The number: whole part, then an optional fraction.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (whole > (kMax - static_cast<std::uint64_t>(s[i] - '0')) / 10) overflow = true;
      else whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
    }
    const bool had_whole = i > 0;
    double frac = 0, scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        had_frac = true;
        scale /= 10;
        frac += (s[i] - '0') * scale;
      }
    }
    if (!had_whole && !had_frac) return invalid();
    if (overflow) return invalid();
    std::size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    const std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Fail(Errorf("time: missing unit in duration %q", text));
    std::uint64_t per;
    if (unit == "ns") per = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") per = 1000;
    else if (unit == "ms") per = 1000000;
    else if (unit == "s") per = 1000000000;
    else if (unit == "m") per = 60ull * 1000000000;
    else if (unit == "h") per = 3600ull * 1000000000;
    else return Fail(Errorf("time: unknown unit %q in duration %q", unit, text));
    if (whole > kMax / per) return invalid();
    std::uint64_t v = whole * per + static_cast<std::uint64_t>(frac * static_cast<double>(per));
    if (v > kMax || total > kMax - v) return invalid();
    total += v;
    s.remove_prefix(u);
  }
  const auto n = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(neg ? -n : n);
}

}  // namespace base
