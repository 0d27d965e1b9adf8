// Parse: nlohmann's parser driven through a SAX handler of our own, so that the nesting limit
// holds while the message is read and numbers get the representation callers expect. Text
// nlohmann refuses only for an escaped lone surrogate, invalid UTF-8 inside a string or a
// number beyond double range is repaired in one pass and parsed once more; well-formed
// messages never pay for that pass.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/json_parse.h"
#include "base/utf8.h"

namespace base::json {

const Error ErrSyntax = Error::New("json: invalid JSON text");
const Error ErrTooLarge = Error::New("json: message larger than 8388608 bytes");
const Error ErrTooDeep = Error::New("json: nested deeper than 128 levels");

namespace {

using Json = nlohmann::json;

bool Digit(char c) { return c >= '0' && c <= '9'; }

// The end of the JSON number starting at t[i], or npos when none starts there.
std::size_t NumberEnd(std::string_view t, std::size_t i) {
  constexpr auto kNone = std::string_view::npos;
  auto digits = [&](std::size_t p) {
    while (p < t.size() && Digit(t[p])) ++p;
    return p;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i >= t.size() || !Digit(t[i])) return kNone;
  i = t[i] == '0' ? i + 1 : digits(i);
  if (i < t.size() && t[i] == '.') {
    if (i + 1 >= t.size() || !Digit(t[i + 1])) return kNone;
    i = digits(i + 1);
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= t.size() || !Digit(t[i])) return kNone;
    i = digits(i);
  }
  return i;
}

// A JSON number token as sign, significant digits (no leading or trailing zeros) and the
// power of ten they are scaled by: value = digits * 10^exp10.
struct Decimal {
  bool negative = false;
  std::string digits;  // empty for zero
  std::int64_t exp10 = 0;
};

Decimal Decompose(std::string_view tok) {
  Decimal d;
  std::size_t i = 0;
  if (tok[0] == '-') {
    d.negative = true;
    ++i;
  }
  for (; i < tok.size() && Digit(tok[i]); ++i) d.digits.push_back(tok[i]);
  std::int64_t fraction = 0;
  if (i < tok.size() && tok[i] == '.') {
    for (++i; i < tok.size() && Digit(tok[i]); ++i, ++fraction) d.digits.push_back(tok[i]);
  }
  std::int64_t exp = 0;
  if (i < tok.size() && (tok[i] == 'e' || tok[i] == 'E')) {
    ++i;
    bool neg = false;
    if (tok[i] == '+' || tok[i] == '-') neg = tok[i++] == '-';
    // Saturates far beyond any exponent that could still matter.
    for (; i < tok.size(); ++i) exp = std::min<std::int64_t>(exp * 10 + (tok[i] - '0'), 1'000'000'000'000);
    if (neg) exp = -exp;
  }
  const std::size_t first = d.digits.find_first_not_of('0');
  if (first == std::string::npos) {
    d.digits.clear();
    return d;
  }
  const std::size_t last = d.digits.find_last_not_of('0');
  const auto trailing = static_cast<std::int64_t>(d.digits.size() - 1 - last);
  d.digits = d.digits.substr(first, last + 1 - first);
  d.exp10 = exp - fraction + trailing;
  return d;
}

// The integer value of a number whose fraction is zero, when it fits 64 bits.
std::optional<Json> IntegralValue(std::string_view tok) {
  const Decimal d = Decompose(tok);
  if (d.digits.empty()) return d.negative ? Json(Json::number_integer_t{0}) : Json(Json::number_unsigned_t{0});
  if (d.exp10 < 0 || static_cast<std::int64_t>(d.digits.size()) + d.exp10 > 20) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : d.digits) v = v * 10 + static_cast<unsigned>(c - '0');
  for (std::int64_t k = 0; k < d.exp10; ++k) v *= 10;
  constexpr auto kMaxU = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kMinNeg = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1;
  if (!d.negative) {
    if (v > kMaxU) return std::nullopt;
    return Json(static_cast<Json::number_unsigned_t>(v));
  }
  if (v > kMinNeg) return std::nullopt;
  return Json(static_cast<Json::number_integer_t>(-static_cast<__int128>(v)));
}

// True when the number token is too large in magnitude for a double (it would read as
// infinity); numbers too small for one read as zero and are fine.
bool Overflows(std::string_view tok) {
  double v;
  const auto res = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  if (res.ec != std::errc::result_out_of_range) return false;
  const Decimal d = Decompose(tok);
  return !d.digits.empty() && static_cast<std::int64_t>(d.digits.size()) + d.exp10 > 0;
}

// Builds the document like nlohmann's own DOM parser, but refuses to open a container
// beyond the depth limit (stopping the parser at once) and keeps integral numbers as integers.
class Builder {
 public:
  Builder(Json& root, int max_depth) : root_(root), max_depth_(max_depth) {}

  bool too_deep = false;

  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(Json::number_integer_t v) { return Put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return Put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    if (std::optional<Json> i = IntegralValue(text)) return Put(std::move(*i));
    return Put(v);
  }
  bool string(Json::string_t& s) { return Put(std::move(s)); }
  bool binary(Json::binary_t&) { return false; }  // JSON text has no binary values

  bool start_object(std::size_t) { return Open(Json::value_t::object); }
  bool key(Json::string_t& k) {
    member_ = &(*open_.back())[std::move(k)];
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return Open(Json::value_t::array); }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

 private:
  // Places a value where the parser is: the root, the next array element or the member
  // whose key came last. Containers stay put while open: nothing is added beside them.
  Json* Place(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *member_ = std::move(v);
    return member_;
  }
  bool Put(Json v) {
    Place(std::move(v));
    return true;
  }
  bool Open(Json::value_t type) {
    if (static_cast<int>(open_.size()) >= max_depth_) {
      too_deep = true;
      return false;
    }
    open_.push_back(Place(Json(type)));
    return true;
  }

  Json& root_;
  const int max_depth_;
  std::vector<Json*> open_;
  Json* member_ = nullptr;
};

enum class Outcome { Ok, TooDeep, Refused };

Outcome Attempt(std::string_view text, int max_depth, Json& out) {
  Builder b(out, max_depth);
  const bool ok = Json::sax_parse(text.data(), text.data() + text.size(), &b, Json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (ok) return Outcome::Ok;
  return b.too_deep ? Outcome::TooDeep : Outcome::Refused;
}

bool HexDigits(std::string_view t, std::size_t i) {
  if (i + 4 > t.size()) return false;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = t[k];
    if (!Digit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F')) return false;
  }
  return true;
}

unsigned Hex4(std::string_view t, std::size_t i) {
  unsigned v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = t[k];
    v = v * 16 + static_cast<unsigned>(Digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// The escape \uXXXX at t[i] and its value, if t holds one there.
std::optional<unsigned> UEscape(std::string_view t, std::size_t i) {
  if (i + 1 < t.size() && t[i] == '\\' && t[i + 1] == 'u' && HexDigits(t, i + 2)) return Hex4(t, i + 2);
  return std::nullopt;
}

struct Repaired {
  std::string text;
  bool changed = false;
  bool number_overflow = false;
};

// The text with what the parser refuses but this system reads anyway rewritten: an escaped
// lone surrogate becomes \ufffd, a byte of invalid UTF-8 inside a string becomes U+FFFD, and
// a number out of double range becomes null. Anything else is copied, so a text that was
// broken otherwise stays broken.
Repaired Repair(std::string_view t) {
  Repaired r;
  std::string& out = r.text;
  out.reserve(t.size() + 16);
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '-' || Digit(c)) {
      const std::size_t end = NumberEnd(t, i);
      if (end == std::string_view::npos) {
        out.push_back(c);
        ++i;
        continue;
      }
      const std::string_view tok = t.substr(i, end - i);
      if (Overflows(tok)) {
        out += "null";
        r.changed = r.number_overflow = true;
      } else {
        out += tok;
      }
      i = end;
      continue;
    }
    if (c != '"') {
      out.push_back(c);
      ++i;
      continue;
    }
    out.push_back('"');
    ++i;
    while (i < t.size()) {
      const auto b = static_cast<unsigned char>(t[i]);
      if (b == '"') {
        out.push_back('"');
        ++i;
        break;
      }
      if (b == '\\') {
        const std::optional<unsigned> u = UEscape(t, i);
        if (!u) {
          out.append(t.substr(i, 2));
          i += 2;
          continue;
        }
        if (*u >= 0xD800 && *u < 0xDC00) {
          const std::optional<unsigned> lo = UEscape(t, i + 6);
          if (lo && *lo >= 0xDC00 && *lo < 0xE000) {
            out.append(t.substr(i, 12));
            i += 12;
            continue;
          }
        }
        if (*u >= 0xD800 && *u < 0xE000) {
          out += "\\ufffd";
          r.changed = true;
        } else {
          out.append(t.substr(i, 6));
        }
        i += 6;
        continue;
      }
      if (b < 0x80) {
        out.push_back(static_cast<char>(b));
        ++i;
        continue;
      }
      const utf8::Rune rune = utf8::Decode(t, i);
      if (rune.valid) {
        out.append(t.substr(i, rune.size));
      } else {
        utf8::Append(out, utf8::kRuneError);
        r.changed = true;
      }
      i += rune.size;
    }
  }
  return r;
}

}  // namespace

Result<Parsed> Parse(std::string_view text, const ParseOptions& opts) {
  if (text.size() > opts.max_bytes) {
    if (opts.max_bytes == kMaxMessageBytes) return Fail(ErrTooLarge);
    return Fail(Error::Kinded(Sprintf("json: message larger than %d bytes", opts.max_bytes), ErrTooLarge));
  }
  auto too_deep = [&] {
    if (opts.max_depth == kMaxDepth) return Fail(ErrTooDeep);
    return Fail(Error::Kinded(Sprintf("json: nested deeper than %d levels", opts.max_depth), ErrTooDeep));
  };
  // The parser takes a NUL byte for the end of its input and would accept whatever follows.
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return Fail(ErrSyntax);
  try {
    Parsed p;
    switch (Attempt(text, opts.max_depth, p.value)) {
      case Outcome::Ok:
        return p;
      case Outcome::TooDeep:
        return too_deep();
      case Outcome::Refused:
        break;
    }
    Repaired r = Repair(text);
    if (!r.changed) return Fail(ErrSyntax);
    p.value = Json();
    switch (Attempt(r.text, opts.max_depth, p.value)) {
      case Outcome::Ok:
        p.number_overflow = r.number_overflow;
        return p;
      case Outcome::TooDeep:
        return too_deep();
      case Outcome::Refused:
        return Fail(ErrSyntax);
    }
  } catch (const std::exception& e) {
    return Fail(Errorf("json: %s", e.what()));
  }
  return Fail(ErrSyntax);
}

}  // namespace base::json
