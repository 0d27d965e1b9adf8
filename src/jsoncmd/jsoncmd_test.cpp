// The JSON command operations as both surfaces call them: coercions, refused identity keys,
// provenance, result texts and the one place the surfaces differ.
#include "jsoncmd/jsoncmd.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "authz/testutil.h"
#include "store/store.h"
#include "store/testutil.h"

namespace jsoncmd {
namespace {

using nlohmann::json;

// Each test gets a fresh store in a temporary directory, both surfaces' Operations over that one
// store, and a capture of the log so that audit records can be counted.
class JSONCmdTest : public ::testing::Test {
 protected:
  // The subject and kind are what the audit and provenance checks expect back, joined as
  // "tessel:agent:halvo".
  void SetUp() override { principal_.subject = "halvo", principal_.kind = "agent", principal_.scopes = {"vell:*"}; }

  // A failed result is reported with its error text and yields null JSON, so the test goes on to
  // report its mismatches instead of parsing nothing.
  json Decode(const base::Result<std::string>& r) {
    EXPECT_TRUE(r) << r.error().text();
    return r ? json::parse(*r) : json();
  }
  // The mirror of Decode: an unexpected success is reported and yields an empty text, which then
  // fails the caller's comparison.
  std::string Fail(const base::Result<std::string>& r) {
    EXPECT_FALSE(r) << *r;
    return r ? "" : r.error().text();
  }
  json Append(const Operations& ops, json obj) { return Decode(ops.handleAppend({}, obj, principal_)); }
  // Edges go through the A2A surface into the "structure" layer; callers take the new quad's "id"
  // from the decoded result.
  json AppendEdge(std::string s, std::string p, std::string o) {
    return Append(a2a_, {{"subject", s}, {"predicate", p}, {"object", o}, {"layer", "structure"}});
  }

  // Members are built in declaration order: the store opens a file in dir_, and both Operations
  // bind to *store_, so moving these lines would use objects not yet built.
  store::testing::TempDir dir_;
  authz::testing::LogCapture logs_;
  std::unique_ptr<store::Store> store_ = std::move(*store::Store::Open(dir_.File("cmd.db")));
  authz::Principal principal_;
  // Both surfaces share the store, so a quad appended through one can be closed or replaced
  // through the other.
  Operations a2a_{*store_, kA2A};
  Operations nats_{*store_, kNATS};
};

// For both surfaces, each case must fail with the same text, add exactly one audit record naming
// the key, channel and principal, and leave the store empty.
TEST_F(JSONCmdTest, IdentityKeysAreRefusedAndAudited) {
  struct Case {
    std::string op;
    json obj;
    std::string field;
  };
  // Presence alone is refused: a null or numeric value counts. With both "actor" and "source"
  // present, the audit names "actor". Close refuses "closed_by" as well.
  const std::vector<Case> cases = {
      {"vell:append", {{"subject", "a"}, {"predicate", "b"}, {"object", "c"}, {"layer", "state"}, {"actor", nullptr}}, "actor"},
      {"vell:append", {{"actor", "x"}, {"source", "y"}}, "actor"},
      {"vell:append", {{"source", 1}}, "source"},
      {"vell:replace", {{"old_id", "x"}, {"source", "human"}}, "source"},
      {"vell:close", {{"id", "x"}, {"closed_by", "me"}}, "closed_by"},
  };
  for (const Operations* ops : {&a2a_, &nats_}) {
    for (const Case& c : cases) {
      // The count before the call makes the check about the one record this call adds.
      const std::size_t before = logs_.Audit().size();
      const std::string err = Fail(ops->Run({}, c.op, c.obj, principal_));
      EXPECT_EQ(err, "field \"" + c.field +
                         "\" removed in zul-vell Phase B; identity is now derived from the authenticated tessel. "
                         "See spec/auth-zul-tessel-integration.");
      const auto audit = logs_.Audit();
      ASSERT_EQ(audit.size(), before + 1) << c.op;
      // Only front() is compared while the field changes from case to case, so Audit() must list
      // the newest record first.
      EXPECT_EQ(audit.front().field, c.field);
      EXPECT_EQ(audit.front().channel, ops->surface().channel);
      EXPECT_EQ(audit.front().principal, "tessel:agent:halvo");
    }
  }
  // Even the first case, a complete quad apart from "actor", never reached the store; value_or(-1)
  // turns a failed count into a mismatch.
  EXPECT_EQ(store_->Count({}, {}).value_or(-1), 0);
}

// Provenance comes from the principal and the surface, plus "reason" from the object. Unknown keys
// such as "extra" are dropped, and "valid_from" is kept as written, milliseconds and offset
// included.
TEST_F(JSONCmdTest, AppendStampsProvenanceAndIgnoresExtra) {
  json q = Append(nats_, {{"subject", "room:101"}, {"predicate", "temperature"}, {"object", "21.5"},
                          {"layer", "state"}, {"reason", "reading"}, {"extra", {{"k", 1}}},
                          {"valid_from", "2024-05-01T10:00:00.123+02:00"}});
  EXPECT_EQ(q["ctx"]["provenance"], json({{"actor", "tessel:agent:halvo"}, {"source", "ai"},
                                              {"channel", "nats"}, {"reason", "reading"}}));
  EXPECT_EQ(q["ctx"]["valid_from"], "2024-05-01T10:00:00.123+02:00");
  EXPECT_FALSE(q["ctx"].contains("extra"));

  // Two-space indentation, the quad's own field order.
  auto text = a2a_.handleGet({}, {{"id", q["id"]}});
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"id\": \"" + q["id"].get<std::string>() + "\",\n  \"subject\": \"room:101\""))
      << *text;

  // A second append with the same idempotency key returns the first quad's id instead of creating
  // another.
  json again = Append(a2a_, {{"subject", "s"}, {"predicate", "p"}, {"object", "o"}, {"layer", "state"},
                             {"idempotency_key", "k1"}});
  EXPECT_EQ(Append(a2a_, {{"subject", "s"}, {"predicate", "p"}, {"object", "o"}, {"layer", "state"},
                          {"idempotency_key", "k1"}})["id"],
            again["id"]);
}

TEST_F(JSONCmdTest, TimestampErrorsNameTheirKey) {
  struct Case {
    std::string op;
    json obj;
    std::string prefix;
  };
  // A non-string "id" reads as missing, and a month of 13 is an invalid instant like any
  // unparsable text.
  const std::vector<Case> cases = {
      {"vell:append", {{"valid_from", "yesterday"}}, "invalid valid_from: "},
      {"vell:append", {{"valid_to", "2024-13-01T00:00:00Z"}}, "invalid valid_to: "},
      {"vell:close", {{"id", "x"}, {"valid_to", "yesterday"}}, "invalid valid_to: "},
      {"vell:query", {{"valid_at", "noon"}}, "invalid valid_at: "},
      {"vell:neighbors", {{"entity", "a"}, {"valid_at", "noon"}}, "invalid valid_at: "},
      {"vell:traverse", {{"entity", "a"}, {"valid_at", "noon"}}, "invalid valid_at: "},
      {"vell:search", {{"text", "hvac"}, {"valid_at", "noon"}}, "invalid valid_at: "},
      {"vell:replace", {{"subject", "s"}}, "\"old_id\" is required"},
      {"vell:get", {{"id", 5}}, "\"id\" is required"},
      {"vell:close", json::object(), "\"id\" is required"},
  };
  for (const Case& c : cases) {
    const std::string err = Fail(a2a_.Run({}, c.op, c.obj, principal_));
    EXPECT_TRUE(err.starts_with(c.prefix)) << c.op << ": " << err;
  }
  // An operation outside the eight known names fails.
  EXPECT_FALSE(a2a_.Run({}, "vell:metrics", json::object(), principal_));
}

TEST_F(JSONCmdTest, QueryCoercesLooseValues) {
  std::vector<quad::AppendInput> batch;
  // 1001 quads is one past the cap of 1000, so a full page still leaves one behind.
  for (int i = 0; i < 1001; ++i) batch.push_back(store::testing::Input("s", "p", std::to_string(i), "state"));
  ASSERT_TRUE(store_->AppendBatch({}, batch));
  AppendEdge("other", "p", "x");

  struct Case {
    json obj;
    std::size_t count;
    std::int64_t total;
  };
  // The limit defaults to 100 when absent, written as a string, or not above 0. 2500 is capped to
  // 1000, and 50.9 truncates to 50. A numeric subject or an empty layer filters nothing, so 42
  // matches all 1002. total_count ignores the limit.
  const std::vector<Case> cases = {
      {{{"subject", "s"}}, 100, 1001},
      {{{"subject", "s"}, {"limit", "50"}}, 100, 1001},
      {{{"subject", "s"}, {"limit", 2500}}, 1000, 1001},
      {{{"subject", "s"}, {"limit", 50.9}}, 50, 1001},
      {{{"subject", "s"}, {"limit", -3}}, 100, 1001},
      {{{"subject", 42}, {"limit", 1000}}, 1000, 1002},  // a number is no filter at all
      {{{"subject", "s"}, {"layer", ""}, {"limit", 1}}, 1, 1001},
  };
  for (const Case& c : cases) {
    json r = Decode(a2a_.handleQuery({}, c.obj));
    EXPECT_EQ(r["count"], c.count) << c.obj.dump();
    EXPECT_EQ(r["quads"].size(), c.count) << c.obj.dump();
    EXPECT_EQ(r["total_count"], c.total) << c.obj.dump();
  }

  // Passing the first page's "next_cursor" as "after" yields the one remaining quad; the last
  // page's cursor is the empty string.
  json page = Decode(a2a_.handleQuery({}, {{"subject", "s"}, {"limit", 1000}}));
  json rest = Decode(a2a_.handleQuery({}, {{"subject", "s"}, {"limit", 1000}, {"after", page["next_cursor"]}}));
  EXPECT_EQ(rest["count"], 1);
  EXPECT_EQ(rest["next_cursor"], "");
}

TEST_F(JSONCmdTest, EmptyQueryKeepsEveryKey) {
  auto r = a2a_.handleQuery({}, {{"subject", "nobody"}});
  ASSERT_TRUE(r);
  // Every key is present even with no match, in alphabetical order.
  EXPECT_EQ(*r, "{\n  \"count\": 0,\n  \"next_cursor\": \"\",\n  \"quads\": [],\n  \"total_count\": 0\n}");
}

// 25 "kwh" quads exceed the default of 20. The "hvac" edges are one open quad and one closed quad,
// and the "schema" layer holds only the AHU quad.
TEST_F(JSONCmdTest, SearchCoercesLooseValues) {
  std::vector<quad::AppendInput> batch;
  for (int i = 0; i < 25; ++i) batch.push_back(store::testing::Input("meter:" + std::to_string(i), "reads", "kwh"));
  ASSERT_TRUE(store_->AppendBatch({}, batch));
  AppendEdge("room:101", "memberOf", "zone:hvac-1f");
  Append(a2a_, {{"subject", "device:ahu-1"}, {"predicate", "type"}, {"object", "AHU"}, {"layer", "schema"}});
  const std::string closed = AppendEdge("room:102", "memberOf", "zone:hvac-1f")["id"];
  // Closing with a valid_to in 2030 keeps the quad visible to a valid_at before that instant,
  // while default searches leave it out.
  ASSERT_TRUE(a2a_.handleClose({}, {{"id", closed}, {"valid_to", "2030-01-01T00:00:00Z"}}, principal_));

  struct Case {
    json obj;
    std::size_t found;
  };
  // Search coerces like query except for the default of 20: a string limit or a non-positive one
  // gives 20, 2.9 gives 2, and 5000 returns all 25. Matching ignores case. include_closed counts
  // only as a boolean, and a numeric layer is no filter.
  const std::vector<Case> cases = {
      {{{"text", "kwh"}}, 20},                                    // the default size
      {{{"text", "kwh"}, {"limit", "2"}}, 20},                    // a limit written as a string is none
      {{{"text", "kwh"}, {"limit", 2.9}}, 2},
      {{{"text", "kwh"}, {"limit", -3}}, 20},
      {{{"text", "kwh"}, {"limit", 5000}}, 25},
      {{{"text", "HVAC"}}, 1},                                    // the closed one is no longer current
      {{{"text", "hvac"}, {"include_closed", true}}, 2},
      {{{"text", "hvac"}, {"include_closed", "true"}}, 1},
      {{{"text", "hvac"}, {"valid_at", "2029-06-01T00:00:00+02:00"}}, 2},
      {{{"text", "hvac"}, {"layer", "schema"}}, 0},
      {{{"text", "ahu"}, {"layer", "schema"}}, 1},
      {{{"text", "hvac"}, {"layer", 7}}, 1},                      // a number is no filter
  };
  for (const Operations* ops : {&a2a_, &nats_}) {
    for (const Case& c : cases) {
      json r = Decode(ops->Run({}, "vell:search", c.obj, principal_));
      EXPECT_EQ(r["quads"].size(), c.found) << c.obj.dump();
      EXPECT_EQ(r["total_count"], c.found) << c.obj.dump();
    }
  }

  auto none = a2a_.handleSearch({}, {{"text", "nothing-like-it"}});
  ASSERT_TRUE(none) << none.error().text();
  // An empty search result has only two keys, "quads" and "total_count".
  EXPECT_EQ(*none, "{\n  \"quads\": [],\n  \"total_count\": 0\n}");

  // No word of three characters: the store's refusal, whatever the type of "text".
  for (const json& obj : {json::object(), json{{"text", 42}}, json{{"text", ""}}, json{{"text", "a b ()"}}})
    EXPECT_EQ(Fail(nats_.Run({}, "vell:search", obj, principal_)),
              "search: text must contain a word of at least 3 characters")
        << obj.dump();
  EXPECT_TRUE(Operations::Known("vell:search"));
}

TEST_F(JSONCmdTest, CloseOfAClosedQuadDiffersBySurface) {
  const std::string id = AppendEdge("a", "p", "b")["id"];
  auto closed = a2a_.handleClose({}, {{"id", id}, {"valid_to", "2030-05-01T10:00:00.123+02:00"}}, principal_);
  ASSERT_TRUE(closed) << closed.error().text();
  // Close's success is the compact text, with "status" before "id", not the indented form of other
  // results.
  EXPECT_EQ(*closed, "{\"status\":\"closed\",\"id\":\"" + id + "\"}");

  // Close needs no "valid_to". On A2A a repeated close surfaces the store's ErrAlreadyClosed
  // unchanged.
  auto again = a2a_.handleClose({}, {{"id", id}}, principal_);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), store::ErrAlreadyClosed));

  auto over_nats = nats_.handleClose({}, {{"id", id}}, principal_);
  ASSERT_TRUE(over_nats) << over_nats.error().text();
  // NATS answers the same repeat with an indented success.
  EXPECT_EQ(*over_nats, "{\n  \"already_closed\": true,\n  \"id\": \"" + id + "\"\n}");

  // already_closed_succeeds covers only closed quads; an unknown id still fails on NATS.
  EXPECT_TRUE(Fail(nats_.handleClose({}, {{"id", "01NOPE"}}, principal_)).find("not found") != std::string::npos);
}

TEST_F(JSONCmdTest, ReplaceStampsTheSuccessor) {
  const std::string id = Append(a2a_, {{"subject", "sensor-7"}, {"predicate", "currentValue"}, {"object", "22"},
                                       {"layer", "state"}})["id"];
  json next = Decode(nats_.handleReplace({}, {{"old_id", id}, {"subject", "sensor-7"}, {"predicate", "currentValue"},
                                              {"object", "23.1"}, {"layer", "state"}, {"idempotency_key", "ignored"}},
                                         principal_));
  EXPECT_EQ(next["object"], "23.1");
  EXPECT_EQ(next["ctx"]["provenance"]["channel"], "nats");
  // Once replaced, the old quad is no longer open, so a second replace of it fails with
  // ErrNotOpen.
  EXPECT_TRUE(Is(nats_.handleReplace({}, {{"old_id", id}, {"subject", "x"}, {"predicate", "p"}, {"object", "o"},
                                           {"layer", "state"}},
                                     principal_)
                     .error(),
                 store::ErrNotOpen));
}

TEST_F(JSONCmdTest, GraphOperationsCoerceTheirKeys) {
  AppendEdge("a", "contains", "b");
  AppendEdge("a", "feeds", "c");
  AppendEdge("a", "other", "d");

  // The non-string 7 in "predicates" is dropped, the 1.9 depth truncates to 1, and valid_at is
  // echoed as written. Only "contains" and "feeds" edges come back, so total_quads is 2.
  json t = Decode(a2a_.handleTraverse({}, {{"entity", "a"}, {"direction", "outbound"},
                                           {"predicates", json::array({"contains", 7, "feeds"})},
                                           {"depth", 1.9}, {"valid_at", "2099-01-01T00:00:00+02:00"}}));
  EXPECT_EQ(t["root"], "a");
  EXPECT_EQ(t["depth"], 1);
  EXPECT_EQ(t["valid_at"], "2099-01-01T00:00:00+02:00");
  std::set<std::string> predicates;
  for (const json& n : t["nodes"])
    for (const json& q : n["properties"]) predicates.insert(q["predicate"].get<std::string>());
  EXPECT_EQ(predicates, (std::set<std::string>{"contains", "feeds"}));
  EXPECT_EQ(t["total_quads"], 2);

  json n = Decode(a2a_.handleNeighbors({}, {{"entity", "a"}, {"limit", "2"}}));
  // Neighbors defaults to "both" directions and to a UTC valid_at ending in "Z". A 2.7 limit
  // truncates to 2.
  EXPECT_EQ(n["direction"], "both");
  EXPECT_EQ(n["total_count"], 3);  // a limit written as a string is no limit
  EXPECT_EQ(Decode(a2a_.handleNeighbors({}, {{"entity", "a"}, {"limit", 2.7}}))["total_count"], 2);
  EXPECT_TRUE(n["valid_at"].get<std::string>().ends_with("Z"));

  // An unknown direction is refused, and so is a traverse without "entity".
  EXPECT_FALSE(a2a_.handleNeighbors({}, {{"direction", "up"}, {"entity", "a"}}));
  EXPECT_FALSE(a2a_.handleTraverse({}, json::object()));
}

}  // namespace
}  // namespace jsoncmd
