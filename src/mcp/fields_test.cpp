// The field tables: the schema each publishes and the decoding each drives.
#include "mcp/fields.h"

#include <gtest/gtest.h>

#include <climits>

#include "mcp/inputs.h"

namespace mcp {
namespace {

// Schemas are compared as exact strings, so property order, key order inside each property and the
// lack of whitespace all matter.
TEST(Fields, PublishedSchemas) {
  EXPECT_EQ(InputSchema<TraverseInput>(kTraverseFields),
            R"j({"type":"object","properties":{)j"
            R"j("entity":{"type":"string","description":"Starting entity ID"},)j"
            R"j("depth":{"type":"integer","description":"How many levels deep to traverse (1-5, default 2)"},)j"
            R"j("direction":{"type":"string","description":"outbound, inbound, or both (default: both)"},)j"
            R"j("predicates":{"type":["null","array"],"items":{"type":"string"},"description":"Only follow these predicates (empty = all)"},)j"
            R"j("layer":{"type":"string","description":"Filter by layer"},)j"
            R"j("valid_at":{"type":"string","description":"Point-in-time (RFC3339). Default: now."},)j"
            R"j("limit":{"type":"integer","description":"Max total quads to return (default 200, max 1000)"}},)j"
            R"j("required":["entity"],"additionalProperties":false})j");
  EXPECT_EQ(InputSchema<ReplaceInput>(kReplaceFields),
            R"j({"type":"object","properties":{)j"
            "\"old_id\":{\"type\":\"string\",\"description\":\"ULID of the quad to replace \u2014 fust be open\"},"
            R"j("subject":{"type":"string","description":"Subject of the new quad"},)j"
            R"j("predicate":{"type":"string","description":"Predicate of the new quad"},)j"
            R"j("object":{"type":"string","description":"New value"},)j"
            R"j("layer":{"type":"string","description":"Ontological layer"},)j"
            R"j("reason":{"type":"string","description":"Why the value changed"},)j"
            R"j("extra":{"type":"object","additionalProperties":{},"description":"Domain-specific extension data"}},)j"
            R"j("required":["old_id","subject","predicate","object","layer"],"additionalProperties":false})j");
  // The query table has no required field, so the required key is left out entirely rather than
  // written as an empty list.
  EXPECT_EQ(InputSchema<QueryInput>(kQueryFields).find("\"required\""), std::string::npos);
  const nlohmann::json search = nlohmann::json::parse(InputSchema<SearchInput>(kSearchFields));
  EXPECT_EQ(search["required"], nlohmann::json::parse(R"j(["text"])j"));
  EXPECT_EQ(search["properties"]["limit"], nlohmann::json::parse(R"j({"type":"integer","description":"Max results 1-1000 (default 20)"})j"));
  EXPECT_EQ(search["properties"]["include_closed"]["type"], "boolean");
  // Five properties: one for each entry of the search table.
  EXPECT_EQ(search["properties"].size(), 5u);
  // An empty table still yields an object with empty properties and additionalProperties false.
  EXPECT_EQ(InputSchema<MetricsInput>(kMetricsFields), R"j({"type":"object","properties":{},"additionalProperties":false})j");
}

// The cases follow the decoding rules: absent and null keys leave zero or empty values; 5000000000
// saturates to INT_MAX and -5000000000 to INT_MIN; the largest uint64 arrives as an unsigned
// number and saturates too; 2.0 is accepted as 2; an unknown key is ignored.
TEST(Fields, DecodesWhatTheSchemaDescribes) {
  struct Case {
    std::string args;
    std::string entity;
    int depth;
    std::vector<std::string> predicates;
    int limit;
  } cases[] = {
      {R"j({"entity":"e"})j", "e", 0, {}, 0},
      {R"j({"entity":"e","depth":3,"predicates":["a","b"],"limit":7})j", "e", 3, {"a", "b"}, 7},
      {R"j({"entity":"e","predicates":null,"layer":null})j", "e", 0, {}, 0},
      {R"j({"entity":"e","limit":5000000000,"depth":-5000000000})j", "e", INT_MIN, {}, INT_MAX},
      {R"j({"entity":"e","limit":18446744073709551615})j", "e", 0, {}, INT_MAX},
      {R"j({"entity":"e","limit":2.0,"unknown":true})j", "e", 0, {}, 2},
  };
  for (const Case& c : cases) {
    auto in = Decode<TraverseInput>(kTraverseFields, nlohmann::json::parse(c.args));
    ASSERT_TRUE(in) << c.args << ": " << in.error().text();
    EXPECT_EQ(in->entity, c.entity) << c.args;
    EXPECT_EQ(in->depth, c.depth) << c.args;
    EXPECT_EQ(in->predicates, c.predicates) << c.args;
    EXPECT_EQ(in->limit, c.limit) << c.args;
  }

  // An object value is kept as given, nested arrays and nulls included.
  auto extra = Decode<AppendInput>(kAppendFields, nlohmann::json::parse(R"j({"subject":"s","extra":{"b":[1,{"c":null}]}})j"));
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->extra, nlohmann::json::parse(R"j({"b":[1,{"c":null}]})j"));
  auto flag = Decode<QueryInput>(kQueryFields, nlohmann::json::parse(R"j({"include_closed":true})j"));
  ASSERT_TRUE(flag);
  EXPECT_TRUE(flag->include_closed);

  // In turn: a number for a string, a fractional depth, a list element that is not a string, and a
  // top level that is an array rather than an object.
  for (std::string bad : {R"j({"entity":1})j", R"j({"entity":"e","depth":1.5})j", R"j({"entity":"e","predicates":[1]})j", "[]"}) {
    auto in = Decode<TraverseInput>(kTraverseFields, nlohmann::json::parse(bad));
    EXPECT_FALSE(in) << bad;
  }
  // The message names the offending key in quotes.
  EXPECT_EQ(Decode<GetInput>(kGetFields, nlohmann::json::parse(R"j({"id":7})j")).error().text(),
            "decoding \"arguments\": \"id\" has the wrong type");
}

}  // namespace
}  // namespace mcp
