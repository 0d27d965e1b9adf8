/*
 * Exercises Schema::Compile and Schema::Validate with table-driven cases. The compile helper
 * compiles schema text and records any compile error; the violation helper turns a Validate result
 * into its text, or into an empty string on success, so a whole row is one string comparison. The
 * tests pin the exact violation wording and pointer prefixes, how zero-fraction numbers count as
 * integers, that "format" is never asserted, boolean and empty schemas, local "$ref" resolution,
 * and which error kind each bad schema produces.
 */
#include "jsonschema/jsonschema.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace jsonschema {
namespace {

using Json = nlohmann::json;

// The compile error text goes into the expectation message, so a schema that fails to compile
// shows why in the test log.
Schema compile(const char* text) {
  auto s = Schema::Compile(Json::parse(text));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
  return *s;
}

// The text of the first violation; empty when the document passes.
std::string violation(const Schema& s, const Json& doc) {
  // A base::Error tests true only when there is a violation, so an empty string stands for a
  // passing document.
  const base::Error err = s.Validate(doc);
  return err ? err.text() : "";
}

TEST(Validate, ReportsFirstViolationWithItsPointer) {
  const Schema s = compile(R"({
    "type": "object",
    "properties": {
      "n": {"type": "integer", "minimum": 1},
      "tags": {"type": "array", "items": {"type": "string"}},
      "kind": {"type": "string", "enum": ["a", "b"]}
    },
    "required": ["n"],
    "additionalProperties": false
  })");
  // An empty want means the row must pass. The rows cover a top-level property pointer ("/n"), an
  // array index inside a property ("/tags/1"), and failures of the document itself, which carry no
  // pointer prefix.
  struct Case {
    const char* doc;
    std::string want;
  } cases[] = {
      {R"({"n": 1, "tags": ["x"], "kind": "a"})", ""},
      {R"({"n": "1"})", "/n: Value type not permitted by 'type' constraint."},
      {R"({"n": 0})", "/n: Expected number greater than or equal to 1.000000"},
      {R"({"n": 1, "tags": ["x", 2]})", "/tags/1: Value type not permitted by 'type' constraint."},
      {R"({"n": 1, "kind": "c"})", "/kind: Failed to match against any enum values."},
      {R"({})", "Missing required property 'n'."},
      {R"([])", "Value type not permitted by 'type' constraint."},
  };
  // The document text is streamed on failure, so the failing row can be told apart from the
  // others.
  for (const Case& c : cases) EXPECT_EQ(violation(s, Json::parse(c.doc)), c.want) << c.doc;
  // An unknown property is named by the validator's message, not by a pointer.
  EXPECT_TRUE(violation(s, Json::parse(R"({"n": 1, "x": true})")).starts_with("Object contains a property"));
}

// 1.0 and 1e3 are integers whatever form they were held in; 1.5 is not.
TEST(Validate, ZeroFractionNumbersAreIntegers) {
  // "k" has no "type", so its row checks only that enum equality treats 3 and 3.0 as the same
  // number.
  const Schema s = compile(R"({"type": "object", "properties": {
      "n": {"type": "integer", "minimum": 1},
      "list": {"type": "array", "items": {"type": "integer"}},
      "k": {"enum": [3]}}})");
  EXPECT_EQ(violation(s, Json{{"n", 1.0}}), "");
  EXPECT_EQ(violation(s, Json{{"n", 1e3}}), "");
  // -0.0 has a zero fraction, so it passes "integer" and fails only at the minimum, because 0 < 1.
  EXPECT_EQ(violation(s, Json{{"n", -0.0}}), "/n: Expected number greater than or equal to 1.000000");
  EXPECT_EQ(violation(s, Json{{"n", 1.5}}), "/n: Value type not permitted by 'type' constraint.");
  EXPECT_EQ(violation(s, Json{{"n", 0.0}}), "/n: Expected number greater than or equal to 1.000000");
  EXPECT_EQ(violation(s, Json{{"list", {1, 2.0, 3e0}}}), "");
  EXPECT_EQ(violation(s, Json{{"list", {1, 2.5}}}), "/list/1: Value type not permitted by 'type' constraint.");
  EXPECT_EQ(violation(s, Json{{"k", 3.0}}), "");
  // Beyond the signed 64-bit range: still integers, still above the minimum.
  EXPECT_EQ(violation(s, Json{{"n", 9223372036854775808.0}}), "");
  EXPECT_EQ(violation(s, Json{{"n", 1e300}}), "");
  // The unsigned maximum is held as an unsigned integer, not a float, and must pass both the type
  // check and the minimum.
  EXPECT_EQ(violation(s, Json{{"n", std::uint64_t{18446744073709551615u}}}), "");
  EXPECT_EQ(violation(s, Json{{"n", -1e300}}), "/n: Expected number greater than or equal to 1.000000");
  // Integral floats in the schema itself compare like integers too.
  EXPECT_EQ(violation(compile(R"({"enum": [2.0]})"), Json(2)), "");
}

// "format" is an annotation: it never makes a value fail. A property that is merely called
// "format" is still checked.
TEST(Validate, FormatIsNotAsserted) {
  const Schema s = compile(R"({"type": "object", "properties": {
      "at": {"type": "string", "format": "date-time"},
      "list": {"type": "array", "items": {"type": "string", "format": "date"}},
      "format": {"type": "string"}}})");
  EXPECT_EQ(violation(s, Json{{"at", "yesterday"}, {"list", {"soon"}}}), "");
  EXPECT_EQ(violation(s, Json{{"at", 5}}), "/at: Value type not permitted by 'type' constraint.");
  EXPECT_EQ(violation(s, Json{{"format", 5}}), "/format: Value type not permitted by 'type' constraint.");
}

// true accepts any document, false rejects even an empty object, and {} accepts null. A closed
// object schema with no "properties" accepts only objects that have no keys.
TEST(Validate, BooleanSchemasAndEmptySchema) {
  EXPECT_EQ(violation(compile("true"), Json::parse(R"({"a": [1]})")), "");
  EXPECT_NE(violation(compile("false"), Json::object()), "");
  EXPECT_EQ(violation(compile("{}"), Json(nullptr)), "");
  const Schema closed = compile(R"({"type": "object", "additionalProperties": false})");
  EXPECT_EQ(violation(closed, Json::object()), "");
  EXPECT_NE(violation(closed, Json{{"a", 1}}), "");
}

TEST(Validate, LocalReferencesResolve) {
  const Schema s = compile(R"({"$defs": {"pos": {"type": "integer", "minimum": 0}},
                               "type": "object", "properties": {"n": {"$ref": "#/$defs/pos"}}})");
  EXPECT_EQ(violation(s, Json{{"n", 2}}), "");
  EXPECT_EQ(violation(s, Json{{"n", -1}}), "/n: Expected number greater than or equal to 0.000000");
}

// Each row must fail, must match its listed kind through Is, and must carry non-empty text. The
// rows cover non-schema documents, keywords with wrongly typed values, an unknown type name, and
// references to a missing local place or to another document.
TEST(Compile, RefusesWhatIsNoSchema) {
  struct Case {
    const char* doc;
    const base::Error* kind;
  } cases[] = {
      {R"("object")", &ErrInvalidSchema},
      {R"(5)", &ErrInvalidSchema},
      {R"({"type": 5})", &ErrInvalidSchema},
      {R"({"type": "thing"})", &ErrInvalidSchema},
      {R"({"properties": {"a": 1}})", &ErrInvalidSchema},
      {R"({"required": "a"})", &ErrInvalidSchema},
      {R"({"properties": {"a": {"$ref": "#/$defs/missing"}}})", &ErrUnresolvedRef},
      {R"({"$ref": "https://example.com/other.json"})", &ErrUnresolvedRef},
  };
  for (const Case& c : cases) {
    auto s = Schema::Compile(Json::parse(c.doc));
    ASSERT_FALSE(s.has_value()) << c.doc;
    EXPECT_TRUE(Is(s.error(), *c.kind)) << c.doc << ": " << s.error().text();
    EXPECT_FALSE(s.error().text().empty());
  }
  // Pins the exact wording for a root-level local "$ref" that points at nothing.
  auto s = Schema::Compile(Json::parse(R"({"$ref": "#/$defs/missing"})"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "reference \"#/$defs/missing\" cannot be resolved");
}

}  // namespace
}  // namespace jsonschema
