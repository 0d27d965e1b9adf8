#include "lib/subjectpattern/subject.h"

#include "base/format.h"
#include "base/utf8.h"
#include "lib/subjectpattern/internal.h"

namespace subjectpattern {

bool ValidToken(std::string_view token) {
  if (token.empty()) return false;
  for (std::size_t i = 0; i < token.size();) {
    const auto r = base::utf8::Decode(token, i);
    i += r.size;
    if (!r.valid) continue;  // stray bytes are allowed
    switch (r.value) {
      case U'\0': case U'*': case U'.': case U'>':
        return false;
      default:
        if (internal::IsSpace(r.value)) return false;
    }
  }
  return true;
}

base::Error ValidateSubject(std::string_view subject) {
  if (subject.empty()) return base::Error::New("empty subject");
  if (subject.size() > kMaxSubjectBytes) {
    return base::Errorf("subject too long: %d bytes (max %d)", subject.size(), kMaxSubjectBytes);
  }
  if (subject[0] == '$') return base::Error::New("subject starts with '$' (reserved for NATS system use)");

  std::size_t count = 1;
  for (char c : subject) count += c == '.';
  if (count > kMaxTokens) return base::Errorf("too many tokens: %d (max %d)", count, kMaxTokens);

  std::size_t start = 0;
  for (std::size_t n = 0; n < count; ++n) {
    const std::size_t dot = subject.find('.', start);
    const std::string_view token = subject.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    start = dot + 1;
    if (token.empty()) return base::Error::New("empty token (leading, trailing, or consecutive '.')");
    if (token == "*") continue;
    if (token == ">") {
      if (n + 1 == count) continue;
      return base::Error::New("'>' wildcard must be the last token");
    }
    if (!ValidToken(token)) return base::Errorf("token %q contains whitespace or a reserved character", token);
  }
  return {};
}

}  // namespace subjectpattern
