#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/utf8.h"

namespace base {
namespace {

// Runes Go's strconv.IsPrint rejects besides the control characters: format characters,
// separators other than the ASCII space, private use areas and non-characters.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD || r == 0x1680 || r == 0x180E || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates and private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0000) return false;  // tags, variation selectors supplement, private use
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

void AppendPadded(std::string& out, std::string_view s, int width, bool left, bool zero) {
  const auto n = static_cast<int>(utf8::RuneCount(s));
  if (width <= n) {
    out.append(s);
    return;
  }
  const std::size_t pad = static_cast<std::size_t>(width - n);
  if (left) {
    out.append(s);
    out.append(pad, ' ');
  } else if (zero && !s.empty() && (s[0] == '-' || s[0] == '+')) {
    out.push_back(s[0]);
    out.append(pad, '0');
    out.append(s.substr(1));
  } else {
    out.append(pad, zero ? '0' : ' ');
    out.append(s);
  }
}

std::string Plain(const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::Kind::Int:
      return std::to_string(a.i);
    case FmtArg::Kind::Uint:
      return std::to_string(a.u);
    case FmtArg::Kind::Float:
      return FormatFloat(a.f);
    case FmtArg::Kind::Bool:
      return a.b ? "true" : "false";
    case FmtArg::Kind::Str:
      return std::string(a.s);
    case FmtArg::Kind::Err:
      return a.err->ok() ? "<nil>" : a.err->text();
    case FmtArg::Kind::List: {
      std::string out = "[";
      for (std::size_t k = 0; k < a.list->size(); ++k) {
        if (k > 0) out.push_back(' ');
        out.append((*a.list)[k]);
      }
      out.push_back(']');
      return out;
    }
  }
  return {};
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Rune r = utf8::Decode(s, i);
    if (!r.valid) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      i += 1;
      continue;
    }
    const char32_t c = r.value;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintable(c)) {
          out.append(s.substr(i, r.size));
        } else if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else if (c < 0x10000) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
        } else {
          out += "\\U";
          for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
        }
    }
    i += r.size;
  }
  out.push_back('"');
  return out;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // sci is "[-]d[.ddd]e[+-]xx": take the digits and the decimal exponent apart.
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exp) + 1);
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exp) + 1);
  }
  return out;
}

std::string FormatArgs(std::string_view format, std::span<const FmtArg> args, Error* wrapped) {
  std::string out;
  out.reserve(format.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (++i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool left = false, zero = false;
    for (; i < format.size() && (format[i] == '-' || format[i] == '0'); ++i) {
      if (format[i] == '-') left = true;
      else zero = true;
    }
    int width = 0;
    for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) width = width * 10 + (format[i] - '0');
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    std::string piece;
    switch (verb) {
      case 'q':
        piece = Quote(a.kind == FmtArg::Kind::Str ? std::string(a.s) : Plain(a));
        break;
      case 'x':
        if (a.kind == FmtArg::Kind::Int || a.kind == FmtArg::Kind::Uint) {
          std::uint64_t u = a.kind == FmtArg::Kind::Int ? static_cast<std::uint64_t>(a.i < 0 ? -a.i : a.i) : a.u;
          char buf[24];
          auto res = std::to_chars(buf, buf + sizeof buf, u, 16);
          piece = (a.kind == FmtArg::Kind::Int && a.i < 0 ? "-" : "") + std::string(buf, res.ptr);
        } else {
          for (unsigned char b : Plain(a)) {
            piece.push_back(kHex[b >> 4]);
            piece.push_back(kHex[b & 0xF]);
          }
        }
        break;
      case 'w':
        if (wrapped != nullptr && a.kind == FmtArg::Kind::Err && wrapped->ok()) *wrapped = *a.err;
        piece = Plain(a);
        break;
      case 'd':
      case 's':
      case 'v':
      case 'g':
        piece = Plain(a);
        break;
      default:
        piece = std::string("%!") + verb + "(" + Plain(a) + ")";
    }
    AppendPadded(out, piece, width, left, zero && !left);
  }
  if (next < args.size()) {
    out += "%!(EXTRA";
    for (; next < args.size(); ++next) out += " " + Plain(args[next]);
    out += ")";
  }
  return out;
}

std::string ErrnoText(int e) {
  std::string t = std::strerror(e);
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

}  // namespace base
