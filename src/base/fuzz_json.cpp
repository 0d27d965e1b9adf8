// libFuzzer target for the JSON decoder and writers (built with -DVELL_FUZZ=ON and clang; see
// README.md). Whatever Parse accepts must come back as the same value after each way of writing
// it out: the writer (plain and HTML-safe escaping), the compacting of the original text, and
// the indented form. Invalid UTF-8 and escaped lone surrogates are read as U+FFFD, so the
// writers' replacements must read back as the same value too. The other tools only must not
// crash on anything.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_parse.h"

namespace {

using namespace base::json;

void Check(bool ok) {
  if (!ok) std::abort();
}

// text, when read again, is exactly the value.
void ReadsBackAs(std::string_view text, const nlohmann::json& value) {
  Check(Valid(text));
  auto again = Parse(text);
  Check(again.has_value());
  Check(!again->number_overflow);
  Check(again->value == value);
}

// Walks an object's members the way record decoders do. A string member must read as the
// same text through the Reader, DecodeString and Parse.
void WalkObject(std::string_view text) {
  Reader r(text);
  if (!r.BeginObject()) return;
  std::string key;
  while (r.NextKey(key)) {
    if (r.Null()) continue;
    const std::string_view member = r.Skip();
    if (!r.ok() || member.empty() || member.front() != '"') continue;
    std::string s;
    Reader one(member);
    Check(one.String(s) && one.End());
    auto decoded = DecodeString(member);
    Check(decoded.has_value() && *decoded == s);
    auto parsed = Parse(member);
    Check(parsed.has_value() && parsed->value == s);
  }
  (void)r.End();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  WalkObject(text);
  (void)DecodeString(text);
  const bool valid = Valid(text);

  auto parsed = Parse(text);
  if (!parsed) return 0;
  // Parse is stricter than Valid (depth, size), never looser.
  Check(valid);
  const nlohmann::json& value = parsed->value;

  for (const Escape escape : {Escape::Plain, Escape::Html}) {
    Writer w(escape);
    w.Value(value);
    const std::string& written = w.str();
    ReadsBackAs(written, value);
    ReadsBackAs(Indent(written), value);

    // Compacting the original keeps its numbers and member order, so it reads back as the
    // same value (duplicate keys resolve the same way both times), unless a number beyond
    // double range, which Parse read as null, is still in it.
    if (parsed->number_overflow) continue;
    std::string compact;
    AppendCompact(compact, text, escape);
    ReadsBackAs(compact, value);
  }
  return 0;
}
