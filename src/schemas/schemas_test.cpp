/*
 * Tests the schema registry built from the embedded contract files: the seven contract ids and
 * their metadata, payload validation and its error text, refusals of unknown ids and non-JSON
 * payloads, each contract's own example, concurrent validation, and LoadFrom's errors on small
 * file trees. Most tests share one registry that loaded() loads once, and check() turns a
 * validation result into plain text. The LoadFrom tests build their own trees from a
 * path-to-content map with Tree and contractText, so each case controls exactly which files exist
 * and in what path order they are read.
 */
#include "schemas/schemas.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/embed.h"
#include "base/json.h"
#include "base/json_parse.h"

namespace schemas {

// Returns the embedded tree that the example test reads contract files from, under the
// "contracts/" prefix.
const base::EmbeddedFS& contracts();  // the embedded "contracts" folder

namespace {

using Json = nlohmann::json;

// The function-local static is built once, on the first call, and the C++ runtime makes that first
// initialisation thread-safe. A load failure is recorded as a non-fatal test failure and cached as
// nullptr, so tests that need the registry assert it is non-null first.
std::shared_ptr<const Registry> loaded() {
  static const std::shared_ptr<const Registry> reg = [] {
    auto r = Load();
    if (!r) ADD_FAILURE() << r.error().text();
    return r ? *r : nullptr;
  }();
  return reg;
}

// An empty string means the payload is valid; any refusal comes back as its full error text, so
// cases can compare strings directly.
std::string check(std::string_view id, std::string_view payload) {
  const base::Error err = loaded()->Validate(id, payload);
  return err ? err.text() : "";
}

using Fields = std::optional<std::vector<std::string>>;

// The expected id list is in lexicographic order, so IDs() is expected to return the ids sorted.
TEST(Load, SevenContracts) {
  auto reg = loaded();
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->IDs(), (std::vector<std::string>{"control.write", "data.health", "data.metrics", "data.query",
                                                  "event.fact-asserted", "event.fact-retracted", "event.lifecycle"}));
  // A nullopt in required means the contract exposes no required-field list. Permissive is true
  // only for control.write and data.query, the two contracts whose payloads accept extra
  // properties in the Payloads test.
  struct Case {
    std::string id;
    Fields required;
    bool permissive;
    std::string pattern;
  } cases[] = {
      {"control.write", std::nullopt, true, "control.write.{scope}.vell.{op}"},
      {"data.query", std::nullopt, true, "data.query.{scope}.vell.{op}"},
      {"data.health", Fields{{"status"}}, false, "data.health.{scope}"},
      {"data.metrics",
       Fields{{"appends", "closes", "replaces", "queries", "gets", "neighbors", "traverses", "uptime_seconds",
               "memory_alloc_bytes", "memory_sys_bytes", "goroutines", "timestamp"}},
       false, "data.metrics.{scope}"},
      {"event.fact-asserted", Fields{{"id", "subject", "predicate", "object", "ctx", "appended_at"}}, false,
       "event.fact-asserted.{scope}"},
      {"event.fact-retracted", Fields{{"quad_id", "valid_to"}}, false, "event.fact-retracted.{scope}"},
      {"event.lifecycle", std::nullopt, false, "event.lifecycle.{scope}.{phase}"},
  };
  // Every contract must declare a required "scope" string parameter with the same lower-case
  // regex.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_TRUE(reg->Has(c.id));
    const Contract* m = reg->Meta(c.id);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->ID, c.id);
    EXPECT_EQ(m->Version, 1);
    EXPECT_EQ(m->SubjectPattern, c.pattern);
    EXPECT_EQ(m->RequiredFields, c.required);
    EXPECT_EQ(m->Permissive, c.permissive);
    const Parameter& scope = m->Parameters.at("scope");
    EXPECT_EQ(scope.Type, "string");
    EXPECT_EQ(scope.Regex, "^[a-z][a-z0-9-]*$");
    EXPECT_TRUE(scope.Required);
  }
  // The extra subject parameters of each contract, each restricted to a fixed set of words.
  EXPECT_EQ(reg->Meta("control.write")->Parameters.at("op").Regex, "^(append|append_batch|replace|close)$");
  EXPECT_EQ(reg->Meta("data.query")->Parameters.at("op").Regex, "^(query|get|neighbors|traverse|search)$");
  EXPECT_EQ(reg->Meta("event.lifecycle")->Parameters.at("phase").Regex, "^(start|stop)$");
  // data.health declares only the scope parameter.
  EXPECT_EQ(reg->Meta("data.health")->Parameters.size(), 1u);
  // "data" is only a prefix of real ids, and neither Has nor Meta matches a prefix.
  EXPECT_FALSE(reg->Has("data"));
  EXPECT_EQ(reg->Meta("data"), nullptr);
}

// Empty text counts as no payload and passes for control.write and event.lifecycle, while a single
// space is refused as invalid JSON in Refusals. limit 1.0 passes but 2.5 fails, so a whole-valued
// float counts as an integer, and 0 is refused. fact-asserted needs a source inside provenance but
// accepts any value in extra.
TEST(Validate, Payloads) {
  struct Case {
    std::string id, payload;
    bool ok;
  } cases[] = {
      {"data.health", R"({"status":"ok"})", true},
      {"data.health", R"({"status":"fine"})", false},
      {"data.health", R"({"status":"ok","host":"a"})", false},
      {"data.health", R"({})", false},
      {"control.write", "", true},
      {"control.write", "[]", false},
      {"control.write", R"({"subject":"s","anything":1})", true},
      {"control.write", R"({"items":[{"subject":"s","note":true}]})", true},
      {"control.write", R"({"items":[{"subject":1}]})", false},
      {"data.query", R"({"limit":0})", false},
      {"data.query", R"({"limit":1.0})", true},
      {"data.query", R"({"limit":2.5})", false},
      {"data.query", R"({"valid_at":"yesterday"})", true},
      {"data.query", R"({"predicates":["a",1]})", false},
      {"data.query", R"({"text":"hvac room","limit":20,"include_closed":true})", true},
      {"data.query", R"({"text":["hvac"]})", false},
      {"data.metrics", R"({"appends":1})", false},
      {"event.lifecycle", "{}", true},
      {"event.lifecycle", "", true},
      {"event.lifecycle", R"({"version":"0.18.0"})", true},
      {"event.lifecycle", R"({"phase":"stop"})", false},
      {"event.fact-retracted", R"({"quad_id":"q","valid_to":"2026-06-20T10:00:00.5Z"})", true},
      {"event.fact-asserted",
       R"({"id":"i","subject":"s","predicate":"p","object":"o","appended_at":"t",
           "ctx":{"layer":"state","provenance":{"actor":"a","source":"ai"},"extra":[1,{"x":null}]}})",
       true},
      {"event.fact-asserted",
       R"({"id":"i","subject":"s","predicate":"p","object":"o","appended_at":"t",
           "ctx":{"layer":"state","provenance":{"actor":"a"}}})",
       false},
  };
  // Refusals are only checked by their "schemas: <id>: " prefix because the rest of the text comes
  // from the validator; the two expectations after the loop pin its exact wording.
  for (const Case& c : cases) {
    const std::string got = check(c.id, c.payload);
    if (c.ok) {
      EXPECT_EQ(got, "") << c.id << " " << c.payload;
    } else {
      EXPECT_TRUE(got.starts_with("schemas: " + c.id + ": ")) << c.id << " " << c.payload << " -> " << got;
    }
  }
  // A mismatch at the payload root carries no JSON pointer, while a nested one is prefixed with
  // its path, such as "/status: ".
  EXPECT_EQ(check("control.write", "[]"), "schemas: control.write: Value type not permitted by 'type' constraint.");
  EXPECT_EQ(check("data.health", R"({"status":"fine"})"),
            "schemas: data.health: /status: Failed to match against any enum values.");
}

// An unknown id is reported without the "<id>: " prefix. A parse failure keeps
// base::json::ErrSyntax inside the error, so Is() finds it.
TEST(Validate, Refusals) {
  EXPECT_EQ(check("data.nope", "{}"), "schemas: unknown schema id \"data.nope\"");
  const base::Error bad = loaded()->Validate("data.metrics", "{not json");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad.text().starts_with("schemas: data.metrics: payload is not valid JSON: ")) << bad.text();
  EXPECT_TRUE(Is(bad, base::json::ErrSyntax));
  const std::string not_json = "schemas: data.query: payload is not valid JSON: ";
  // 1e400 is outside the range of a double and is refused as invalid JSON, not as a schema
  // mismatch.
  EXPECT_TRUE(check("data.query", R"({"limit":1e400})").starts_with(not_json));
  EXPECT_TRUE(check("data.query", " ").starts_with(not_json));
}

// Each contract's example message: the request body itself, or for what the service
// publishes a whole envelope whose data satisfies the contract.
TEST(Contracts, ExamplesSatisfyTheirOwnSchema) {
  // true marks contracts whose example is a whole published envelope, with id, specversion, time,
  // source, type and data; false marks examples that are the bare request body.
  const std::map<std::string, bool> envelope = {
      {"control.write", false},      {"data.query", false},          {"data.health", true},
      {"data.metrics", true},        {"event.fact-asserted", true}, {"event.fact-retracted", true},
      {"event.lifecycle", true},
  };
  const char* files[] = {"control/write.json",       "data/health.json",          "data/metrics.json",
                         "data/query.json",          "event/fact-asserted.json", "event/fact-retracted.json",
                         "event/lifecycle.json"};
  for (const char* file : files) {
    SCOPED_TRACE(file);
    auto text = contracts().ReadFile(std::string("contracts/") + file);
    ASSERT_TRUE(text.has_value());
    // Json::parse and the string conversion of doc["id"] throw on bad input, which fails this
    // test.
    const Json doc = Json::parse(*text);
    const std::string id = doc["id"];
    EXPECT_EQ(doc["$schema"], "https://zul-vell.dev/schemas/contract/v1");
    EXPECT_EQ(doc["status"], "draft");
    EXPECT_EQ(doc["since"], "2026-06-20");
    EXPECT_EQ(doc["operational"]["system_of_record"], "zul-vell");
    EXPECT_TRUE(doc["operational"]["archive_target"].is_null());
    const Json& ex = doc["examples"];
    // Every example subject uses the scope "building", so it starts with the id followed by
    // ".building".
    EXPECT_TRUE(ex["subject"].get<std::string>().starts_with(id + ".building")) << ex["subject"];
    Json data = ex["payload"];
    if (envelope.at(id)) {
      // For an envelope, the example's id must have 26 characters and its type must be the
      // contract id plus ".v1".
      EXPECT_EQ(ex["payload"]["id"].get<std::string>().size(), 26u);
      EXPECT_EQ(ex["payload"]["specversion"], "1.0");
      EXPECT_EQ(ex["payload"]["time"], "2026-06-20T10:00:00Z");
      EXPECT_EQ(ex["payload"]["source"], "zul-vell");
      EXPECT_EQ(ex["payload"]["type"], id + ".v1");
      data = ex["payload"]["data"];
    }
    // Only the envelope's inner data is validated, because the payload schema describes data and
    // not the envelope.
    EXPECT_EQ(check(id, data.dump()), "");
  }
  // The read contract shows a search as well.
  const Json query = Json::parse(*contracts().ReadFile("contracts/data/query.json"));
  // data.query carries a second example under "search", with op "search" in its subject.
  EXPECT_EQ(query["examples"]["search"]["subject"], "data.query.building.vell.search");
  EXPECT_EQ(check("data.query", query["examples"]["search"]["payload"].dump()), "");
}

// Four threads each run 200 rounds, validating one good and one bad payload against the shared
// registry. Each unexpected result increments the atomic counter, so any disagreement between
// threads shows up as a nonzero count.
TEST(Validate, ManyThreadsAtOnce) {
  auto reg = loaded();
  ASSERT_NE(reg, nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (reg->Validate("data.health", R"({"status":"ok"})")) ++wrong;
        if (!reg->Validate("data.query", R"({"limit":0})")) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A file tree for LoadFrom, built from path -> content.
struct Tree {
  // Copies the map into content and builds one entry per path. Because std::map iterates by key,
  // the entries come out in sorted path order.
  explicit Tree(std::map<std::string, std::string> files) : content(std::move(files)) {
    for (const auto& [path, data] : content) entries.push_back({path, data});
  }
  // Builds a fresh EmbeddedFS over the entries on each call.
  base::EmbeddedFS fs() const { return base::EmbeddedFS(entries); }
  // Path-to-text map the tree was built from.
  std::map<std::string, std::string> content;
  // The same files as EmbeddedFile entries, in sorted path order.
  std::vector<base::EmbeddedFile> entries;
};

// Builds a minimal contract. For example, contractText("a.b") gives
// {"id":"a.b","version":1,"payload_schema":{"type":"object"}}.
std::string contractText(std::string_view id, std::string_view schema = R"({"type":"object"})") {
  return std::string(R"({"id":")") + std::string(id) + R"(","version":1,"payload_schema":)" + std::string(schema) + "}";
}

// LoadFrom stops at the first failing file in sorted path order. A duplicate id is reported
// against the later path. A file named only ".json", and any file that does not end in .json, is
// skipped, so a tree holding only those reports no contracts. In the "order" case, b.json sorts
// before c/a.json and d.json, and its empty id counts as missing.
TEST(LoadFrom, FirstFaultInPathOrder) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string want;  // the error, or its beginning when it ends in "..."
  } cases[] = {
      {"not JSON", {{"a/x.json", "{"}}, "schemas: parse a/x.json: json: invalid JSON text"},
      {"id of the wrong type",
       {{"x.json", R"({"id":5,"payload_schema":{}})"}},
       "schemas: parse x.json: \"id\": not a string"},
      {"missing id", {{"x.json", R"({"version":1,"payload_schema":{}})"}}, "schemas: x.json: missing id"},
      {"missing payload_schema", {{"x.json", R"({"id":"a.b"})"}}, "schemas: x.json (a.b): missing payload_schema"},
      {"duplicate id",
       {{"a.json", contractText("a.b")}, {"b/c.json", contractText("a.b")}},
       "schemas: duplicate contract id \"a.b\" (b/c.json)"},
      {"invalid schema",
       {{"x.json", contractText("a.b", R"({"type":5})")}},
       "schemas: x.json (a.b): payload_schema is not a valid JSON Schema: ..."},
      {"unresolved reference",
       {{"x.json", contractText("a.b", R"({"$ref":"#/$defs/none"})")}},
       "schemas: x.json (a.b): compile payload_schema: reference \"#/$defs/none\" cannot be resolved"},
      {"schema that is no object",
       {{"x.json", contractText("a.b", "true")}},
       "schemas: x.json (a.b): parse payload_schema metadata: not a JSON object"},
      {"no contracts", {{".json", "{}"}, {"README.md", "contracts"}}, "schemas: no contracts embedded"},
      {"empty tree", {}, "schemas: no contracts embedded"},
      // Sorted paths: "b.json" comes before "c/a.json" and is read first.
      {"order",
       {{"c/a.json", R"({"id":"x"})"}, {"b.json", R"({"id":""})"}, {"d.json", "{"}},
       "schemas: b.json: missing id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree tree(c.files);
    auto reg = LoadFrom(tree.fs());
    ASSERT_FALSE(reg.has_value());
    // A want ending in "..." is cut by three characters and matched as a prefix; the actual text
    // must also be longer, because validator detail follows the prefix.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(reg.error().text().starts_with(c.want.substr(0, c.want.size() - 3))) << reg.error().text();
      EXPECT_GT(reg.error().text().size(), c.want.size() - 3);
    } else {
      EXPECT_EQ(reg.error().text(), c.want);
    }
  }
}

// notes.txt is skipped, and extra keys such as status and description do not stop loading.
// RequiredFields comes from the schema's "required" list, Permissive from
// "additionalProperties":true, and the version is kept as given (2).
TEST(LoadFrom, ReadsOnlyJSONFilesAndTheKeysItNeeds) {
  const Tree tree({
      {"notes.txt", "not a contract"},
      {"x/a.json", R"({"id":"x.a","version":2,"status":"draft","subject_pattern":"x.a.{scope}",
                      "parameters":{"scope":{"type":"string","regex":"^a$","required":true,"description":"d"}},
                      "payload_schema":{"type":"object","required":["n"],"additionalProperties":true}})"},
  });
  auto reg = LoadFrom(tree.fs());
  ASSERT_TRUE(reg.has_value()) << reg.error().text();
  EXPECT_EQ((*reg)->IDs(), std::vector<std::string>{"x.a"});
  const Contract* m = (*reg)->Meta("x.a");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Version, 2);
  EXPECT_EQ(m->SubjectPattern, "x.a.{scope}");
  EXPECT_EQ(m->RequiredFields, Fields{{"n"}});
  EXPECT_TRUE(m->Permissive);
  EXPECT_EQ(m->Parameters.at("scope").Regex, "^a$");
  // Validate returns a false error on success, even when the payload has extra properties.
  EXPECT_FALSE((*reg)->Validate("x.a", R"({"n":1,"more":true})"));
  EXPECT_EQ((*reg)->Validate("x.a", "{}").text(), "schemas: x.a: Missing required property 'n'.");
}

}  // namespace
}  // namespace schemas
