#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/subjectpattern/compile.h"

namespace subjectpattern {
namespace {

using Items = std::vector<ValidationItem>;

std::shared_ptr<const DomainCompiled> MustCompile(const std::string& pattern,
                                                  std::map<std::string, AttributeRule> rules = {}) {
  auto d = CompileDomain(DomainSpec{.Name = "t", .Pattern = pattern, .Attributes = std::move(rules)});
  if (!d) ADD_FAILURE() << pattern << ": " << d.error().text();
  return d ? *d : nullptr;
}

ValidationItem Value(std::string field, std::string message, std::string hint) {
  return {CodeInvalidValue, std::move(field), std::move(message), std::move(hint)};
}

ValidationItem BadToken(std::string field) {
  return {CodeInvalidSubject, std::move(field), "value is not a valid subject token",
          "remove whitespace and '.', '*', '>' characters"};
}

TEST(Generate, BuildsSubjects) {
  struct Case {
    std::string pattern;
    Values values;
    std::string want;
  } cases[] = {
      {"data.query.:scope.vell.:op", {{"scope", "building"}, {"op", "get"}}, "data.query.building.vell.get"},
      {"a.*.:x.>", {{"x", "v"}}, "a.*.v.>"},  // wildcards are copied
      {":x", {{"x", "ü\xff"}}, "ü\xff"},
      {"a.:x", {{"x", "v"}, {"unused", "a b.c"}}, "a.v"},  // values of other names are ignored
      {"lit", {}, "lit"},
  };
  for (const auto& c : cases) {
    auto d = MustCompile(c.pattern);
    ASSERT_TRUE(d);
    const Generated g = d->Generate(c.values);
    EXPECT_EQ(g.Report.Items, Items{}) << c.pattern;
    EXPECT_EQ(g.Subject, c.want);
  }
}

TEST(Generate, ReportsEveryValueProblem) {
  const std::map<std::string, AttributeRule> rules = {
      {"set", {.Enum = {"b", "a\"q", "c"}}},
      {"re", {.Regex = "[a-z]+"}},  // anchored: must match the whole value
      {"num", {.Numeric = true}},
      {"range", {.Min = 1, .Max = 1e6}},
      {"len", {.MinLen = 2, .MaxLen = 3}},
      {"all", {.Regex = "^[a-z]+$", .Enum = {"ab", "cd"}, .MaxLen = 2}},
      {"opt", {.Required = false}},
  };
  auto d = MustCompile("x.:set.:re.:num.:range.:len.:all.:opt", rules);
  ASSERT_TRUE(d);
  const Values good = {{"set", "c"},   {"re", "abc"}, {"num", "-15e2"}, {"range", "1e6"},
                       {"len", "äöü"}, {"all", "ab"}, {"opt", "x"}};
  {
    const Generated g = d->Generate(good);
    EXPECT_EQ(g.Report.Items, Items{});
    EXPECT_EQ(g.Subject, "x.c.abc.-15e2.1e6.äöü.ab.x");
  }

  const std::string allowed = R"(allowed: "a\"q", "b", "c")";
  struct Case {
    std::string var, value;
    Items want;
  } cases[] = {
      {"set", "C", {Value("set", "not in allowed set", allowed)}},
      {"re", "abc1", {Value("re", "does not match pattern", R"(regex: "[a-z]+")")}},
      {"re", "1abc", {Value("re", "does not match pattern", R"(regex: "[a-z]+")")}},
      {"num", "abc", {Value("num", "not a number", "value must be numeric")}},
      {"num", "1e400", {Value("num", "not a number", "value must be numeric")}},
      {"num", "-1e400", {Value("num", "not a number", "value must be numeric")}},
      {"num", "1e", {Value("num", "not a number", "value must be numeric")}},
      {"num", "0x1", {Value("num", "not a number", "value must be numeric")}},  // hex needs an exponent
      {"num", "1__0", {Value("num", "not a number", "value must be numeric")}},
      {"num", "+nan", {Value("num", "not a number", "value must be numeric")}},
      {"num", "infinit", {Value("num", "not a number", "value must be numeric")}},
      {"num", "inf", {Value("num", "not a finite number", "NaN and infinities are not allowed")}},
      {"num", "-Infinity", {Value("num", "not a finite number", "NaN and infinities are not allowed")}},
      {"num", "NaN", {Value("num", "not a finite number", "NaN and infinities are not allowed")}},
      {"num", "1e-400", {}},  // too small to represent reads as zero
      {"num", "0x18p-3", {}},
      {"num", "1_000", {}},
      {"num", "+5", {}},
      {"range", "0.5", {Value("range", "below minimum", "min 1"), BadToken("range")}},
      {"range", "1000001", {Value("range", "above maximum", "max 1e+06")}},
      {"range", "1", {}},
      {"range", "inf", {Value("range", "not a finite number", "NaN and infinities are not allowed")}},
      {"range", "x", {Value("range", "not a number", "value must be numeric")}},
      {"len", "a", {Value("len", "too short", "min length 2")}},
      {"len", "äöüx", {Value("len", "too long", "max length 3")}},
      {"len", "\xff\xfe\xfd", {}},  // each stray byte counts as one
      {"len", "\xff\xfe\xfd\xfc", {Value("len", "too long", "max length 3")}},
      // One value breaking the set, the expression and the length at once: all three, in order.
      {"all",
       "XYZ",
       {Value("all", "not in allowed set", R"(allowed: "ab", "cd")"),
        Value("all", "does not match pattern", R"(regex: "^[a-z]+$")"), Value("all", "too long", "max length 2")}},
      // A value that fails its rule and is no token gets both items; no subject check runs.
      {"all", "a.b", {Value("all", "not in allowed set", R"(allowed: "ab", "cd")"),
                      Value("all", "does not match pattern", R"(regex: "^[a-z]+$")"),
                      Value("all", "too long", "max length 2"), BadToken("all")}},
      {"opt", "a b", {BadToken("opt")}},
      {"opt", "a.b", {BadToken("opt")}},
      {"opt", "*", {BadToken("opt")}},
      {"opt", ">", {BadToken("opt")}},
      {"opt", "a\u00a0", {BadToken("opt")}},
      {"opt", "",
       {{CodeMissingAttribute, "opt", "missing required attribute", "provide attribute 'opt'"}}},
  };
  for (const auto& c : cases) {
    Values values = good;
    values[c.var] = c.value;
    const Generated g = d->Generate(values);
    EXPECT_EQ(g.Report.Items, c.want) << c.var << "=" << c.value << "\n" << g.Report.String();
    EXPECT_EQ(g.Subject.empty(), !c.want.empty()) << c.var << "=" << c.value;
  }
}

TEST(Generate, MissingValuesAreReportedAndTheWalkGoesOn) {
  auto d = MustCompile("a.:x.:y.:z", {{"x", {.Required = false}}, {"z", {.Enum = {"ok"}}}});
  ASSERT_TRUE(d);
  const Generated g = d->Generate({{"y", ""}, {"z", "bad"}});
  const Items want = {
      {CodeMissingAttribute, "x", "missing required attribute", "provide attribute 'x'"},
      {CodeMissingAttribute, "y", "missing required attribute", "provide attribute 'y'"},
      Value("z", "not in allowed set", R"(allowed: "ok")"),
  };
  EXPECT_EQ(g.Report.Items, want);
  EXPECT_EQ(g.Subject, "");
}

TEST(Generate, ChecksTheFinishedSubject) {
  auto d = MustCompile("a.:v");
  ASSERT_TRUE(d);
  {
    const Generated g = d->Generate({{"v", std::string(253, 'x')}});
    EXPECT_EQ(g.Report.Items, Items{});
    EXPECT_EQ(g.Subject.size(), 255u);
  }
  {
    const Generated g = d->Generate({{"v", std::string(254, 'x')}});
    const Items want = {{CodeInvalidSubject, "subject", "subject too long: 256 bytes (max 255)",
                         "check pattern literals and attribute values"}};
    EXPECT_EQ(g.Report.Items, want);
    EXPECT_EQ(g.Subject, "");
  }
  {
    auto first = MustCompile(":v.x");
    ASSERT_TRUE(first);
    const Generated g = first->Generate({{"v", "$SYS"}});
    const Items want = {{CodeInvalidSubject, "subject", "subject starts with '$' (reserved for NATS system use)",
                         "check pattern literals and attribute values"}};
    EXPECT_EQ(g.Report.Items, want);
  }
}

TEST(Report, Text) {
  ValidationReport empty;
  EXPECT_EQ(empty.String(), "ok");
  EXPECT_FALSE(empty.HasErrors());
  EXPECT_TRUE(empty.Err().ok());

  auto d = MustCompile("data.health.:scope", {{"scope", {.Regex = "^[a-z][a-z0-9-]*$"}}});
  ASSERT_TRUE(d);
  const Generated g = d->Generate({{"scope", "Bad"}});
  EXPECT_EQ(g.Report.String(),
            "validation errors:\n"
            "1) [invalid_value] scope: does not match pattern\n"
            "   hint: regex: \"^[a-z][a-z0-9-]*$\"\n");

  ValidationReport r;
  r.Add(CodeUnknownDomain, "", "no field", "");
  r.Add(CodeInvalidPattern, "name", "missing domain name", "set domain.name");
  EXPECT_TRUE(r.HasErrors());
  EXPECT_EQ(r.String(),
            "validation errors:\n"
            "1) [unknown_domain] no field\n"
            "2) [invalid_pattern] name: missing domain name\n"
            "   hint: set domain.name\n");
  const base::Error err = r.Err();
  EXPECT_EQ(err.text(), r.String());
  EXPECT_TRUE(Is(err, ErrValidation));
  EXPECT_EQ(ValidationError{std::make_shared<const ValidationReport>(r)}.Error(), r.String());
  EXPECT_EQ(ValidationError{}.Error(), "ok");
}

}  // namespace
}  // namespace subjectpattern
