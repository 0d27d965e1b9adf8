// UTF-8 decoding with the conventions used throughout: each byte that is not part of a
// valid sequence (overlong forms, surrogates and values above U+10FFFF included) decodes
// as U+FFFD with a width of one byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t value;
  std::size_t size;  // bytes consumed, at least 1
  bool valid;        // false when the byte at the position starts no valid sequence
};

// Decodes the rune starting at s[i]; i must be < s.size().
Rune Decode(std::string_view s, std::size_t i);

// Appends the UTF-8 encoding of r (r must be a valid scalar value).
void Append(std::string& out, char32_t r);

// True when every byte of s is part of a valid sequence.
bool Valid(std::string_view s);

// The number of runes in s, counting each invalid byte as one.
std::size_t RuneCount(std::string_view s);

// Unicode White_Space: ASCII tab to carriage return and space, NEL, no-break spaces, the
// ogham mark, the en to hair spaces, the line and paragraph separators, the ideographic space.
bool IsSpace(char32_t r);
// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace base::utf8
