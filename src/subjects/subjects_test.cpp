#include "subjects/subjects.h"

#include <gtest/gtest.h>

#include "lib/subjectpattern/report.h"

namespace subjects {
namespace {

TEST(Subjects, ScopeFromTheLabel) {
  auto d = New("");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)->Scope(), "default");
  EXPECT_EQ((*d)->Health(), "data.health.default");
  EXPECT_EQ((*d)->Metrics(), "data.metrics.default");
  EXPECT_EQ((*d)->LifecycleStart(), "event.lifecycle.default.start");
  EXPECT_EQ((*d)->LifecycleStop(), "event.lifecycle.default.stop");
  EXPECT_EQ((*d)->FactAsserted(), "event.fact-asserted.default");
  EXPECT_EQ((*d)->FactRetracted(), "event.fact-retracted.default");

  auto b = New("building");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*(*b)->gen("control.write", {{"scope", "building"}, {"op", "append_batch"}}),
            "control.write.building.vell.append_batch");
  EXPECT_EQ(*(*b)->gen("data.query", {{"scope", "building"}, {"op", "neighbors"}}), "data.query.building.vell.neighbors");
  for (std::string_view op : kReadOps)
    EXPECT_EQ(*(*b)->gen("data.query", {{"scope", "building"}, {"op", std::string(op)}}),
              "data.query.building.vell." + std::string(op));
  EXPECT_EQ(kReadOps, (std::array<std::string_view, 5>{"query", "get", "neighbors", "traverse", "search"}));
  // The op lists keep reads and writes apart.
  auto wrong = (*b)->gen("data.query", {{"scope", "building"}, {"op", "append"}});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(Is(wrong.error(), subjectpattern::ErrValidation));
}

TEST(Subjects, Labels) {
  struct Case {
    std::string label;
    bool ok;
    std::string text;  // the whole error text when refused ("" to skip)
  };
  const Case cases[] = {
      {"a--b-", true, ""},
      {std::string(223, 'a'), true, ""},
      {std::string(224, 'a'), false, ""},
      {"Building", false,
       "subjects: invalid scope \"Building\" (must be kebab-case): validation errors:\n"
       "1) [invalid_value] scope: does not match pattern\n"},
      {"1st", false, ""},
      {"a.b", false, ""},
  };
  for (const Case& c : cases) {
    auto b = New(c.label);
    EXPECT_EQ(b.has_value(), c.ok) << c.label;
    if (c.ok || b.has_value()) continue;
    EXPECT_TRUE(b.error().text().starts_with("subjects: invalid scope \"" + c.label + "\" (must be kebab-case): "))
        << b.error().text();
    EXPECT_TRUE(Is(b.error(), subjectpattern::ErrValidation));
    if (!c.text.empty()) {
      EXPECT_EQ(b.error().text().substr(0, c.text.size()), c.text);
    }
  }
  // "a.b": the pattern and the subject token both refuse it.
  auto dotted = New("a.b");
  ASSERT_FALSE(dotted.has_value());
  EXPECT_NE(dotted.error().text().find("1) [invalid_value] scope: does not match pattern"), std::string::npos);
  EXPECT_NE(dotted.error().text().find("2) [invalid_subject] scope: value is not a valid subject token"), std::string::npos)
      << dotted.error().text();
}

TEST(Subjects, SpecsInOrder) {
  std::vector<std::string> names;
  for (const auto& s : specs()) names.push_back(s.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"event.fact-asserted", "event.fact-retracted", "event.lifecycle",
                                             "data.health", "data.metrics", "control.write", "data.query"}));
}

}  // namespace
}  // namespace subjects
