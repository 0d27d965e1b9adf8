// NATS subject rules: what a single token may hold and when a complete subject is valid.
#pragma once

#include <string_view>

#include "base/error.h"

namespace subjectpattern {

inline constexpr std::size_t kMaxSubjectBytes = 255;
inline constexpr std::size_t kMaxTokens = 16;

// A token is valid when it is not empty and holds no NUL, '*', '.', '>' and no Unicode
// white space (the White_Space property). Bytes that are not valid UTF-8 are allowed.
bool ValidToken(std::string_view token);

// Checks a complete subject; success when it is valid, else the first problem found.
// "*" is accepted as any token and ">" as the last one.
base::Error ValidateSubject(std::string_view subject);

}  // namespace subjectpattern
