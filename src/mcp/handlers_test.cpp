// The ten tools as a caller sees them: each call goes through the server with a token
// that holds every scope, and the answers are read as the client would read them.
#include <gtest/gtest.h>

#include <algorithm>

#include "authz/testutil.h"
#include "domain/domain.h"
#include "mcp/mcp.h"
#include "mcp/testutil.h"
#include "store/testutil.h"

namespace mcp {
namespace {

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_->SetAuditor(authz::LogMutation);  // as serve-mcp does
    server_ = NewServer(*store_, "0.18.0", issuer_.NewVerifier(), logs_.sink(), nullptr, {.sessions = &sessions_});
    session_ = testing::WithToken(issuer_.Token("halvo", "agent", {"vell:*"}));
  }
  ToolResult Call(std::string_view tool, nlohmann::json args) {
    auto r = server_->CallTool({}, session_, tool, std::move(args));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : ToolResult{};
  }
  // The JSON of a successful call.
  nlohmann::json JSON(std::string_view tool, nlohmann::json args) {
    ToolResult r = Call(tool, std::move(args));
    EXPECT_FALSE(r.is_error) << tool << ": " << r.content[0].text;
    return nlohmann::json::parse(r.content[0].text, nullptr, false);
  }
  // The text of a failed call.
  std::string Failure(std::string_view tool, nlohmann::json args) {
    ToolResult r = Call(tool, std::move(args));
    EXPECT_TRUE(r.is_error) << tool;
    return r.content.empty() ? "" : r.content[0].text;
  }
  nlohmann::json Append(std::string subject, std::string object, nlohmann::json more = nlohmann::json::object()) {
    more["subject"] = subject;
    more["predicate"] = "value";
    more["object"] = object;
    more["layer"] = "state";
    return JSON("vell_append", more);
  }

  store::testing::TempDir dir_;
  testing::LogCapture logs_;
  std::unique_ptr<store::Store> store_ = std::move(*store::Store::Open(dir_.File("tools.db")));
  authz::testing::Issuer issuer_;
  sessionStore sessions_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<Session> session_;
};

TEST_F(ToolsTest, AppendStampsProvenanceFromTheToken) {
  ToolResult r = Call("vell_append", {{"subject", "room:101"},
                                      {"predicate", "temperature"},
                                      {"object", "21.5"},
                                      {"layer", "state"},
                                      {"reason", "sensor <read>"},
                                      {"valid_from", "2024-01-01T10:00:00.250+02:00"},
                                      {"extra", {{"unit", "C"}, {"a", {1, true}}}}});
  ASSERT_FALSE(r.is_error) << r.content[0].text;
  const nlohmann::json q = nlohmann::json::parse(r.content[0].text);
  const std::string id = q["id"];
  EXPECT_EQ(r.content[0].text.substr(0, 14), "{\n  \"id\": \"" + id.substr(0, 3));
  EXPECT_EQ(q["ctx"], nlohmann::json::parse(R"({"valid_from":"2024-01-01T10:00:00.25+02:00","layer":"state",
      "provenance":{"actor":"tessel:agent:halvo","source":"ai","channel":"mcp","reason":"sensor <read>"},
      "extra":{"a":[1,true],"unit":"C"}})"));
  EXPECT_EQ(JSON("vell_get", {{"id", id}}), q);

  // Another kind of principal, another source; a repeated key returns the first quad.
  session_ = testing::WithToken(issuer_.Token("ines", "human", {"vell:*"}));
  const nlohmann::json first = Append("room:102", "on", {{"idempotency_key", "k-1"}});
  EXPECT_EQ(first["ctx"]["provenance"]["source"], "human");
  EXPECT_EQ(first["ctx"]["provenance"]["actor"], "tessel:human:ines");
  EXPECT_EQ(Append("room:102", "off", {{"idempotency_key", "k-1"}}), first);
}

TEST_F(ToolsTest, TimestampsMustBeRFC3339) {
  const nlohmann::json quad = {{"subject", "s"}, {"predicate", "p"}, {"object", "o"}, {"layer", "state"}};
  struct Case {
    std::string tool, key;
  } cases[] = {{"vell_append", "valid_from"}, {"vell_append", "valid_to"}, {"vell_query", "valid_at"},
               {"vell_close", "valid_to"},    {"vell_neighbors", "valid_at"}, {"vell_traverse", "valid_at"}};
  for (const Case& c : cases) {
    nlohmann::json args = c.tool == "vell_append" ? quad
                          : c.tool == "vell_close" ? nlohmann::json{{"id", "x"}}
                          : c.tool == "vell_query" ? nlohmann::json::object()
                                                   : nlohmann::json{{"entity", "e"}};
    args[c.key] = "2024-01-01";
    EXPECT_EQ(Failure(c.tool, args), "invalid timestamp for " + c.key + ": expected RFC3339") << c.tool;
  }
  for (std::string ok : {"2024-01-01T00:00:00Z", "2024-01-01T00:00:00.5+02:00", "2024-01-01T00:00:00.123456789-05:30"})
    EXPECT_TRUE(parseRFC3339(ok, "valid_at")) << ok;
  EXPECT_FALSE(parseRFC3339("", "valid_at")->has_value());
  EXPECT_EQ(parseRFC3339("2024-01-01T00:00:00.5+02:00", "valid_at")->value().OffsetSeconds(), 7200);
}

TEST_F(ToolsTest, QueryPagesWithLimitsAndCursors) {
  std::vector<quad::AppendInput> bulk(1200, store::testing::Input("bulk", "n", "v"));
  ASSERT_TRUE(store_->AppendBatch({}, bulk));

  const nlohmann::json defaults = JSON("vell_query", {{"subject", "bulk"}, {"limit", 0}});
  EXPECT_EQ(defaults["quads"].size(), 100u);
  EXPECT_EQ(defaults["total_count"], 1200);
  EXPECT_EQ(JSON("vell_query", {{"subject", "bulk"}, {"limit", 5000}})["quads"].size(), 1000u);

  std::vector<std::size_t> pages;
  std::string cursor;
  for (int guard = 0; guard < 10; ++guard) {
    nlohmann::json args = {{"subject", "bulk"}, {"limit", 500}};
    if (!cursor.empty()) args["after"] = cursor;
    const nlohmann::json page = JSON("vell_query", args);
    pages.push_back(page["quads"].size());
    EXPECT_EQ(page["total_count"], 1200);
    if (!page.contains("next_cursor")) break;
    cursor = page["next_cursor"];
  }
  EXPECT_EQ(pages, (std::vector<std::size_t>{500, 500, 200}));

  ToolResult none = Call("vell_query", {{"subject", "nobody"}});
  EXPECT_EQ(none.content[0].text, "{\n  \"quads\": [],\n  \"total_count\": 0\n}");
}

TEST_F(ToolsTest, PointInTimeQueries) {
  const nlohmann::json q = Append("lamp", "on", {{"valid_from", "2024-01-01T00:00:00Z"}, {"valid_to", "2024-06-01T00:00:00Z"}});
  struct Case {
    std::string at;
    std::size_t found;
  } cases[] = {
      {"2024-03-01T00:00:00Z", 1},
      {"2024-01-01T00:00:00Z", 1},
      {"2024-01-01T01:59:59.5+02:00", 0},  // half a second before the start
      {"2024-01-01T02:00:00.5+02:00", 1},
      {"2024-06-01T00:00:00Z", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(JSON("vell_query", {{"subject", "lamp"}, {"valid_at", c.at}})["quads"].size(), c.found) << c.at;
  // Without a point in time only open quads are current: this one has an end.
  EXPECT_EQ(JSON("vell_query", {{"subject", "lamp"}})["quads"].size(), 0u);
  EXPECT_EQ(JSON("vell_query", {{"subject", "lamp"}, {"include_closed", true}})["quads"][0]["id"], q["id"]);
}

TEST_F(ToolsTest, CloseTwiceAndCloseNow) {
  const std::string id = Append("door", "open")["id"];
  const base::Instant before = base::Instant::Now();
  ToolResult first = Call("vell_close", {{"id", id}});
  EXPECT_FALSE(first.is_error);
  EXPECT_EQ(first.content[0].text, "Quad " + id + " closed successfully");
  ToolResult second = Call("vell_close", {{"id", id}});
  EXPECT_FALSE(second.is_error);
  EXPECT_EQ(second.content[0].text, "{\n  \"already_closed\": true,\n  \"id\": \"" + id + "\"\n}");

  const std::string valid_to = JSON("vell_get", {{"id", id}})["ctx"]["valid_to"];
  EXPECT_TRUE(valid_to.ends_with("Z")) << valid_to;
  const base::Instant closed_at = *base::Instant::Parse(valid_to);
  EXPECT_LE(before, closed_at);
  EXPECT_LE(closed_at, base::Instant::Now());

  EXPECT_EQ(Failure("vell_close", {{"id", "01ZZZZZZZZZZZZZZZZZZZZZZZZ"}}), "store: quad 01ZZZZZZZZZZZZZZZZZZZZZZZZ not found");
  const std::string dated = Append("window", "open", {{"valid_from", "2024-01-01T00:00:00Z"}})["id"];
  EXPECT_EQ(Failure("vell_close", {{"id", dated}, {"valid_to", "2024-01-01T00:00:00Z"}}),
            "store: valid_to must be after valid_from");
  EXPECT_EQ(Call("vell_close", {{"id", dated}, {"valid_to", "2024-01-01T01:00:00+01:00"}}).is_error, true);
  EXPECT_FALSE(Call("vell_close", {{"id", dated}, {"valid_to", "2024-01-01T01:00:01+01:00"}}).is_error);
}

TEST_F(ToolsTest, ReplaceIsSeenByGet) {
  const nlohmann::json old = Append("sensor:t1", "20.5");
  const nlohmann::json next = JSON("vell_replace", {{"old_id", old["id"]},
                                                    {"subject", "sensor:t1"},
                                                    {"predicate", "value"},
                                                    {"object", "21.0"},
                                                    {"layer", "state"},
                                                    {"reason", "new reading"}});
  EXPECT_EQ(JSON("vell_get", {{"id", next["id"]}}), next);
  EXPECT_EQ(next["object"], "21.0");
  EXPECT_EQ(next["ctx"]["provenance"]["reason"], "new reading");
  EXPECT_EQ(next["ctx"]["provenance"]["channel"], "mcp");
  const nlohmann::json ended = JSON("vell_get", {{"id", old["id"]}});
  EXPECT_EQ(ended["ctx"]["valid_to"], next["ctx"]["valid_from"]);
  EXPECT_EQ(next["appended_at"], next["ctx"]["valid_from"]);

  EXPECT_EQ(Failure("vell_replace", {{"old_id", old["id"]},
                                     {"subject", "sensor:t1"},
                                     {"predicate", "value"},
                                     {"object", "22.0"},
                                     {"layer", "state"}}),
            "store: quad is not open or does not exist");
}

TEST_F(ToolsTest, NeighboursAndTraversalOfTheBuilding) {
  ASSERT_TRUE(domain::Seed({}, *store_, *domain::Load("building")));

  ToolResult r = Call("vell_neighbors", {{"entity", "floor:1"}, {"direction", "inbound"}});
  ASSERT_FALSE(r.is_error);
  const nlohmann::json n = nlohmann::json::parse(r.content[0].text);
  EXPECT_EQ(r.content[0].text.substr(0, 30), "{\n  \"direction\": \"inbound\",\n  ");
  EXPECT_EQ(n["entity"], "floor:1");
  EXPECT_EQ(n["total_count"], 3);
  EXPECT_EQ(n["quads"].size(), 3u);
  const std::string at = n["valid_at"];
  EXPECT_EQ(at.size(), 20u) << at;  // whole seconds, UTC
  EXPECT_EQ(JSON("vell_neighbors", {{"entity", "floor:1"}})["direction"], "both");

  const nlohmann::json t = JSON("vell_traverse", {{"entity", "building:main"},
                                                  {"direction", "inbound"},
                                                  {"depth", 1},
                                                  {"valid_at", "2030-01-01T10:00:00.75+01:00"}});
  EXPECT_EQ(t["root"], "building:main");
  EXPECT_EQ(t["depth"], 1);
  EXPECT_EQ(t["direction"], "inbound");
  EXPECT_EQ(t["total_quads"], 7);
  EXPECT_EQ(t["node_count"], 3);
  EXPECT_EQ(t["nodes"].size(), 3u);
  EXPECT_EQ(t["valid_at"], "2030-01-01T10:00:00+01:00");
  EXPECT_EQ(JSON("vell_traverse", {{"entity", "building:main"}, {"depth", 0}})["depth"], 2);
  EXPECT_EQ(JSON("vell_traverse", {{"entity", "building:main"}, {"predicates", nullptr}})["depth"], 2);

  EXPECT_EQ(Failure("vell_neighbors", {{"entity", "floor:1"}, {"direction", "Outbound"}}),
            "invalid direction: \"Outbound\" (must be outbound, inbound, or both)");
  EXPECT_EQ(Failure("vell_traverse", {{"entity", ""}}), "\"entity\" is required");
}

TEST_F(ToolsTest, SearchFindsFactsByTheirWords) {
  ASSERT_TRUE(domain::Seed({}, *store_, *domain::Load("building")));
  Append("room:109", "hvac-off", {{"valid_to", "2030-01-01T00:00:00Z"}});  // closed: not current

  struct Case {
    nlohmann::json args;
    std::vector<std::string> subjects;  // sorted; the order of the ranking is the store's
  } cases[] = {
      {{{"text", "HVAC"}}, {"device:ahu-1", "room:101", "room:102", "zone:hvac-1f", "zone:hvac-1f"}},
      {{{"text", "hvac room"}}, {"room:101", "room:102"}},
      {{{"text", "hvac"}, {"layer", "state"}}, {"zone:hvac-1f"}},
      {{{"text", "hvac"}, {"layer", "state"}, {"include_closed", true}}, {"room:109", "zone:hvac-1f"}},
      {{{"text", "hvac"}, {"layer", "state"}, {"valid_at", "2029-06-01T00:00:00+02:00"}}, {"room:109", "zone:hvac-1f"}},
      {{{"text", "no-such-words"}}, {}},
  };
  for (const Case& c : cases) {
    const nlohmann::json r = JSON("vell_search", c.args);
    EXPECT_EQ(r["total_count"], r["quads"].size()) << c.args;
    std::vector<std::string> subjects;
    for (const auto& q : r["quads"]) subjects.push_back(q["subject"]);
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(subjects, c.subjects) << c.args;
  }
  // 21 facts hold "type": 20 by default, all of them up to the cap.
  EXPECT_EQ(JSON("vell_search", {{"text", "type"}, {"limit", 0}})["quads"].size(), 20u);
  EXPECT_EQ(JSON("vell_search", {{"text", "type"}, {"limit", 5000}})["quads"].size(), 21u);
  EXPECT_EQ(JSON("vell_search", {{"text", "hvac"}, {"limit", 2}})["total_count"], 2);
  EXPECT_EQ(Call("vell_search", {{"text", "nothing here"}}).content[0].text, "{\n  \"quads\": [],\n  \"total_count\": 0\n}");

  EXPECT_EQ(Failure("vell_search", nlohmann::json::object()), "validating \"arguments\": Missing required property 'text'.");
  EXPECT_EQ(Failure("vell_search", {{"text", "a b"}}), "search: text must contain a word of at least 3 characters");
  EXPECT_EQ(Failure("vell_search", {{"text", "hvac"}, {"valid_at", "2024-01-01"}}),
            "invalid timestamp for valid_at: expected RFC3339");

  // A read: audited as such, open to a read-only token.
  EXPECT_EQ(logs_.Audit().front().op, "vell:search");
  session_ = testing::WithToken(issuer_.Token("reader", "agent", {"vell:read:*"}));
  EXPECT_FALSE(Call("vell_search", {{"text", "hvac"}}).is_error);
}

TEST_F(ToolsTest, MetricsWithoutACollectorAreZero) {
  ToolResult r = Call("vell_metrics", nlohmann::json::object());
  EXPECT_EQ(r.content[0].text,
            "{\n  \"appends\": 0,\n  \"closes\": 0,\n  \"replaces\": 0,\n  \"queries\": 0,\n  \"gets\": 0,\n"
            "  \"neighbors\": 0,\n  \"traverses\": 0,\n  \"uptime_seconds\": 0,\n  \"memory_alloc_bytes\": 0,\n"
            "  \"memory_sys_bytes\": 0,\n  \"goroutines\": 0,\n  \"timestamp\": \"\"\n}");
}

TEST_F(ToolsTest, AuditQueryNewestFirst) {
  Append("a", "1");
  EXPECT_EQ(Failure("vell_get", {{"id", "missing"}}), "store: quad missing not found");
  const nlohmann::json all = JSON("vell_audit_query", {{"limit", 0}});
  // Newest first: this query's own decision, the get, the append's mutation and decision.
  std::vector<std::string> seen;
  for (const auto& rec : all["records"]) seen.push_back(rec["event"].get<std::string>() + " " + rec["op"].get<std::string>());
  EXPECT_EQ(seen, (std::vector<std::string>{"allowed vell:audit_query", "allowed vell:get", "mutation vell:append",
                                            "allowed vell:append"}));
  EXPECT_EQ(all["count"], 4);

  const nlohmann::json one = JSON("vell_audit_query", {{"op", "vell:append"}, {"limit", 1}});
  EXPECT_EQ(one["count"], 1);
  EXPECT_EQ(one["records"][0]["event"], "mutation");

  auto bare = NewServer(*store_, "0.18.0", issuer_.NewVerifier(), nullptr, nullptr, {.sessions = &sessions_});
  auto r = bare->CallTool({}, session_, "vell_audit_query", nullptr);
  EXPECT_EQ(r->content[0].text, "{\n  \"note\": \"audit sink not configured on this instance\",\n  \"records\": []\n}");
}

}  // namespace
}  // namespace mcp
