#include "a2a/card.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_parse.h"

namespace a2a {
namespace {

using Json = nlohmann::json;

Json parse(std::string_view text) {
  auto p = base::json::Parse(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p ? p->value : Json();
}

std::vector<std::string> keys(const Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

// The keys of the first object in a JSON text, in the order they were written.
std::vector<std::string> writtenOrder(std::string_view text) {
  base::json::Reader r(text);
  std::vector<std::string> out;
  std::string key;
  if (!r.BeginObject()) return out;
  while (r.NextKey(key)) {
    out.push_back(key);
    r.Skip();
  }
  return out;
}

TEST(CardTest, ServiceCardShape) {
  const std::string text = MarshalAgentCard(AgentCard("https://vell.example/a2a/", "1.2.3"));
  EXPECT_EQ(writtenOrder(text),
            (std::vector<std::string>{"name", "description", "url", "version", "protocolVersion", "defaultInputModes",
                                      "defaultOutputModes", "capabilities", "securitySchemes", "security", "skills",
                                      "supportsAuthenticatedExtendedCard"}));
  const Json card = parse(text);
  EXPECT_EQ(card["name"], "ZUL Vell \xE2\x80\x94 Knowledge Engine");
  EXPECT_EQ(card["description"],
            "Knowledge engine storing structured facts (quads) with temporal validity and provenance. Query, assert, "
            "and close facts about buildings, devices, organizations, and more.");
  EXPECT_EQ(card["url"], "https://vell.example/a2a/");
  EXPECT_EQ(card["version"], "1.2.3");
  EXPECT_EQ(card["protocolVersion"], "0.3");
  EXPECT_EQ(card["defaultInputModes"], parse(R"(["application/json"])"));
  EXPECT_EQ(card["defaultOutputModes"], parse(R"(["application/json"])"));
  EXPECT_EQ(card["capabilities"], parse(R"({"streaming":false,"pushNotifications":false,"stateTransitionHistory":false})"));
  EXPECT_EQ(card["supportsAuthenticatedExtendedCard"], false);
  EXPECT_EQ(card["securitySchemes"],
            parse(R"({"zul-tessel":{"type":"http","scheme":"Bearer","bearerFormat":"JWT",)"
                  R"("description":"zul-tessel JWT (Kaven/zul-tessel pkg/zultessel). Required on every /a2a/* request."}})"));
  EXPECT_EQ(card["security"], parse(R"([{"zul-tessel":["vell:read:*"]},{"zul-tessel":["vell:write:*"]}])"));

  const Json& skills = card["skills"];
  ASSERT_EQ(skills.size(), 8u);
  std::vector<std::string> ids;
  for (const Json& s : skills) {
    ids.push_back(s["id"]);
    EXPECT_EQ(keys(s), (std::vector<std::string>{"description", "examples", "id", "name", "security", "tags"}));
    EXPECT_EQ(s["tags"], Json::array());
    EXPECT_EQ(s["security"].size(), 1u);
  }
  EXPECT_EQ(ids,
            (std::vector<std::string>{"query", "append", "replace", "close", "get", "neighbors", "traverse", "search"}));
  const Json& append = skills[1];
  EXPECT_EQ(append["name"], "Assert Knowledge");
  EXPECT_EQ(append["description"],
            "Append a new quad (fact) to the knowledge store. Requires subject, predicate, object, layer. Actor and "
            "source are derived from the authenticated tessel.");
  EXPECT_EQ(append["examples"],
            parse(R"(["{\"action\":\"append\",\"subject\":\"tom\",\"predicate\":\"type\",\"object\":\"human\",\"layer\":\"schema\"}"])"));
  EXPECT_EQ(append["security"], parse(R"([{"zul-tessel":["vell:write:*"]}])"));
  EXPECT_EQ(skills[0]["examples"].size(), 2u);
  EXPECT_EQ(skills[0]["security"], parse(R"([{"zul-tessel":["vell:read:*"]}])"));
  EXPECT_EQ(skills[6]["examples"][0], R"({"action":"traverse","entity":"class-1a","depth":2})");
  EXPECT_EQ(skills[7]["name"], "Search Knowledge");
  EXPECT_EQ(skills[7]["examples"], parse(R"(["{\"action\":\"search\",\"text\":\"hvac room\"}"])"));
  EXPECT_EQ(skills[7]["security"], parse(R"([{"zul-tessel":["vell:read:*"]}])"));
}

http::Response call(const http::Handler& h, std::string method) {
  http::Request req;
  req.method = std::move(method);
  req.target = req.path = req.raw_path = "/.well-known/agent.json";
  http::Response res;
  h(req, res);
  return res;
}

TEST(CardTest, HandlerAnswersByMethod) {
  const AgentCard card("http://127.0.0.1:8080", "0.1.0");
  const http::Handler h = NewCardHandler(card);

  for (const char* method : {"GET", "HEAD"}) {
    http::Response res = call(h, method);
    EXPECT_EQ(res.status, 200) << method;
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(res.body, MarshalAgentCard(card));
  }

  http::Response pre = call(h, "OPTIONS");
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Methods"), "GET, OPTIONS");
  EXPECT_NE(pre.headers.Get("Access-Control-Allow-Headers"), "");
  EXPECT_EQ(pre.body, "");

  for (const char* method : {"POST", "PUT", "DELETE"}) {
    http::Response res = call(h, method);
    EXPECT_EQ(res.status, 405) << method;
    EXPECT_EQ(res.body, R"({"error":"method not allowed"})");
    EXPECT_EQ(res.headers.Get("Allow"), "GET, HEAD, OPTIONS");
  }
}

}  // namespace
}  // namespace a2a
