/*
 * Tests the NATS request surface. Token parsing and the reply envelopes are checked as plain
 * functions. The Surface fixture wires a real server, a store in a temporary directory, the schema
 * registry, a metrics collector and an Ingress on scope "building", then sends requests from a
 * separate client connection. The request helper builds each subject from the op and decodes the
 * {ok, data, error} envelope, or returns a {"transport": ...} object when no reply arrives. Audit
 * records caught by LogCapture are counted to show which requests reached authorization, and with
 * what decision and channel.
 */
#include "ingress/ingress.h"

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <nlohmann/json.hpp>

#include <set>
#include <thread>

#include "authz/testutil.h"
#include "events/events.h"
#include "events/natstest.h"
#include "metrics/collector.h"
#include "reqid/reqid.h"
#include "schemas/schemas.h"
#include "store/store.h"
#include "store/testutil.h"

namespace ingress {
namespace {

using authz::testing::Issuer;
using authz::testing::LogCapture;
using events::testing::NatsServer;
using store::testing::TempDir;

TEST(Ingress, TokenFromHeader) {
  // The cases cover no header, empty and blank values, a bare "Bearer" with no space after it
  // (kept as the token), the prefix in any letter case, surrounding spaces trimmed, and a prefix
  // glued to the token ("Bearerabc"), which is not stripped.
  const std::pair<std::optional<std::string_view>, std::string> cases[] = {
      {std::nullopt, ""},       {"", ""},
      {"  \t ", ""},            {"Bearer", "Bearer"},
      {"bearer abc", "abc"},    {"BEARER abc", "abc"},
      {"Bearer   abc  ", "abc"}, {"abc", "abc"},
      {"Bearerabc", "Bearerabc"}, {"  Bearer x.y.z ", "x.y.z"},
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(parseTessel(header), want) << (header ? *header : "<none>");
}

TEST(Ingress, Replies) {
  // An empty result becomes "data": null, and an indented result is re-rendered compact: "{\n
  // \"a\": [\n    1\n  ]\n}" comes back as {"a":[1]}.
  EXPECT_EQ(okReply(""), R"({"ok":true,"data":null,"error":null})");
  EXPECT_EQ(okReply("{\n  \"a\": [\n    1\n  ]\n}"), R"({"ok":true,"data":{"a":[1]},"error":null})");
  EXPECT_EQ(errReplyMsg("busy", "server busy: too many concurrent requests"),
            R"({"ok":false,"data":null,"error":{"code":"busy","message":"server busy: too many concurrent requests"}})");
  // The fallback is pinned at its documented 92 bytes and must itself be valid JSON, since it is
  // sent when nothing else can be rendered.
  EXPECT_EQ(kErrorReplyFallback.size(), 92u);
  EXPECT_TRUE(nlohmann::json::accept(kErrorReplyFallback));

  // Wrapped or kinded authz errors map to their own codes, including an expired tessel to
  // "unauthenticated". A store-kinded error maps to "internal". The two plain errors show the
  // remaining codes, "not_found" and "invalid_request".
  const std::pair<base::Error, std::string> codes[] = {
      {base::Errorf("%w: missing tessel", authz::ErrUnauthenticated), "unauthenticated"},
      {authz::ErrTesselExpired, "unauthenticated"},
      {base::Errorf("%w: principal \"x\" lacks scope", authz::ErrPermissionDenied), "permission_denied"},
      {base::Error::Kinded("store: append: disk I/O error", store::ErrInternal), "internal"},
      {base::Error::New("quad 01ABC not found"), "not_found"},
      {base::Error::New("\"items\" must not be empty"), "invalid_request"},
  };
  for (const auto& [err, code] : codes) EXPECT_EQ(errorCode(err), code) << err.text();
}

// A store, a verifier, a server and a surface on it, and a client of the test's own.
class Surface : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store, the publisher and the registry are built before make(), because make() hands all
    // of them to the surface. A failed ASSERT here ends the test before it runs.
    auto st = store::Store::Open(dir.File("vell.db"));
    ASSERT_TRUE(st.has_value());
    db = std::move(*st);
    // The publisher's connection is what each surface receives, so the surface answers on it while
    // the test sends from its own client.
    auto p = events::NewNATSPublisher(server.URL(), "building");
    ASSERT_TRUE(p.has_value());
    pub = std::dynamic_pointer_cast<events::NATSPublisher>(*p);
    auto reg = schemas::Load();
    ASSERT_TRUE(reg.has_value()) << reg.error().text();
    registry = *reg;
    ingress = make("building");
    ASSERT_EQ(natsConnection_ConnectTo(&client, server.URL().c_str()), NATS_OK);
  }
  void TearDown() override {
    // The surface is dropped before the client goes. The members then fall in reverse order of
    // declaration, so the server outlives the publisher and the store.
    ingress.reset();
    natsConnection_Destroy(client);
  }
  std::unique_ptr<Ingress> make(std::string_view instance) {
    // Every surface shares the fixture's store, registry and collector, and gets a verifier from
    // the same issuer, so the tokens from bearer() verify on any of them. Start reports success
    // with an empty error, which is why EXPECT_FALSE is used.
    auto in = Ingress::New(pub->Conn(), db, issuer.NewVerifier(), instance);
    EXPECT_TRUE(in.has_value());
    (*in)->SetRegistry(registry);
    (*in)->SetMetrics(collector);
    EXPECT_FALSE((*in)->Start());
    return std::move(*in);
  }

  // The reply to body on the op's subject, with the header value when given.
  nlohmann::json request(std::string_view op, std::string_view body, std::optional<std::string> auth,
                         std::string_view scope = "building", int timeout_ms = 5000) {
    // The four writes go under "control.write." and the five reads under "data.query."; for
    // example op "get" on scope "building" gives "data.query.building.vell.get".
    const bool write = op == "append" || op == "append_batch" || op == "replace" || op == "close";
    const std::string subject = std::string(write ? "control.write." : "data.query.") + std::string(scope) + ".vell." +
                                std::string(op);
    natsMsg* msg = nullptr;
    natsMsg_Create(&msg, subject.c_str(), nullptr, body.data(), static_cast<int>(body.size()));
    // With auth absent, no header is set at all, which is how the missing-token case is sent.
    if (auth) natsMsgHeader_Set(msg, "Authorization", auth->c_str());
    natsMsg* reply = nullptr;
    natsStatus s = natsConnection_RequestMsg(&reply, client, msg, timeout_ms);
    natsMsg_Destroy(msg);
    // A timeout or a missing responder comes back as {"transport": status text} instead of an
    // envelope, so a test can tell a transport failure from an error reply.
    if (s != NATS_OK) return {{"transport", natsStatus_GetText(s)}};
    nlohmann::json j = nlohmann::json::parse(std::string(natsMsg_GetData(reply), natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    return j;
  }
  std::string bearer(std::vector<std::string> scopes = {"vell:*"}) {
    // The principal is "halvo" of kind "agent", and the scopes default to "vell:*". The "Bearer "
    // prefix is 7 characters long, which is why callers take substr(7) to get the raw token.
    return "Bearer " + issuer.Token("halvo", "agent", std::move(scopes));
  }
  std::int64_t stored() {
    // An empty filter counts every stored quad, and -1 signals that the count itself failed.
    auto n = db->Count(base::Context(), quad::QueryInput{});
    return n ? *n : -1;
  }
  static nlohmann::json error(std::string code, std::string message) {
    return {{"ok", false}, {"data", nullptr}, {"error", {{"code", code}, {"message", message}}}};
  }

  TempDir dir;
  NatsServer server;
  Issuer issuer;
  std::shared_ptr<store::Store> db;
  std::shared_ptr<events::NATSPublisher> pub;
  std::shared_ptr<const schemas::Registry> registry;
  std::shared_ptr<metrics::Collector> collector = std::make_shared<metrics::Collector>();
  std::unique_ptr<Ingress> ingress;
  natsConnection* client = nullptr;
};

TEST_F(Surface, Authentication) {
  LogCapture logs;
  // Sending no header and sending a blank header must produce the same missing-tessel reply.
  const auto missing = error("unauthenticated", "authz: unauthenticated: missing tessel");
  EXPECT_EQ(request("get", "{}", std::nullopt), missing);
  EXPECT_EQ(request("get", "{}", "   "), missing);
  // A bare "Bearer" is passed on as a token, so it fails verification instead of counting as
  // missing.
  EXPECT_EQ(request("get", "{}", "Bearer"), error("unauthenticated", "authz: unauthenticated"));
  // The token is sent without the "Bearer " prefix, which the parser accepts unchanged.
  const std::string expired = issuer.Token("halvo", "agent", {"vell:*"}, -120);
  EXPECT_EQ(request("get", "{}", expired), error("unauthenticated", "authz: tessel expired"));
  // A token from a different issuer cannot be verified by this surface's verifier.
  Issuer stranger;
  EXPECT_EQ(request("get", "{}", stranger.Token("halvo", "agent", {"vell:*"})),
            error("unauthenticated", "authz: unauthenticated"));

  // A header named in lower case is not the header.
  natsMsg* msg = nullptr;
  natsMsg_Create(&msg, "data.query.building.vell.get", nullptr, "{}", 2);
  // The header name is matched with its exact case, so the lowercase "authorization" is never read
  // and the reply equals the missing-token one.
  natsMsgHeader_Set(msg, "authorization", bearer().c_str());
  natsMsg* reply = nullptr;
  ASSERT_EQ(natsConnection_RequestMsg(&reply, client, msg, 5000), NATS_OK);
  EXPECT_EQ(nlohmann::json::parse(std::string(natsMsg_GetData(reply), natsMsg_GetDataLength(reply))), missing);
  natsMsg_Destroy(msg);
  natsMsg_Destroy(reply);

  // The six failures split into three "missing_tessel" (no header, blank header, lowercase header)
  // and three "verify_failed" (bare Bearer, expired token, other issuer).
  std::multiset<std::string> codes;
  for (const auto& r : logs.Audit())
    if (r.event == "verify_failed") codes.insert(r.code);
  EXPECT_EQ(codes, (std::multiset<std::string>{"missing_tessel", "missing_tessel", "missing_tessel", "verify_failed",
                                               "verify_failed", "verify_failed"}));
  // Every audit record must carry channel "nats", not only the failure records.
  for (const auto& r : logs.Audit()) EXPECT_EQ(r.channel, "nats");
}

TEST_F(Surface, WritesAndReads) {
  // The surface stamps the provenance channel "nats". The returned id feeds the later get and
  // replace calls.
  nlohmann::json a = request("append", R"({"subject":"room:101","predicate":"has","object":"hvac:ahu-1","layer":"state"})", bearer());
  ASSERT_EQ(a["ok"], true) << a;
  EXPECT_EQ(a["error"], nullptr);
  EXPECT_EQ(a["data"]["ctx"]["provenance"]["channel"], "nats");
  const std::string id = a["data"]["id"];

  EXPECT_EQ(request("get", nlohmann::json{{"id", id}}.dump(), bearer())["data"]["id"], id);
  // Here the prefix is written as lowercase "bearer ", which must work as well.
  EXPECT_EQ(request("query", R"({"subject":"room:101"})", "bearer " + bearer().substr(7))["ok"], true);
  EXPECT_EQ(request("neighbors", R"({"entity":"room:101"})", bearer())["ok"], true);
  EXPECT_EQ(request("traverse", R"({"entity":"room:101","depth":2})", bearer())["ok"], true);

  nlohmann::json r = request("replace", nlohmann::json{{"old_id", id}, {"subject", "room:101"}, {"predicate", "has"},
                                                       {"object", "hvac:ahu-2"}, {"layer", "state"}}.dump(),
                             bearer());
  ASSERT_EQ(r["ok"], true) << r;
  // The successor id is taken from data.new.id when that field is a string, and from data.id
  // otherwise, so the test accepts either reply shape.
  const std::string successor = r["data"]["new"]["id"].is_string() ? r["data"]["new"]["id"] : r["data"]["id"];
  nlohmann::json c = request("close", nlohmann::json{{"id", successor}}.dump(), bearer());
  ASSERT_EQ(c["ok"], true) << c;
  // A second close still answers ok, with already_closed true, because this surface treats an
  // already closed quad as success.
  nlohmann::json again = request("close", nlohmann::json{{"id", successor}}.dump(), bearer());
  EXPECT_EQ(again["data"]["already_closed"], true) << again;

  // A well-formed id that names no stored quad maps to "not_found".
  EXPECT_EQ(request("get", R"({"id":"01J00000000000000000000000"})", bearer())["error"]["code"], "not_found");
}

TEST_F(Surface, Search) {
  // Both facts contain "hvac", but only the south one starts in 2020. So a valid_at of 2000 sees
  // just the north one.
  for (const char* object : {"zone:hvac-north", "zone:hvac-south"}) {
    nlohmann::json fact = {{"subject", "room:101"}, {"predicate", "memberOf"}, {"object", object}, {"layer", "structure"}};
    if (std::string_view(object).ends_with("south")) fact["valid_from"] = "2020-01-01T00:00:00Z";
    nlohmann::json a = request("append", fact.dump(), bearer());
    ASSERT_EQ(a["ok"], true) << a;
  }
  // The capture starts after the appends, so only the search requests are counted below.
  LogCapture logs;
  // Each case gives a body, the token's scopes, the expected error code (empty for success) and
  // the hit count. On success, the hit count must equal both the quads list size and total_count.
  struct Case {
    std::string body;
    std::vector<std::string> scopes;
    std::string code;  // empty: success
    std::size_t found;
  } cases[] = {
      {R"({"text":"HVAC"})", {"vell:*"}, "", 2},
      {R"({"text":"hvac south","layer":"structure"})", {"vell:read:*"}, "", 1},
      {R"({"text":"hvac","limit":1,"include_closed":true})", {"vell:search"}, "", 1},
      {R"({"text":"hvac","valid_at":"2000-01-01T00:00:00Z"})", {"vell:*"}, "", 1},  // before the south one
      {R"({"text":"hvac"})", {"vell:query"}, "permission_denied", 0},
      {R"({"text":"ab"})", {"vell:*"}, "invalid_request", 0},
      {"", {"vell:*"}, "invalid_request", 0},
      {R"({"text":7})", {"vell:*"}, "invalid_payload", 0},
      {R"({"text":"hvac","limit":0})", {"vell:*"}, "invalid_payload", 0},
  };
  for (const Case& c : cases) {
    nlohmann::json r = request("search", c.body, bearer(c.scopes));
    if (c.code.empty()) {
      ASSERT_EQ(r["ok"], true) << c.body << ": " << r;
      EXPECT_EQ(r["data"]["quads"].size(), c.found) << c.body;
      EXPECT_EQ(r["data"]["total_count"], c.found) << c.body;
    } else {
      EXPECT_EQ(r["error"]["code"], c.code) << c.body << ": " << r;
    }
  }
  // "{}" has no text, so it fails the search's own minimum-word check.
  EXPECT_EQ(request("search", "{}", bearer())["error"]["message"], "search: text must contain a word of at least 3 characters");
  EXPECT_EQ(request("search", R"({"text":"hvac"})", bearer({"vell:get"}))["error"]["message"],
            "authz: permission denied: principal \"tessel:agent:halvo\" lacks scope for vell:search");
  // There are nine allows: four successful cases, the four cases that fail validation, and the
  // "{}" request. So authorization comes before the body checks. The two denies are the vell:query
  // case and the vell:get request.
  std::multiset<std::string> decisions;
  for (const auto& r : logs.Audit())
    if (r.op == "vell:search" && r.channel == "nats") decisions.insert(r.decision);
  EXPECT_EQ(decisions.count("allow"), 9u);
  EXPECT_EQ(decisions.count("deny"), 2u);
}

TEST_F(Surface, Bodies) {
  // A JSON array is refused before any schema check, with the same code as malformed text.
  nlohmann::json array = request("append", "[1,2]", bearer());
  EXPECT_EQ(array["error"]["code"], "invalid_request");
  EXPECT_TRUE(array["error"]["message"].get<std::string>().starts_with("invalid JSON request body: ")) << array;
  EXPECT_EQ(request("append", "{not json", bearer())["error"]["code"], "invalid_request");

  // A limit of 0 parses but fails the data.query contract. That gives "invalid_payload" and one
  // validation error counted under ("data.query", "ingress").
  nlohmann::json zero = request("query", R"({"limit":0})", bearer());
  EXPECT_EQ(zero["error"]["code"], "invalid_payload");
  EXPECT_TRUE(zero["error"]["message"].get<std::string>().starts_with(
      "request payload failed schema validation: schemas: data.query: "))
      << zero;
  EXPECT_EQ(collector->ValidationErrors("data.query", "ingress"), 1u);
  // The value 1.0 passes the contract, and the handler truncates it to 1.
  EXPECT_EQ(request("query", R"({"limit":1.0})", bearer())["ok"], true);
  // Empty and null bodies are an empty object.
  EXPECT_EQ(request("query", "", bearer())["ok"], true);
  EXPECT_EQ(request("query", " null ", bearer())["ok"], true);
}

TEST_F(Surface, AppendBatch) {
  auto item = [](int i) {
    return nlohmann::json{{"subject", "s:" + std::to_string(i)}, {"predicate", "p"}, {"object", "o"}, {"layer", "state"}};
  };
  // Both items are stored and each carries channel "nats", bringing the store to two quads.
  nlohmann::json two = request("append_batch", nlohmann::json{{"items", {item(1), item(2)}}}.dump(), bearer());
  ASSERT_EQ(two["ok"], true) << two;
  EXPECT_EQ(two["data"]["count"], 2);
  ASSERT_EQ(two["data"]["quads"].size(), 2u);
  for (const auto& q : two["data"]["quads"]) EXPECT_EQ(q["ctx"]["provenance"]["channel"], "nats");
  EXPECT_EQ(stored(), 2);

  struct Case {
    nlohmann::json body;
    std::string code, message;
  };
  // The list holds 10001 items, one more than the store's batch limit named in the expected
  // message.
  nlohmann::json big = nlohmann::json::array();
  for (int i = 0; i < 10001; ++i) big.push_back(item(i));
  // Only the second item carries "actor". It is refused before any write, so nothing from this
  // batch lands.
  nlohmann::json with_actor = {{"items", {item(3), item(4)}}};
  with_actor["items"][1]["actor"] = "mallory";
  // The contract catches a non-list and a non-object element, giving "invalid_payload". A missing
  // or empty list, a bad timestamp, the oversized batch and the caller field reach the operation
  // and give "invalid_request". An empty message means only the code is checked.
  const Case cases[] = {
      {nlohmann::json::object(), "invalid_request", "\"items\" must be a list of append inputs"},
      {{{"items", nlohmann::json::array()}}, "invalid_request", "\"items\" must not be empty"},
      {{{"items", 5}}, "invalid_payload", ""},
      {{{"items", {item(5), 7}}}, "invalid_payload", ""},
      {{{"items", {item(5), {{"subject", "s"}, {"predicate", "p"}, {"object", "o"}, {"layer", "state"}, {"valid_from", "yesterday"}}}}},
       "invalid_request", ""},
      {{{"items", big}}, "invalid_request", "store: batch too large (max 10000, got 10001)"},
      {with_actor, "invalid_request", ""},
  };
  for (const Case& c : cases) {
    nlohmann::json r = request("append_batch", c.body.dump(), bearer());
    EXPECT_EQ(r["error"]["code"], c.code) << r;
    if (!c.message.empty()) {
      EXPECT_EQ(r["error"]["message"], c.message);
    }
  }
  // None of the failing batches changed the store: the count is still the two quads from the first
  // batch.
  EXPECT_EQ(stored(), 2);

  // A read-only caller writes nothing.
  nlohmann::json denied = request("append_batch", nlohmann::json{{"items", {item(9)}}}.dump(), bearer({"vell:read:*"}));
  EXPECT_EQ(denied["error"]["code"], "permission_denied");
  EXPECT_EQ(stored(), 2);

  // Without contracts the element check of the operation answers.
  auto bare = Ingress::New(pub->Conn(), db, issuer.NewVerifier(), "bare");
  ASSERT_TRUE(bare.has_value());
  const std::string reply = (*bare)->handle(base::Context(), "append_batch", bearer().substr(7),
                                            nlohmann::json{{"items", {item(5), 7}}}.dump());
  EXPECT_EQ(nlohmann::json::parse(reply), error("invalid_request", "items[1] must be an object"));
  // A bad valid_to fails as "items[0]: invalid valid_to: " followed by the parser's message.
  const std::string bad_time = (*bare)->handle(
      base::Context(), "append_batch", bearer().substr(7),
      R"({"items":[{"subject":"s","predicate":"p","object":"o","layer":"state","valid_to":"soon"}]})");
  EXPECT_TRUE(nlohmann::json::parse(bad_time)["error"]["message"].get<std::string>().starts_with(
      "items[0]: invalid valid_to: "))
      << bad_time;
}

TEST_F(Surface, NoReplySubjectStillWrites) {
  const std::string body = R"({"subject":"s","predicate":"p","object":"quiet","layer":"state"})";
  natsMsg* msg = nullptr;
  // The message is published with no reply subject. The surface must still handle it and store the
  // quad.
  natsMsg_Create(&msg, "control.write.building.vell.append", nullptr, body.data(), static_cast<int>(body.size()));
  natsMsgHeader_Set(msg, "Authorization", bearer().c_str());
  ASSERT_EQ(natsConnection_PublishMsg(client, msg), NATS_OK);
  natsMsg_Destroy(msg);
  natsConnection_Flush(client);
  // The test polls for up to 200 × 10 ms, two seconds, until the quad is counted.
  for (int i = 0; i < 200 && stored() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(stored(), 1);
}

TEST_F(Surface, BusyWhenEverySlotIsTaken) {
  // The fixture's surface is dropped first, so the zero-capacity one is the only responder on
  // "building".
  ingress.reset();
  auto in = Ingress::New(pub->Conn(), db, issuer.NewVerifier(), "building");
  ASSERT_TRUE(in.has_value());
  (*in)->SetCapacity(0);
  ASSERT_FALSE((*in)->Start());
  // With a bound of 0 the request is refused at admission with the fixed "busy" envelope.
  EXPECT_EQ(request("get", "{}", bearer()), error("busy", "server busy: too many concurrent requests"));
}

TEST_F(Surface, ScopesAndQueueGroups) {
  // The twin joins the "building" queue group, and "campus" subscribes under its own scope.
  auto twin = make("building");
  auto other = make("campus");
  // The instances of one scope share the requests; the other scope sees none of them.
  LogCapture logs;
  for (int i = 0; i < 40; ++i) ASSERT_EQ(request("query", "{}", bearer())["ok"], true);
  std::size_t allowed = 0;
  for (const auto& r : logs.Audit())
    if (r.channel == "nats" && r.decision == "allow") ++allowed;
  // Exactly 40 allows among the 40 requests shows that each request was delivered to one surface
  // only.
  EXPECT_EQ(allowed, 40u);
  EXPECT_EQ(request("query", "{}", bearer(), "campus")["ok"], true);
  // Unsubscribed: the subject has no responder.
  other->unsubscribeAll();
  EXPECT_TRUE(other->WaitIdle(std::chrono::seconds(5)));
  EXPECT_TRUE(request("query", "{}", bearer(), "campus", 300).contains("transport"));
}

TEST(Ingress, NewRefuses) {
  TempDir dir;
  auto st = store::Store::Open(dir.File("vell.db"));
  ASSERT_TRUE(st.has_value());
  std::shared_ptr<store::Store> db = std::move(*st);
  Issuer issuer;
  // The checks run in order: connection, store, verifier, then scope. So each case changes only
  // the argument under test.
  EXPECT_EQ(Ingress::New(nullptr, db, issuer.NewVerifier(), "").error().text(), "ingress: nats connection is required");
  NatsServer server;
  // The publisher supplies a live connection for the checks after the first.
  auto p = events::NewNATSPublisher(server.URL(), "");
  auto nc = std::dynamic_pointer_cast<events::NATSPublisher>(*p)->Conn();
  EXPECT_EQ(Ingress::New(nc, nullptr, issuer.NewVerifier(), "").error().text(), "ingress: store is required");
  EXPECT_EQ(Ingress::New(nc, db, nullptr, "").error().text(), "ingress: verifier is required");
  // An uppercase instance name is refused by the subject builder, and its message is prefixed
  // "ingress: ".
  EXPECT_TRUE(Ingress::New(nc, db, issuer.NewVerifier(), "Bad").error().text().starts_with(
      "ingress: subjects: invalid scope \"Bad\""));
  // An empty instance name falls back to the scope "default".
  EXPECT_EQ((*Ingress::New(nc, db, issuer.NewVerifier(), ""))->Scope(), "default");
}

}  // namespace
}  // namespace ingress
