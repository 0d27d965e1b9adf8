#include <gtest/gtest.h>

#include <string>

#include "lib/subjectpattern/compile.h"
#include "lib/subjectpattern/subject.h"

namespace subjectpattern {
namespace {

std::string Repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// "a.a. ... .a" with n segments.
std::string Segments(int n) {
  std::string out = "a";
  for (int i = 1; i < n; ++i) out += ".a";
  return out;
}

// The error text of compiling the pattern alone; empty when it compiles.
std::string CompileError(const std::string& pattern) {
  auto d = CompileDomain(DomainSpec{.Name = "t", .Pattern = pattern});
  return d ? "" : d.error().text();
}

TEST(ParsePattern, Table) {
  struct Case {
    std::string pattern, want;
  } cases[] = {
      {"a.>", ""},
      {">", ""},
      {"a.>.b", "> wildcard is only allowed as the last segment"},
      {"*.a.*.:v.>", ""},
      {"a.b>", "invalid characters in literal at position 1"},
      {"a*.b", "invalid characters in literal at position 0"},
      {Segments(16), ""},
      {Segments(17), "too many segments: 17 (max 16)"},
      {Segments(17) + "..", "too many segments: 19 (max 16)"},  // counted before any segment check
      {"a..b", "empty segment at position 1"},
      {".a", "empty segment at position 0"},
      {"a.", "empty segment at position 1"},
      {"", "empty pattern"},
      {" \t\u00a0\u3000", "empty pattern"},
      {" a", "invalid characters in literal at position 0"},  // the pattern itself is not trimmed
      {"a.b\u2009c", "invalid characters in literal at position 1"},
      {"a.b\u0085", "invalid characters in literal at position 1"},
      {std::string("a.b\0c", 5), "invalid characters in literal at position 1"},
      {"a.\xff\xfe.ü", ""},  // bytes that are not UTF-8 are allowed in literals
      {"$SYS.x", "pattern starts with '$' (reserved for NATS system use)"},
      {"$", "pattern starts with '$' (reserved for NATS system use)"},
      {"$a b", "invalid characters in literal at position 0"},  // the token check comes first
      {"a.$b", ""},
      {":", "missing variable name at position 0"},
      {"a.:", "missing variable name at position 1"},
      {"a.:b c", R"(invalid variable name "b c" at position 1 (allowed: [A-Za-z0-9_-]+))"},
      {"x.:ä", R"(invalid variable name "ä" at position 1 (allowed: [A-Za-z0-9_-]+))"},
      {"::a", R"(invalid variable name ":a" at position 0 (allowed: [A-Za-z0-9_-]+))"},
      {":A-z_09", ""},
      {":a.:a", "duplicate variable :a at position 1"},
      {":a.x.:b.:a", "duplicate variable :a at position 3"},
      {":a.:A", ""},
      {"a:b.c", ""},  // a colon inside a literal is just a character
      // The shortest subject counts literals in full and one byte per variable or wildcard.
      {Repeat("x", 253) + ".*", ""},
      {Repeat("x", 254) + ".*", "pattern literals too long: shortest possible subject is 256 bytes (max 255)"},
      {Repeat("x", 251) + ".:v.>", ""},
      {Repeat("x", 252) + ".:v.>", "pattern literals too long: shortest possible subject is 256 bytes (max 255)"},
      {Repeat("ä", 127) + "x", ""},  // 255 bytes
      {Repeat("ä", 128), "pattern literals too long: shortest possible subject is 256 bytes (max 255)"},
      // The second segment "error" is reserved, in exactly that case, as a literal.
      {"x.error.y",
       "'error' is a reserved schema-id (event.error.* subjects are derived; see "
       "adr/0002-error-subject-convention.md)"},
      {"x.error",
       "'error' is a reserved schema-id (event.error.* subjects are derived; see "
       "adr/0002-error-subject-convention.md)"},
      {"error.x", ""},
      {"x.Error", ""},
      {"x.:error", ""},
      {"error", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CompileError(c.pattern), c.want) << c.pattern;
}

TEST(ParsePattern, Segments) {
  auto segs = ParsePattern("a.:x.*.$.>");
  ASSERT_TRUE(segs) << segs.error().text();
  const std::vector<Segment> want = {{TokenKind::Literal, "a"},
                                     {TokenKind::Variable, "x"},
                                     {TokenKind::SingleWildcard, ""},
                                     {TokenKind::Literal, "$"},
                                     {TokenKind::TailWildcard, ""}};
  EXPECT_EQ(*segs, want);
}

TEST(CompileDomain, RuleErrors) {
  struct Case {
    std::string name;
    AttributeRule rule;
    std::string want;
  } cases[] = {
      {"missing", {}, R"(attribute "missing" does not match any pattern variable)"},
      {"X", {}, R"(attribute "X" does not match any pattern variable)"},  // names are case-sensitive
      {"x", {.Min = 5, .Max = 1}, "attribute x: min (5) greater than max (1)"},
      {"x", {.Min = 2.5e6, .Max = 0.5}, "attribute x: min (2.5e+06) greater than max (0.5)"},
      {"x", {.Min = 1, .Max = 1}, ""},
      {"x", {.Min = 5}, ""},
      {"x", {.MinLen = 5, .MaxLen = 3}, "attribute x: minLen (5) greater than maxLen (3)"},
      {"x", {.MinLen = 5, .MaxLen = 0}, ""},
      {"x", {.MinLen = 5, .MaxLen = -1}, ""},
      {"x", {.MinLen = 3, .MaxLen = 3}, ""},
      {"x", {.Regex = "^[a-z]+$"}, ""},
      {"x", {.Regex = "(?P<n>a)\\d+"}, ""},
  };
  for (const auto& c : cases) {
    DomainSpec spec{.Name = "t", .Pattern = "a.:x", .Attributes = {{c.name, c.rule}}};
    auto d = CompileDomain(spec);
    EXPECT_EQ(d ? "" : d.error().text(), c.want) << c.name;
  }
}

TEST(CompileDomain, InvalidRegexWrapsTheCompilerError) {
  for (const std::string expr : {"(a", "a)|(b", "a{2,1}", "(a)\\1", "[z-a]"}) {
    DomainSpec spec{.Name = "t", .Pattern = "a.:x", .Attributes = {{"x", {.Regex = expr}}}};
    auto d = CompileDomain(spec);
    ASSERT_FALSE(d) << expr;
    const std::string& text = d.error().text();
    EXPECT_TRUE(text.starts_with("attribute x: invalid regex: ")) << text;
    const base::Error cause = d.error().Unwrap();
    ASSERT_TRUE(cause) << expr;
    EXPECT_EQ(text, "attribute x: invalid regex: " + cause.text());
    EXPECT_FALSE(cause.text().empty());
  }
}

TEST(CompileDomain, KeepsSpecFields) {
  DomainSpec spec{.Name = "Data.Query",
                  .Pattern = "data.query.:scope.vell.:op",
                  .Attributes = {{"op", {.Enum = {"get", "query", "get"}}}},
                  .Description = "reads"};
  auto d = CompileDomain(spec);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ((*d)->Name(), "Data.Query");
  EXPECT_EQ((*d)->Description(), "reads");
  EXPECT_EQ((*d)->Pattern(), "data.query.:scope.vell.:op");
  ASSERT_EQ((*d)->Validators().count("op"), 1u);
  EXPECT_EQ(*(*d)->Validators().at("op").set, (std::set<std::string>{"get", "query"}));
  EXPECT_TRUE((*d)->Validators().at("op").regex.empty());
  EXPECT_EQ((*d)->Validators().count("scope"), 0u);  // a variable without a rule
}

TEST(ValidateSubject, Table) {
  struct Case {
    std::string subject, want;
  } cases[] = {
      {"a.b.c", ""},
      {"a.*.c", ""},
      {"*", ""},
      {"a.>", ""},
      {">", ""},
      {"a.\xff.ü", ""},
      {"a.$b", ""},
      {"", "empty subject"},
      {std::string(255, 'x'), ""},
      {std::string(256, 'x'), "subject too long: 256 bytes (max 255)"},
      {"$SYS.x", "subject starts with '$' (reserved for NATS system use)"},
      {"$" + std::string(300, 'x'), "subject too long: 301 bytes (max 255)"},  // length is checked first
      {Segments(16), ""},
      {Segments(17), "too many tokens: 17 (max 16)"},
      {"a..b", "empty token (leading, trailing, or consecutive '.')"},
      {".a", "empty token (leading, trailing, or consecutive '.')"},
      {"a.", "empty token (leading, trailing, or consecutive '.')"},
      {"a.>.b", "'>' wildcard must be the last token"},
      {"a.b c", R"(token "b c" contains whitespace or a reserved character)"},
      {"a.*b", R"(token "*b" contains whitespace or a reserved character)"},
      {"a.b>", R"(token "b>" contains whitespace or a reserved character)"},
      {"a.b\u00a0", R"(token "b\u00a0" contains whitespace or a reserved character)"},
      {"a.b\u3000", R"(token "b\u3000" contains whitespace or a reserved character)"},
      {"a.b\u200b", ""},  // zero width space has no White_Space property
      {std::string("a.b\0", 4), R"(token "b\x00" contains whitespace or a reserved character)"},
      {"a.\r", R"(token "\r" contains whitespace or a reserved character)"},
  };
  for (const auto& c : cases) {
    const base::Error err = ValidateSubject(c.subject);
    EXPECT_EQ(err.text(), c.want) << c.subject;
  }
}

}  // namespace
}  // namespace subjectpattern
