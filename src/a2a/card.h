// The A2A agent card: the public description of an agent (identity, endpoint, security
// schemes, skills) in the protocol's JSON form, this service's own card, and the HTTP handler
// that serves a card.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "http/http.h"

namespace a2a {

// The protocol version cards announce.
inline constexpr char kProtocolVersion[] = "0.3";

// One alternative of a security requirement: scheme name -> scopes, all needed together.
using SecurityRequirement = std::map<std::string, std::vector<std::string>>;

// An HTTP authentication scheme ("type": "http"), the only kind this service offers.
struct SecurityScheme {
  std::string scheme;         // "Bearer"
  std::string bearer_format;  // empty: none
  std::string description;    // empty: none
};

struct AgentSkill {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> tags;  // written even when empty: clients require the member
  std::vector<std::string> examples;
  std::vector<SecurityRequirement> security;
};

struct AgentCapabilities {
  bool streaming = false;
  bool push_notifications = false;
  bool state_transition_history = false;
};

struct AgentCard {
  AgentCard() = default;
  // This service's card, served at url with the program's version.
  AgentCard(std::string url, std::string version);

  std::string name;
  std::string description;
  std::string url;
  std::string version;
  std::string protocol_version = kProtocolVersion;
  std::vector<std::string> default_input_modes;
  std::vector<std::string> default_output_modes;
  AgentCapabilities capabilities;
  std::map<std::string, SecurityScheme> security_schemes;
  std::vector<SecurityRequirement> security;  // alternatives, in order
  std::vector<AgentSkill> skills;
  bool supports_authenticated_extended_card = false;
};

void WriteAgentCard(base::json::Writer& w, const AgentCard& card);
std::string MarshalAgentCard(const AgentCard& card);

// Serves the card, serialised once: GET and HEAD answer it as "application/json"; OPTIONS
// answers a cross-origin preflight allowing "GET, OPTIONS"; other methods get 405.
http::Handler NewCardHandler(const AgentCard& card);

}  // namespace a2a
