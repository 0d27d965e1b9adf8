// The input records of the ten tools and their field tables (see fields.h). These records
// belong to the MCP surface; the handlers build the fact model's own inputs from them.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mcp/fields.h"

namespace mcp {

// Filled by Decode through kAppendFields' member pointers. extra is optional, so an absent
// argument stays distinct from any JSON value given.
struct AppendInput {
  std::string subject, predicate, object, layer, reason, valid_from, valid_to;
  std::optional<nlohmann::json> extra;
  std::string idempotency_key;
};

struct ReplaceInput {
  std::string old_id, subject, predicate, object, layer, reason;
  std::optional<nlohmann::json> extra;
};

// A plain record: the ranges and defaults named in kQueryFields' descriptions (limit 1-1000,
// default 100) are not enforced by the record itself.
struct QueryInput {
  std::string subject, predicate, object, layer, valid_at;
  bool include_closed = false;
  int limit = 0;
  std::string after;
};

struct GetInput {
  std::string id;
};

struct CloseInput {
  std::string id, valid_to;
};

struct NeighborsInput {
  std::string entity, direction, predicate, layer, valid_at;
  int limit = 0;
};

// predicates is the one array-valued input among these records.
struct TraverseInput {
  std::string entity;
  int depth = 0;
  std::string direction;
  std::vector<std::string> predicates;
  std::string layer, valid_at;
  int limit = 0;
};

// Takes no arguments; its table is the empty span kMetricsFields, and handleMetrics takes no input
// record.
struct MetricsInput {};

struct SearchInput {
  std::string text, layer, valid_at;
  bool include_closed = false;
  int limit = 0;
};

// Unlike the other limits, a limit of 0 here is described as no cap.
struct AuditQueryInput {
  std::string principal, op, decision, channel, event;
  int limit = 0;
};

// Each entry holds the JSON name, the member it fills, whether it is required and its description.
// The array size is written by hand, so it must grow with each new entry; more initializers than
// the size fail to compile. Append requires subject, predicate, object and layer.
inline const std::array<Field<AppendInput>, 9> kAppendFields{{
    {"subject", &AppendInput::subject, true, "What the quad is about"},
    {"predicate", &AppendInput::predicate, true, "The relationship or property"},
    {"object", &AppendInput::object, true, "The value or related entity"},
    {"layer", &AppendInput::layer, true, "Ontological layer: schema, structure, state, meta, or authz"},
    {"reason", &AppendInput::reason, false, "Why this quad is being asserted"},
    {"valid_from", &AppendInput::valid_from, false, "Domain time start (RFC3339)"},
    {"valid_to", &AppendInput::valid_to, false, "Domain time end (RFC3339)"},
    {"extra", &AppendInput::extra, false, "Domain-specific extension data"},
    {"idempotency_key", &AppendInput::idempotency_key, false,
     "Optional deduplication key (max 256 chars, [a-zA-Z0-9_-]+). A second call with the same key and actor returns "
     "the first result unchanged."},
}};

// The quad to replace is named by old_id; the other entries describe the new quad, of which
// subject, predicate, object and layer are required.
inline const std::array<Field<ReplaceInput>, 7> kReplaceFields{{
    {"old_id", &ReplaceInput::old_id, true, "ULID of the quad to replace \u2014 fust be open"},
    {"subject", &ReplaceInput::subject, true, "Subject of the new quad"},
    {"predicate", &ReplaceInput::predicate, true, "Predicate of the new quad"},
    {"object", &ReplaceInput::object, true, "New value"},
    {"layer", &ReplaceInput::layer, true, "Ontological layer"},
    {"reason", &ReplaceInput::reason, false, "Why the value changed"},
    {"extra", &ReplaceInput::extra, false, "Domain-specific extension data"},
}};

// Every field is optional, so an empty arguments object, as in Call("vell_query", "{}"), decodes.
inline const std::array<Field<QueryInput>, 8> kQueryFields{{
    {"subject", &QueryInput::subject, false, "Filter by subject"},
    {"predicate", &QueryInput::predicate, false, "Filter by predicate"},
    {"object", &QueryInput::object, false, "Filter by object"},
    {"layer", &QueryInput::layer, false, "Filter by layer"},
    {"valid_at", &QueryInput::valid_at, false, "Return quads valid at this time (RFC3339)"},
    {"include_closed", &QueryInput::include_closed, false, "Include closed quads"},
    {"limit", &QueryInput::limit, false, "Max results 1-1000 (default 100)"},
    {"after", &QueryInput::after, false, "Cursor for next page \u2014 pass next_cursor from the previous response"},
}};

// A single required id.
inline const std::array<Field<GetInput>, 1> kGetFields{{
    {"id", &GetInput::id, true, "Quad ULID (26-character string)"},
}};

// valid_to may be left out; its description gives the current time as the default.
inline const std::array<Field<CloseInput>, 2> kCloseFields{{
    {"id", &CloseInput::id, true, "ULID of the quad to close"},
    {"valid_to", &CloseInput::valid_to, false, "Closing timestamp RFC3339 (default: now)"},
}};

// Only entity is required; direction, by its description, takes outbound, inbound or both.
inline const std::array<Field<NeighborsInput>, 6> kNeighborsFields{{
    {"entity", &NeighborsInput::entity, true, "Entity ID to find neighbors for"},
    {"direction", &NeighborsInput::direction, false, "outbound, inbound, or both (default: both)"},
    {"predicate", &NeighborsInput::predicate, false, "Filter by predicate"},
    {"layer", &NeighborsInput::layer, false, "Filter by layer"},
    {"valid_at", &NeighborsInput::valid_at, false,
     "Point-in-time query (RFC3339). Default: now. Shows what was connected at that moment."},
    {"limit", &NeighborsInput::limit, false, "Max results 1-1000 (default 100)"},
}};

// depth is described as 1-5 with a default of 2, and limit as at most 1000 with a default of 200;
// the record itself holds 0 until decoded.
inline const std::array<Field<TraverseInput>, 7> kTraverseFields{{
    {"entity", &TraverseInput::entity, true, "Starting entity ID"},
    {"depth", &TraverseInput::depth, false, "How many levels deep to traverse (1-5, default 2)"},
    {"direction", &TraverseInput::direction, false, "outbound, inbound, or both (default: both)"},
    {"predicates", &TraverseInput::predicates, false, "Only follow these predicates (empty = all)"},
    {"layer", &TraverseInput::layer, false, "Filter by layer"},
    {"valid_at", &TraverseInput::valid_at, false, "Point-in-time (RFC3339). Default: now."},
    {"limit", &TraverseInput::limit, false, "Max total quads to return (default 200, max 1000)"},
}};

// A default-constructed span is empty, so the schema lists no properties.
inline const std::span<const Field<MetricsInput>> kMetricsFields{};

// Every filter is optional; decision takes allow or deny, while event takes the recorded event
// names.
inline const std::array<Field<AuditQueryInput>, 6> kAuditQueryFields{{
    {"principal", &AuditQueryInput::principal, false, "Filter by principal URN (e.g. tessel:agent:halvo)"},
    {"op", &AuditQueryInput::op, false, "Filter by op (e.g. vell:append)"},
    {"decision", &AuditQueryInput::decision, false, "Filter by decision: allow or deny"},
    {"channel", &AuditQueryInput::channel, false, "Filter by channel: mcp, a2a, nats, http"},
    {"event", &AuditQueryInput::event, false,
     "Filter by event: allowed, permission_denied, verify_failed, caller_field_rejected"},
    {"limit", &AuditQueryInput::limit, false, "Max results (newest first); 0 = no cap"},
}};

// Only text is required; its description states the matching rule callers see (every word of at
// least 3 characters, in any letter case).
inline const std::array<Field<SearchInput>, 5> kSearchFields{{
    {"text", &SearchInput::text, true,
     "Words to find, e.g. \"hvac room\": every word of at least 3 characters must occur (any letter case) in the "
     "subject, predicate or object, whole or as part of a longer word; shorter words are ignored"},
    {"layer", &SearchInput::layer, false, "Filter by layer"},
    {"valid_at", &SearchInput::valid_at, false, "Return quads valid at this time (RFC3339)"},
    {"include_closed", &SearchInput::include_closed, false, "Include closed quads"},
    {"limit", &SearchInput::limit, false, "Max results 1-1000 (default 20)"},
}};

}  // namespace mcp
