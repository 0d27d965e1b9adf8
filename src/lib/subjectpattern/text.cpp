#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <limits>
#include <string>
#include <wctype.h>

#include "base/utf8.h"
#include "lib/subjectpattern/compile.h"
#include "lib/subjectpattern/internal.h"

namespace subjectpattern {
namespace internal {


namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsDigit(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f');
}

// Case-insensitive equality with a lower-case word.
bool EqualFold(std::string_view s, std::string_view word) {
  if (s.size() != word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (Lower(s[i]) != word[i]) return false;
  }
  return true;
}

// Underscores may only stand between digits, or between a base prefix and a digit.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && Lower(s[1]) == 'x') {
    i = 2;
    saw = '0';
    hex = true;
  }
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i], hex)) {
      saw = '0';
    } else if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

locale_t CLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

Number ParseNumber(std::string_view s) {
  const Number syntax{Number::Syntax, 0};
  if (s.empty()) return syntax;

  // The words first: a sign is allowed before the infinities only.
  {
    std::string_view rest = s;
    double sign = 1;
    if (rest[0] == '+' || rest[0] == '-') {
      sign = rest[0] == '-' ? -1 : 1;
      rest.remove_prefix(1);
    }
    if (EqualFold(rest, "inf") || EqualFold(rest, "infinity")) {
      return {Number::Ok, sign * std::numeric_limits<double>::infinity()};
    }
    if (rest.size() == s.size() && EqualFold(rest, "nan")) {
      return {Number::Ok, std::numeric_limits<double>::quiet_NaN()};
    }
  }

  // Syntax check; the text handed to strtod is the same without underscores.
  std::string clean;
  clean.reserve(s.size());
  std::size_t i = 0;
  if (s[i] == '+' || s[i] == '-') clean.push_back(s[i++]);
  bool hex = false;
  if (i + 1 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    clean += "0x";
    i += 2;
  }
  bool underscores = false, dot = false, digits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.' && !dot) {
      dot = true;
      clean.push_back(c);
    } else if (IsDigit(c, hex)) {
      digits = true;
      clean.push_back(c);
    } else {
      break;
    }
  }
  if (!digits) return syntax;
  const char exp_char = hex ? 'p' : 'e';
  if (i < s.size() && Lower(s[i]) == exp_char) {
    clean.push_back(exp_char);
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return syntax;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
      } else {
        clean.push_back(s[i]);
      }
    }
  } else if (hex) {
    return syntax;  // a hexadecimal mantissa needs its exponent
  }
  if (i != s.size()) return syntax;
  if (underscores && !UnderscoresOK(s)) return syntax;

  const double v = strtod_l(clean.c_str(), nullptr, CLocale());
  if (std::isinf(v)) return {Number::Range, v};
  return {Number::Ok, v};
}

}  // namespace internal

std::string DomainKey(std::string_view name) {
  // Unicode simple case mapping comes from the C library's built-in UTF-8 locale; without
  // it only ASCII letters are lowered.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto r = base::utf8::Decode(name, i);
    if (!r.valid) {
      out.append(name.substr(i, r.size));
    } else if (r.value < 0x80) {
      out.push_back(internal::Lower(static_cast<char>(r.value)));
    } else {
      char32_t lower = r.value;
      if (utf8 != nullptr) lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r.value), utf8));
      base::utf8::Append(out, lower);
    }
    i += r.size;
  }
  return out;
}

}  // namespace subjectpattern
