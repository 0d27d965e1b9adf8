// The decoder for outside input. Every surface decodes what callers send with Parse: one
// message of at most max_bytes, nested at most max_depth levels (checked while parsing, so
// memory stays proportional to the message), with an escaped lone surrogate read as U+FFFD and
// invalid UTF-8 inside a string replaced, a number with a zero fraction (1.0, 1e3) that fits
// 64 bits held as an integer, and a raw NUL byte or trailing text a syntax error like any
// other stray byte. Parse never throws.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/error.h"

namespace base::json {

inline constexpr std::size_t kMaxMessageBytes = 8 << 20;
inline constexpr int kMaxDepth = 128;

extern const Error ErrSyntax;    // "json: invalid JSON text"
extern const Error ErrTooLarge;  // "json: message larger than 8388608 bytes"
extern const Error ErrTooDeep;   // "json: nested deeper than 128 levels"

// Other limits than the defaults are named in the error's text, which still answers
// Is(err, ErrTooLarge) or Is(err, ErrTooDeep).
struct ParseOptions {
  std::size_t max_bytes = kMaxMessageBytes;
  int max_depth = kMaxDepth;
};

struct Parsed {
  nlohmann::json value;
  // A number too large for any numeric type (1e400) was read as null: the text is JSON, but
  // the caller should refuse the message as invalid parameters (it can still read its id).
  bool number_overflow = false;
};

Result<Parsed> Parse(std::string_view text, const ParseOptions& opts = {});

}  // namespace base::json
