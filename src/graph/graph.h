// The graph the quads form: a quad whose object is another entity's id is an edge from its
// subject to that entity. Neighbours and bounded breadth-first traversal at one instant of
// domain time, built only on the store's Query.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/instant.h"
#include "base/json.h"
#include "quad/quad.h"
#include "store/store.h"

namespace graph {

struct NeighborsResult {
  std::string entity;
  std::string direction;  // after defaulting
  base::Instant valid_at;
  std::vector<quad::Quad> quads;  // outbound side first, each side in id order
};

struct TraverseNode {
  std::string entity;
  int depth = 0;
  std::vector<quad::Quad> properties;
};

// {"entity":..., "depth":..., "properties":[quads]}
void WriteTraverseNode(base::json::Writer& w, const TraverseNode& n);

struct TraverseResult {
  std::string root;
  int depth = 0;  // after defaulting and capping
  std::string direction;
  base::Instant valid_at;
  std::vector<TraverseNode> nodes;  // in no defined order
  int total_quads = 0;
};

// The result maps every surface returns (keys in sorted order): {"direction", "entity",
// "quads", "total_count", "valid_at"} and {"depth", "direction", "node_count", "nodes",
// "root", "total_quads", "valid_at"}, the instant in whole seconds in the offset it carries.
void WriteNeighborsResult(base::json::Writer& w, const NeighborsResult& r);
void WriteTraverseResult(base::json::Writer& w, const TraverseResult& r);

// "" gives "both"; "outbound", "inbound", "both" as they are; anything else is an error.
base::Result<std::string> normalizeDirection(std::string_view word);

// Empty texts mean no filter; no instant means now; limit below 1 means 100, above 1000 1000.
base::Result<NeighborsResult> Neighbors(const base::Context& ctx, store::Store& s, std::string_view entity,
                                        std::string_view direction, std::string_view predicate,
                                        std::string_view layer, std::optional<base::Instant> at, int limit);

// Depth below 1 means 2, above 5 means 5; limit below 1 means 200, above 1000 1000; an empty
// predicate list follows every predicate.
base::Result<TraverseResult> Traverse(const base::Context& ctx, store::Store& s, std::string_view root, int depth,
                                      std::string_view direction, const std::vector<std::string>& predicates,
                                      std::string_view layer, std::optional<base::Instant> at, int limit);

}  // namespace graph
