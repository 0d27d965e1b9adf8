#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/utf8.h"
#include "config/config.h"

namespace config {

const base::Error ErrLineTooLong = base::Error::New("config: line too long");

namespace {


std::string_view trimQuotes(std::string_view s) {
  const auto first = s.find_first_not_of("\"'");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of("\"'") - first + 1);
}

// Takes one line (without its ending) into values; a format error stops the parse.
base::Error parseLine(std::string_view raw, int number, Values& values) {
  const std::string_view line = base::utf8::TrimSpace(raw);
  if (line.empty() || line.front() == '#') return {};
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return base::Errorf("config line %d: missing '=': %q", number, line);
  const std::string_view key = base::utf8::TrimSpace(line.substr(0, eq));
  if (key.empty()) return base::Errorf("config line %d: empty key", number);
  values.insert_or_assign(std::string(key), std::string(trimQuotes(base::utf8::TrimSpace(line.substr(eq + 1)))));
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
