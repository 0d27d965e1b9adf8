// JSON output and the few text-level JSON tools the system needs. Output is written by one
// small writer so that records keep their field order, maps come out with sorted keys,
// invalid UTF-8 becomes U+FFFD, and the HTML-safe escapes are used where asked for.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::json {

enum class Escape {
  Plain,  // only what JSON requires
  Html,   // also <, >, &, U+2028 and U+2029 as \u003c, \u003e, \u0026, \u2028, \u2029
};

// Appends s as a JSON string literal.
void AppendString(std::string& out, std::string_view s, Escape escape);

// Go's encoding/json rendering of a float: shortest digits, exponent form only below 1e-6
// and from 1e21 on. Non-finite values have no JSON form; they are written as null.
std::string FormatNumber(double v);

// A compact JSON writer. Separators are inserted automatically.
class Writer {
 public:
  explicit Writer(Escape escape = Escape::Plain) : escape_(escape) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(std::int64_t v);
  Writer& Uint(std::uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // A JSON text known to be valid (see Valid): written compacted, with this writer's escaping.
  Writer& Raw(std::string_view json_text);
  // A parsed value; object keys come out in sorted order.
  Writer& Value(const nlohmann::json& v);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  Escape escape_;
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

// True when text is exactly one JSON value (surrounding white space allowed).
bool Valid(std::string_view text);

// Appends the valid JSON text with insignificant white space removed, strings re-escaped
// with the given escaping, invalid UTF-8 replaced and an escaped lone surrogate ("\ud800"
// not followed by a low one, or a low one alone) written as \ufffd.
void AppendCompact(std::string& out, std::string_view json_text, Escape escape);

// Re-indents a compact JSON text the way Go's json.MarshalIndent does: one member or
// element per line, indent repeated per level, "key": value, empty containers kept as {} and [].
std::string Indent(std::string_view compact, std::string_view indent = "  ");

// A single-pass reader of JSON text, for decoding records: walk an object's members, read
// strings, skip or capture any other value. Syntax errors make it fail (ok() turns false) and
// every later call return false; invalid UTF-8 inside strings reads as U+FFFD.
//
//   Reader r(text);
//   if (!r.BeginObject()) ...;
//   std::string key;
//   while (r.NextKey(key)) { if (key == "name") r.String(name); else r.Skip(); }
//   if (!r.End()) ...;   // the object was well formed and nothing follows it
class Reader {
 public:
  explicit Reader(std::string_view text) : t_(text) {}

  bool ok() const { return ok_; }
  // The next value is an object: enters it.
  bool BeginObject();
  // The next member's key; false (with ok() still true) after the object's last member.
  bool NextKey(std::string& key);
  // The next value, which must be a string.
  bool String(std::string& out);
  // True (and consumed) when the next value is null.
  bool Null();
  // Skips the next value, returning its text.
  std::string_view Skip();
  // The whole text was read, white space aside.
  bool End();

 private:
  bool Fail() { return ok_ = false; }
  void Space();
  std::string_view t_;
  std::size_t p_ = 0;
  bool ok_ = true;
  std::vector<char> first_;  // per open object: no member read yet
};

// Decodes a raw JSON string literal (with escapes) to text.
Result<std::string> DecodeString(std::string_view raw);

}  // namespace base::json
