/*
 * Handles JSON as text without building a tree. A Writer places commas from a per-container flag
 * stack, string escaping has an optional HTML-safe form, and floats use Go-style formatting. There
 * is also a recursive validator, compaction and re-indentation of existing text, and a
 * forward-only Reader over a string_view. ScanString, ScanNumber and ScanValue are the shared
 * syntax checkers that Valid, AppendCompact, Indent, Reader and DecodeString use to find where a
 * literal or value ends. AppendString escapes raw text, while AppendCompact re-escapes literals
 * that are already escaped; both replace invalid UTF-8 with U+FFFD.
 */
#include "base/json.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/utf8.h"

namespace base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes a JSON string may hold as they stand: printable ASCII other than '"' and '\\'.
constexpr auto kPlainTable = [] {
  // Only 0x20..0x7F can be true: control bytes, bytes from 0x80, and the quote and backslash stay
  // false. This one table serves as the fast-path test in AppendString, ScanString and
  // Reader::String.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}();
inline bool Plain(unsigned char c) { return kPlainTable[c]; }

void AppendU(std::string& out, unsigned v) {
  out += "\\u";
  out.push_back(kHex[(v >> 12) & 0xF]);
  out.push_back(kHex[(v >> 8) & 0xF]);
  out.push_back(kHex[(v >> 4) & 0xF]);
  out.push_back(kHex[v & 0xF]);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void SkipSpace(std::string_view t, std::size_t& p) {
  while (p < t.size() && IsSpace(t[p])) ++p;
}

bool ScanString(std::string_view t, std::size_t& p) {
  if (p >= t.size() || t[p] != '"') return false;
  ++p;
  while (p < t.size()) {
    const auto c = static_cast<unsigned char>(t[p]);
    if (Plain(c) || c >= 0x80) {
      ++p;
      continue;
    }
    if (c == '"') {
      ++p;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      if (++p >= t.size()) return false;
      const char e = t[p];
      if (e == 'u') {
        // p is on the 'u'; after the four hex digits are checked, skips the 'u' and those digits.
        for (int k = 1; k <= 4; ++k)
          if (p + k >= t.size() || !std::isxdigit(static_cast<unsigned char>(t[p + k]))) return false;
        p += 5;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
        return false;
    }
    // For a short escape, this also steps past the escaped character.
    ++p;
  }
  return false;
}

// JSON number grammar: an optional minus, then a single 0 or digits without a leading zero, then
// an optional fraction and exponent, each needing at least one digit. "01" stops after the 0, so
// Valid then fails on the leftover 1.
bool ScanNumber(std::string_view t, std::size_t& p) {
  auto digit = [&](std::size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
  if (p < t.size() && t[p] == '-') ++p;
  if (!digit(p)) return false;
  if (t[p] == '0') {
    ++p;
  } else {
    while (digit(p)) ++p;
  }
  if (p < t.size() && t[p] == '.') {
    ++p;
    if (!digit(p)) return false;
    while (digit(p)) ++p;
  }
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    ++p;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
    if (!digit(p)) return false;
    while (digit(p)) ++p;
  }
  return true;
}

bool ScanValue(std::string_view t, std::size_t& p, int depth);

bool ScanLiteral(std::string_view t, std::size_t& p, std::string_view word) {
  if (t.substr(p, word.size()) != word) return false;
  p += word.size();
  return true;
}

// Recursive descent over one value. depth grows per nesting level and the scan fails beyond 10000,
// which bounds recursion. Any other leading byte goes to ScanNumber, which rejects non-numbers.
bool ScanValue(std::string_view t, std::size_t& p, int depth) {
  if (depth > 10000) return false;
  SkipSpace(t, p);
  if (p >= t.size()) return false;
  switch (t[p]) {
    case '"':
      return ScanString(t, p);
    case '{': {
      ++p;
      SkipSpace(t, p);
      if (p < t.size() && t[p] == '}') {
        ++p;
        return true;
      }
      while (true) {
        SkipSpace(t, p);
        if (!ScanString(t, p)) return false;
        SkipSpace(t, p);
        if (p >= t.size() || t[p] != ':') return false;
        ++p;
        if (!ScanValue(t, p, depth + 1)) return false;
        SkipSpace(t, p);
        if (p >= t.size()) return false;
        if (t[p] == '}') {
          ++p;
          return true;
        }
        // After a member only ',' or '}' may follow; a trailing comma fails because ScanString
        // then meets '}'.
        if (t[p] != ',') return false;
        ++p;
      }
    }
    case '[': {
      ++p;
      SkipSpace(t, p);
      if (p < t.size() && t[p] == ']') {
        ++p;
        return true;
      }
      while (true) {
        if (!ScanValue(t, p, depth + 1)) return false;
        SkipSpace(t, p);
        if (p >= t.size()) return false;
        if (t[p] == ']') {
          ++p;
          return true;
        }
        if (t[p] != ',') return false;
        ++p;
      }
    }
    case 't':
      return ScanLiteral(t, p, "true");
    case 'f':
      return ScanLiteral(t, p, "false");
    case 'n':
      return ScanLiteral(t, p, "null");
    default:
      return ScanNumber(t, p);
  }
}

// Four bits per character. Callers pass digits ScanString has already checked, so anything that is
// neither decimal nor lowercase is taken as 'A'..'F'.
unsigned Hex4(std::string_view s) {
  unsigned v = 0;
  for (char c : s) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
    else v |= static_cast<unsigned>(c - 'A' + 10);
  }
  return v;
}

}  // namespace

void AppendString(std::string& out, std::string_view s, Escape escape) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run that needs no escaping in one piece.
    std::size_t run = i;
    while (run < s.size()) {
      const auto c = static_cast<unsigned char>(s[run]);
      if (!Plain(c) || (escape == Escape::Html && (c == '<' || c == '>' || c == '&'))) break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      // The run reached the end of s; nothing is left to escape.
      if (i >= s.size()) break;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20 || (escape == Escape::Html && (b == '<' || b == '>' || b == '&'))) {
            AppendU(out, b);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    const utf8::Rune r = utf8::Decode(s, i);
    if (!r.valid) {
      out += "\\ufffd";
    } else if (escape == Escape::Html && (r.value == 0x2028 || r.value == 0x2029)) {
      AppendU(out, r.value);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out.push_back('"');
}

// Picks the notation by magnitude and lets to_chars give the shortest round-tripping digits. 1e21
// prints as 1e+21, 1.5e-7 as 1.5e-07 (shortened next to 1.5e-7), and zero stays fixed as 0.
std::string FormatNumber(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  const double a = std::fabs(v);
  const bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v, exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp_form) {
    // Go writes e-07 as e-7.
    const auto e = s.find('e');
    // e+1 is the exponent sign and e+2 its first digit; a leading zero there is dropped only when
    // a digit exists at that position.
    if (e != std::string::npos && e + 3 < s.size() + 1 && s[e + 2] == '0') s.erase(e + 2, 1);
  }
  return s;
}

// Runs before every key and value. Right after a key nothing is written, since the colon already
// separates; otherwise a comma precedes every item except the first in the innermost container. At
// top level the stack is empty and nothing is written.
void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  Separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

// Must pair with BeginObject; it pops the flag that BeginObject pushed.
Writer& Writer::EndObject() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

// after_key_ makes the value that follows skip its comma.
Writer& Writer::Key(std::string_view key) {
  Separate();
  AppendString(out_, key, escape_);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  Separate();
  AppendString(out_, s, escape_);
  return *this;
}

Writer& Writer::Int(std::int64_t v) {
  Separate();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Uint(std::uint64_t v) {
  Separate();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Double(double v) {
  Separate();
  out_ += FormatNumber(v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  Separate();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view json_text) {
  Separate();
  AppendCompact(out_, json_text, escape_);
  return *this;
}

// Walks the value recursively; with nlohmann::json's default map-based objects, items() yields
// keys in sorted order. Types without a case here, such as discarded or binary values, are written
// as null.
Writer& Writer::Value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::object:
      BeginObject();
      for (const auto& [k, item] : v.items()) {
        Key(k);
        Value(item);
      }
      return EndObject();
    case T::array:
      BeginArray();
      for (const auto& item : v) Value(item);
      return EndArray();
    case T::string:
      return String(v.get_ref<const std::string&>());
    case T::boolean:
      return Bool(v.get<bool>());
    case T::number_integer:
      return Int(v.get<std::int64_t>());
    case T::number_unsigned:
      return Uint(v.get<std::uint64_t>());
    case T::number_float:
      return Double(v.get<double>());
    default:
      return Null();
  }
}

// Surrounding white space is allowed, but anything else after the value fails.
bool Valid(std::string_view text) {
  std::size_t p = 0;
  if (!ScanValue(text, p, 0)) return false;
  SkipSpace(text, p);
  return p == text.size();
}

void AppendCompact(std::string& out, std::string_view t, Escape escape) {
  out.reserve(out.size() + t.size());
  std::size_t p = 0;
  while (p < t.size()) {
    const char c = t[p];
    if (IsSpace(c)) {
      ++p;
      continue;
    }
    if (c != '"') {
      std::size_t run = p + 1;
      while (run < t.size() && t[run] != '"' && !IsSpace(t[run])) ++run;
      out.append(t.data() + p, run - p);
      p = run;
      continue;
    }
    const std::size_t start = p;
    if (!ScanString(t, p)) {  // not valid JSON: copy the rest as it stands
      out.append(t.substr(start));
      return;
    }
    // Keep the literal's escapes; re-check the raw bytes for what this writer escapes.
    out.push_back('"');
    // p is one past the closing quote, so i stays inside the content and stops before the quote.
    for (std::size_t i = start + 1; i + 1 < p;) {
      std::size_t run = i;
      while (run + 1 < p) {
        const auto b = static_cast<unsigned char>(t[run]);
        if (b == '\\' || b >= 0x80 || (escape == Escape::Html && (b == '<' || b == '>' || b == '&'))) break;
        ++run;
      }
      if (run > i) {
        out.append(t.data() + i, run - i);
        i = run;
        continue;
      }
      const auto b = static_cast<unsigned char>(t[i]);
      if (b == '\\') {
        if (t[i + 1] != 'u') {
          out.append(t.substr(i, 2));
          i += 2;
          continue;
        }
        // A surrogate escape stands only as half of a pair; alone, readers downstream refuse
        // it, so it is kept as the replacement character.
        const unsigned u = Hex4(t.substr(i + 2, 4));
        if (u >= 0xD800 && u < 0xDC00 && i + 12 < p && t[i + 6] == '\\' && t[i + 7] == 'u') {
          const unsigned lo = Hex4(t.substr(i + 8, 4));
          if (lo >= 0xDC00 && lo < 0xE000) {
            out.append(t.substr(i, 12));
            i += 12;
            continue;
          }
        }
        if (u >= 0xD800 && u < 0xE000) out += "\\ufffd";
        else out.append(t.substr(i, 6));
        i += 6;
      } else if (b < 0x80) {
        AppendU(out, b);
        ++i;
      } else {
        const utf8::Rune r = utf8::Decode(t, i);
        if (!r.valid) out += "\\ufffd";
        else if (escape == Escape::Html && (r.value == 0x2028 || r.value == 0x2029)) AppendU(out, r.value);
        else out.append(t.substr(i, r.size));
        i += r.size;
      }
    }
    out.push_back('"');
  }
}

// Keeps string literals intact and breaks lines lazily: after '{' or '[', need_indent defers the
// newline to the next token, so a container closed at once stays {} or []. A ',' starts a new line
// at the current depth; a closing bracket starts one a level shallower. {"a":[1,2]} gives the key
// two spaces in and the numbers four in.
std::string Indent(std::string_view t, std::string_view indent) {
  std::string out;
  out.reserve(t.size() * 2);
  int depth = 0;
  bool need_indent = false;  // an element starts on a new line before the next token
  auto newline = [&] {
    out.push_back('\n');
    for (int k = 0; k < depth; ++k) out.append(indent);
  };
  for (std::size_t p = 0; p < t.size();) {
    const char c = t[p];
    if (IsSpace(c)) {
      ++p;
      continue;
    }
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      newline();
    }
    if (c == '"') {
      const std::size_t start = p;
      // On an unterminated literal the rest of the text is copied as it stands.
      if (!ScanString(t, p)) p = t.size();
      out.append(t.substr(start, p - start));
      continue;
    }
    ++p;
    switch (c) {
      case '{':
      case '[':
        out.push_back(c);
        need_indent = true;
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty container stays on one line
        } else {
          --depth;
          newline();
        }
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void Reader::Space() { SkipSpace(t_, p_); }

// Pushes 1, meaning no member of this object has been read yet.
bool Reader::BeginObject() {
  if (!ok_) return false;
  Space();
  if (p_ >= t_.size() || t_[p_] != '{') return Fail();
  ++p_;
  first_.push_back(1);
  return true;
}

// At '}' it pops the object's flag and returns false while ok() stays true. Before every member
// after the first it requires a comma. The flag is cleared before the key is read.
bool Reader::NextKey(std::string& key) {
  if (!ok_ || first_.empty()) return Fail();
  Space();
  if (p_ < t_.size() && t_[p_] == '}') {
    ++p_;
    first_.pop_back();
    return false;
  }
  if (!first_.back()) {
    if (p_ >= t_.size() || t_[p_] != ',') return Fail();
    ++p_;
    Space();
  }
  first_.back() = 0;
  if (!String(key)) return false;
  Space();
  if (p_ >= t_.size() || t_[p_] != ':') return Fail();
  ++p_;
  return true;
}

// A literal that is all plain bytes up to its closing quote is copied directly; escapes or bytes
// from 0x80 take the full scan and DecodeString path.
bool Reader::String(std::string& out) {
  if (!ok_) return false;
  Space();
  const std::size_t start = p_;
  if (p_ >= t_.size() || t_[p_] != '"') return Fail();
  // Fast path: plain ASCII without escapes is copied as it stands.
  std::size_t q = p_ + 1;
  while (q < t_.size() && Plain(static_cast<unsigned char>(t_[q]))) ++q;
  if (q < t_.size() && t_[q] == '"') {
    out.assign(t_.data() + p_ + 1, q - p_ - 1);
    p_ = q + 1;
    return true;
  }
  if (!ScanString(t_, p_)) return Fail();
  auto decoded = DecodeString(t_.substr(start, p_ - start));
  if (!decoded) return Fail();
  out = std::move(*decoded);
  return true;
}

bool Reader::Null() {
  if (!ok_) return false;
  Space();
  // A non-null value gives false with nothing consumed and ok() unchanged, so the caller can read
  // it another way.
  if (t_.substr(p_, 4) != "null") return false;
  p_ += 4;
  return true;
}

// The returned view points into the reader's text and lives only as long as that text.
std::string_view Reader::Skip() {
  if (!ok_) return {};
  Space();
  const std::size_t start = p_;
  if (!ScanValue(t_, p_, 0)) {
    Fail();
    return {};
  }
  return t_.substr(start, p_ - start);
}

// Fails if an object is still open or anything but white space follows.
bool Reader::End() {
  if (!ok_ || !first_.empty()) return Fail();
  Space();
  return p_ == t_.size() || Fail();
}

// Requires the input to be exactly one literal, then decodes between the quotes. Unescaped bytes
// are read as UTF-8, with invalid sequences replaced by kRuneError. Short escapes map to control
// characters, and any other escaped character ('"', '\\', '/') stands for itself. Unpaired
// surrogate halves become kRuneError.
Result<std::string> DecodeString(std::string_view raw) {
  std::size_t p = 0;
  if (!ScanString(raw, p) || p != raw.size()) return Fail(Errorf("json: not a JSON string"));
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 1; i + 1 < raw.size();) {
    const char c = raw[i];
    if (c != '\\') {
      const utf8::Rune r = utf8::Decode(raw, i);
      if (r.valid) out.append(raw.substr(i, r.size));
      else utf8::Append(out, utf8::kRuneError);
      i += r.size;
      continue;
    }
    const char e = raw[i + 1];
    i += 2;
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        char32_t r = Hex4(raw.substr(i, 4));
        i += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          // The low half needs six characters before the closing quote at raw.size() - 1.
          if (i + 6 <= raw.size() - 1 && raw[i] == '\\' && raw[i + 1] == 'u') {
            const char32_t lo = Hex4(raw.substr(i + 2, 4));
            if (lo >= 0xDC00 && lo < 0xE000) {
              // With 0xD83D and 0xDE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            } else {
              r = utf8::kRuneError;
            }
          } else {
            r = utf8::kRuneError;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = utf8::kRuneError;
        }
        utf8::Append(out, r);
        break;
      }
      default: out.push_back(e);
    }
  }
  return out;
}

}  // namespace base::json
