#include "a2a/card.h"

#include <memory>
#include <utility>

namespace a2a {
namespace {

constexpr char kSchemeName[] = "zul-tessel";

void writeStrings(base::json::Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

void writeSecurity(base::json::Writer& w, const std::vector<SecurityRequirement>& security) {
  w.BeginArray();
  for (const SecurityRequirement& req : security) {
    w.BeginObject();
    for (const auto& [scheme, scopes] : req) {
      w.Key(scheme);
      writeStrings(w, scopes);
    }
    w.EndObject();
  }
  w.EndArray();
}

struct SkillText {
  const char* id;
  const char* name;
  const char* description;
  std::vector<std::string> examples;
  bool write;
};

}  // namespace

AgentCard::AgentCard(std::string card_url, std::string card_version)
    : name("ZUL Vell — Knowledge Engine"),
      description(
          "Knowledge engine storing structured facts (quads) with temporal validity and provenance. Query, assert, "
          "and close facts about buildings, devices, organizations, and more."),
      url(std::move(card_url)),
      version(std::move(card_version)),
      default_input_modes{"application/json"},
      default_output_modes{"application/json"} {
  security_schemes[kSchemeName] = SecurityScheme{
      "Bearer", "JWT", "zul-tessel JWT (Kaven/zul-tessel pkg/zultessel). Required on every /a2a/* request."};
  const SecurityRequirement read = {{kSchemeName, {"vell:read:*"}}};
  const SecurityRequirement write = {{kSchemeName, {"vell:write:*"}}};
  security = {read, write};

  const SkillText skills_text[] = {
      {"query", "Query Knowledge",
       "Search for facts by subject, predicate, object, layer, or temporal point-in-time. Returns matching quads "
       "with provenance.",
       {R"({"action":"query","subject":"sensor-7","predicate":"currentValue"})",
        R"({"action":"query","layer":"state"})"},
       false},
      {"append", "Assert Knowledge",
       "Append a new quad (fact) to the knowledge store. Requires subject, predicate, object, layer. Actor and "
       "source are derived from the authenticated tessel.",
       {R"({"action":"append","subject":"tom","predicate":"type","object":"human","layer":"schema"})"},
       true},
      {"replace", "Replace Value",
       "Atomically close an existing quad and assert a new one with contiguous valid_from. Use for value updates "
       "(e.g. sensor readings). Actor and source are derived from the authenticated tessel.",
       {R"({"action":"replace","old_id":"01JQXYZ...","subject":"sensor-7","predicate":"currentValue","object":"23.1","layer":"state"})"},
       true},
      {"close", "Close Fact",
       "Mark a quad as no longer valid by setting its valid_to timestamp. The fact remains in history. Closed-by "
       "is derived from the authenticated tessel.",
       {R"({"action":"close","id":"01JQXYZ..."})"},
       true},
      {"get", "Get Fact", "Retrieve a specific quad by its ULID.", {R"({"action":"get","id":"01JQXYZ..."})"}, false},
      {"neighbors", "Explore Graph",
       "Find entities connected to a given entity. Supports outbound, inbound, or both directions.",
       {R"({"action":"neighbors","entity":"tom","direction":"outbound"})"},
       false},
      {"traverse", "Traverse Subgraph",
       "Walk the graph N levels deep from a starting entity using BFS, collecting connected entities and their "
       "properties. Use this to get a complete subgraph in one call.",
       {R"({"action":"traverse","entity":"class-1a","depth":2})"},
       false},
      {"search", "Search Knowledge",
       "Find facts by the words they contain when the exact subject, predicate or object is not known. Every word "
       "of the text (at least 3 characters) must occur, in any letter case, whole or as part of a longer word. "
       "Returns matching quads best match first; current facts unless valid_at or include_closed is given.",
       {R"({"action":"search","text":"hvac room"})"},
       false},
  };
  for (const SkillText& s : skills_text)
    skills.push_back(AgentSkill{s.id, s.name, s.description, {}, s.examples, {s.write ? write : read}});
}

void WriteAgentCard(base::json::Writer& w, const AgentCard& card) {
  w.BeginObject()
      .Key("name").String(card.name)
      .Key("description").String(card.description)
      .Key("url").String(card.url)
      .Key("version").String(card.version)
      .Key("protocolVersion").String(card.protocol_version)
      .Key("defaultInputModes");
  writeStrings(w, card.default_input_modes);
  w.Key("defaultOutputModes");
  writeStrings(w, card.default_output_modes);
  w.Key("capabilities").BeginObject()
      .Key("streaming").Bool(card.capabilities.streaming)
      .Key("pushNotifications").Bool(card.capabilities.push_notifications)
      .Key("stateTransitionHistory").Bool(card.capabilities.state_transition_history)
      .EndObject();
  if (!card.security_schemes.empty()) {
    w.Key("securitySchemes").BeginObject();
    for (const auto& [name, s] : card.security_schemes) {
      w.Key(name).BeginObject().Key("type").String("http").Key("scheme").String(s.scheme);
      if (!s.bearer_format.empty()) w.Key("bearerFormat").String(s.bearer_format);
      if (!s.description.empty()) w.Key("description").String(s.description);
      w.EndObject();
    }
    w.EndObject();
  }
  if (!card.security.empty()) {
    w.Key("security");
    writeSecurity(w, card.security);
  }
  w.Key("skills").BeginArray();
  for (const AgentSkill& s : card.skills) {
    w.BeginObject().Key("id").String(s.id).Key("name").String(s.name).Key("description").String(s.description);
    w.Key("tags");
    writeStrings(w, s.tags);
    if (!s.examples.empty()) {
      w.Key("examples");
      writeStrings(w, s.examples);
    }
    if (!s.security.empty()) {
      w.Key("security");
      writeSecurity(w, s.security);
    }
    w.EndObject();
  }
  w.EndArray();
  w.Key("supportsAuthenticatedExtendedCard").Bool(card.supports_authenticated_extended_card);
  w.EndObject();
}

std::string MarshalAgentCard(const AgentCard& card) {
  base::json::Writer w;
  WriteAgentCard(w, card);
  return w.Take();
}

http::Handler NewCardHandler(const AgentCard& card) {
  auto body = std::make_shared<const std::string>(MarshalAgentCard(card));
  return [body](http::Request& req, http::Response& res) {
    if (req.method == "GET" || req.method == "HEAD") {
      res.headers.Set("Access-Control-Allow-Origin", "*");
      http::ReplyJSON(res, 200, *body);
      return;
    }
    if (req.method == "OPTIONS") {
      res.status = 204;
      res.headers.Set("Access-Control-Allow-Origin", "*");
      res.headers.Set("Access-Control-Allow-Methods", "GET, OPTIONS");
      res.headers.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
      return;
    }
    res.headers.Set("Allow", "GET, HEAD, OPTIONS");
    http::ReplyError(res, 405, "method not allowed");
  };
}

}  // namespace a2a
