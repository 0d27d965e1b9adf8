// Text helpers shared by the library's sources; not part of its interface.
#pragma once

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace subjectpattern::internal {

// The Unicode White_Space property, and s without it at both ends.
using base::utf8::IsSpace;
using base::utf8::TrimSpace;

struct Number {
  enum Kind { Ok, Syntax, Range } kind;
  double value;
};

// Reads a 64-bit float written the way Go's strconv.ParseFloat accepts it: decimal or
// hexadecimal (with a 'p' exponent) digits, '_' between digits, an optional sign, and the
// words "inf", "infinity" (signed or not) and "nan" in any letter case. A value beyond the
// range of a double is Range; one too small to represent reads as zero or subnormal.
Number ParseNumber(std::string_view s);

}  // namespace subjectpattern::internal
