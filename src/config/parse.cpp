#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/utf8.h"
#include "config/config.h"

namespace config {

const base::Error ErrLineTooLong = base::Error::New("config: line too long");

namespace {

// Unicode white space, the set operators' editors may leave around a value (a no-break
// space pasted from a document included).
bool isSpace(char32_t r) {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto r = base::utf8::Decode(s, begin);
    if (!r.valid || !isSpace(r.value)) break;
    begin += r.size;
  }
  std::size_t end = begin;  // one past the last rune that is not white space
  for (std::size_t i = begin; i < s.size();) {
    const auto r = base::utf8::Decode(s, i);
    i += r.size;
    if (!r.valid || !isSpace(r.value)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string_view trimQuotes(std::string_view s) {
  const auto first = s.find_first_not_of("\"'");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of("\"'") - first + 1);
}

// Takes one line (without its ending) into values; a format error stops the parse.
base::Error parseLine(std::string_view raw, int number, Values& values) {
  const std::string_view line = trimSpace(raw);
  if (line.empty() || line.front() == '#') return {};
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return base::Errorf("config line %d: missing '=': %q", number, line);
  const std::string_view key = trimSpace(line.substr(0, eq));
  if (key.empty()) return base::Errorf("config line %d: empty key", number);
  values.insert_or_assign(std::string(key), std::string(trimQuotes(trimSpace(line.substr(eq + 1)))));
  return {};
}

base::Error tooLong(int number) {
  return base::Error::Kinded(base::Sprintf("config line %d: longer than %d bytes", number, kMaxLineBytes),
                             ErrLineTooLong);
}

}  // namespace

Parsed Parse(const ReadFunc& read) {
  Parsed out;
  std::string line;  // the current line so far, possibly ending in the "\r" of a "\r\n"
  int number = 1;
  char buf[16384];
  // Ends the current line: drops a "\r" before its end and applies the length limit.
  const auto finish = [&]() -> base::Error {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxLineBytes) return tooLong(number);
    if (auto err = parseLine(line, number, out.values)) {
      out.values.clear();
      return err;
    }
    line.clear();
    ++number;
    return {};
  };
  for (;;) {
    const auto n = read(std::span<char>(buf, sizeof buf));
    if (!n) {
      out.err = n.error();
      return out;
    }
    if (*n == 0) break;
    std::string_view chunk(buf, *n);
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      line.append(chunk.substr(0, nl));
      // One byte of slack for the "\r" of a "\r\n" split across reads.
      if (line.size() > kMaxLineBytes + 1) {
        out.err = tooLong(number);
        return out;
      }
      if (nl == std::string_view::npos) break;
      if ((out.err = finish())) return out;
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!line.empty()) out.err = finish();
  return out;
}

Parsed Parse(std::string_view text) {
  return Parse([&text](std::span<char> buf) -> base::Result<std::size_t> {
    const std::size_t n = std::min(buf.size(), text.size());
    std::memcpy(buf.data(), text.data(), n);
    text.remove_prefix(n);
    return n;
  });
}

}  // namespace config
