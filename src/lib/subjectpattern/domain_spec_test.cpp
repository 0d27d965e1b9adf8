#include <gtest/gtest.h>

#include "lib/subjectpattern/domain_spec.h"

namespace subjectpattern {
namespace {

TEST(SpecJSON, OmitsEmptyKeysAndKeepsFieldOrder) {
  EXPECT_EQ(ToJSON(DomainSpec{}), R"({"name":"","pattern":""})");

  DomainSpec full{.ID = "id1",
                  .Name = "data.query",
                  .Domain = "d",
                  .Group = "g",
                  .Tags = {{"z", "1"}, {"a", "2"}},
                  .Pattern = "data.query.:scope.:op.:n",
                  .Attributes = {{"scope", {.Required = true, .Regex = "^[a-z]+$", .Description = "scope"}},
                                 {"op", {.Enum = {"query", "get"}, .MinLen = 1, .MaxLen = 9}},
                                 {"n", {.Numeric = true, .Min = 0, .Max = 2.5}},
                                 {"plain", {}}},
                  .Description = "reads"};
  const std::string want =
      R"({"id":"id1","name":"data.query","domain":"d","group":"g","tags":{"a":"2","z":"1"},)"
      R"("pattern":"data.query.:scope.:op.:n","attributes":{"n":{"numeric":true,"min":0,"max":2.5},)"
      R"("op":{"enum":["query","get"],"minLen":1,"maxLen":9},"plain":{},)"
      R"("scope":{"required":true,"regex":"^[a-z]+$","description":"scope"}},"description":"reads"})";
  EXPECT_EQ(ToJSON(full), want);

  // The JSON form reads back to the same spec.
  auto back = ParseSpec(want);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, full);

  auto list = ParseSpecs(ToJSON(std::vector<DomainSpec>{full, DomainSpec{.Name = "x", .Pattern = "y"}}));
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], full);
}

TEST(SpecJSON, Input) {
  auto s = ParseSpec(R"({"name":"n","pattern":"p","extra":[1],"id":null,"attributes":{"v":{"min":-1e3,"maxLen":null}}})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->Name, "n");
  EXPECT_EQ(s->Attributes.at("v").Min, -1000.0);
  EXPECT_FALSE(s->Attributes.at("v").Max.has_value());

  auto empty = ParseSpecs("null");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  struct Case {
    std::string text, want;
  } errors[] = {
      {"{", "subjectpattern: invalid JSON"},
      {"[]", "subjectpattern: expected a spec object"},
      {R"({"name":1})", "subjectpattern: name: expected a string"},
      {R"({"tags":{"a":1}})", "subjectpattern: tags.a: expected a string"},
      {R"({"attributes":[]})", "subjectpattern: attributes: expected an object"},
      {R"({"attributes":{"v":{"minLen":1.5}}})", "subjectpattern: attributes.v.minLen: expected an integer"},
      {R"({"attributes":{"v":{"maxLen":9223372036854775808}}})",
       "subjectpattern: attributes.v.maxLen: expected an integer"},
      {R"({"attributes":{"v":{"enum":["a",2]}}})", "subjectpattern: attributes.v.enum: expected a list of strings"},
      {R"({"attributes":{"v":{"min":"1"}}})", "subjectpattern: attributes.v.min: expected a number"},
      {R"({"attributes":{"v":{"numeric":1}}})", "subjectpattern: attributes.v.numeric: expected true or false"},
      {R"({"attributes":{"v":{"min":1e400}}})", "subjectpattern: invalid JSON"},
  };
  for (const auto& c : errors) {
    auto r = ParseSpec(c.text);
    EXPECT_EQ(r ? "" : r.error().text(), c.want) << c.text;
  }
  auto bad = ParseSpecs(R"([{"name":"a"},{"pattern":false}])");
  EXPECT_EQ(bad ? "" : bad.error().text(), "subjectpattern: spec 1: pattern: expected a string");
  auto notList = ParseSpecs("{}");
  EXPECT_EQ(notList ? "" : notList.error().text(), "subjectpattern: expected a list of specs");
}

TEST(DomainSpec, Normalize) {
  DomainSpec s{.Name = " data.health\u00a0", .Pattern = "\tdata.health.:scope ",
               .Attributes = {{"scope", {.Enum = {"b", "a", "b"}}}}, .Description = " kept "};
  s.Normalize();
  EXPECT_EQ(s.Name, "data.health");
  EXPECT_EQ(s.Pattern, "data.health.:scope");
  EXPECT_EQ(s.Attributes.at("scope").Enum, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(s.Description, " kept ");
}

}  // namespace
}  // namespace subjectpattern
