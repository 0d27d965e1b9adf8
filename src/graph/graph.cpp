#include "graph/graph.h"

#include <deque>
#include <set>
#include <unordered_set>

#include "base/format.h"

namespace graph {
namespace {

// One neighbour query: exactly one of subject and object is the entity.
struct querySide {
  bool outbound;
};

std::vector<querySide> Sides(const std::string& direction) {
  if (direction == "outbound") return {{true}};
  if (direction == "inbound") return {{false}};
  return {{true}, {false}};
}

base::Instant atOrNow(const std::optional<base::Instant>& at) { return at ? *at : base::Instant::Now(); }

int clampLimit(int limit, int def) {
  if (limit < 1) return def;
  return limit > 1000 ? 1000 : limit;
}

quad::QueryInput SideQuery(const querySide& side, const std::string& entity, std::string_view layer,
                           const base::Instant& at, int limit) {
  quad::QueryInput q;
  if (side.outbound) q.subject = entity;
  else q.object = entity;
  if (!layer.empty()) q.layer = std::string(layer);
  q.valid_at = at;
  q.include_closed = false;
  q.limit = limit;
  return q;
}

}  // namespace

void WriteTraverseNode(base::json::Writer& w, const TraverseNode& n) {
  w.BeginObject();
  w.Key("entity").String(n.entity);
  w.Key("depth").Int(n.depth);
  w.Key("properties");
  quad::WriteQuads(w, n.properties);
  w.EndObject();
}

void WriteNeighborsResult(base::json::Writer& w, const NeighborsResult& r) {
  w.BeginObject();
  w.Key("direction").String(r.direction);
  w.Key("entity").String(r.entity);
  w.Key("quads");
  quad::WriteQuads(w, r.quads);
  w.Key("total_count").Int(static_cast<std::int64_t>(r.quads.size()));
  w.Key("valid_at").String(r.valid_at.FormatSeconds());
  w.EndObject();
}

void WriteTraverseResult(base::json::Writer& w, const TraverseResult& r) {
  w.BeginObject();
  w.Key("depth").Int(r.depth);
  w.Key("direction").String(r.direction);
  w.Key("node_count").Int(static_cast<std::int64_t>(r.nodes.size()));
  w.Key("nodes").BeginArray();
  for (const TraverseNode& n : r.nodes) WriteTraverseNode(w, n);
  w.EndArray();
  w.Key("root").String(r.root);
  w.Key("total_quads").Int(r.total_quads);
  w.Key("valid_at").String(r.valid_at.FormatSeconds());
  w.EndObject();
}

base::Result<std::string> normalizeDirection(std::string_view word) {
  if (word.empty()) return std::string("both");
  if (word == "outbound" || word == "inbound" || word == "both") return std::string(word);
  return base::Fail(base::Errorf("invalid direction: %q (must be outbound, inbound, or both)", word));
}

base::Result<NeighborsResult> Neighbors(const base::Context& ctx, store::Store& s, std::string_view entity,
                                        std::string_view direction, std::string_view predicate,
                                        std::string_view layer, std::optional<base::Instant> at, int limit) {
  if (entity.empty()) return base::Fail(base::Error::New("\"entity\" is required"));
  auto dir = normalizeDirection(direction);
  if (!dir) return base::Fail(dir.error());
  limit = clampLimit(limit, 100);
  NeighborsResult r{std::string(entity), *dir, atOrNow(at), {}};
  for (const querySide& side : Sides(r.direction)) {
    quad::QueryInput q = SideQuery(side, r.entity, layer, r.valid_at, limit);
    if (!predicate.empty()) q.predicate = std::string(predicate);
    auto page = s.Query(ctx, q);
    if (!page) return base::Fail(page.error());
    for (auto& quad : page->quads) r.quads.push_back(std::move(quad));
  }
  if (r.quads.size() > static_cast<std::size_t>(limit)) r.quads.resize(static_cast<std::size_t>(limit));
  if (auto* m = s.Metrics()) m->IncNeighbors();
  return r;
}

base::Result<TraverseResult> Traverse(const base::Context& ctx, store::Store& s, std::string_view root, int depth,
                                      std::string_view direction, const std::vector<std::string>& predicates,
                                      std::string_view layer, std::optional<base::Instant> at, int limit) {
  if (root.empty()) return base::Fail(base::Error::New("\"entity\" is required"));
  auto dir = normalizeDirection(direction);
  if (!dir) return base::Fail(dir.error());
  limit = clampLimit(limit, 200);
  const std::set<std::string, std::less<>> wanted(predicates.begin(), predicates.end());
  const int max_depth = depth < 1 ? 2 : depth > 5 ? 5 : depth;

  TraverseResult r{std::string(root), max_depth, *dir, atOrNow(at), {}, 0};
  std::unordered_set<std::string> visited{r.root};
  std::deque<std::pair<std::string, int>> queue{{r.root, 0}};
  while (!queue.empty() && r.total_quads < limit) {
    auto [entity, d] = std::move(queue.front());
    queue.pop_front();
    TraverseNode node{entity, d, {}};
    std::vector<quad::Quad> found;
    for (const querySide& side : Sides(r.direction)) {
      auto page = s.Query(ctx, SideQuery(side, entity, layer, r.valid_at, limit - r.total_quads));
      if (!page) return base::Fail(page.error());
      for (auto& q : page->quads) found.push_back(std::move(q));
    }
    for (auto& q : found) {
      if (!wanted.empty() && !wanted.contains(q.predicate)) continue;  // neither gathered nor followed
      const std::string other = q.object == entity ? q.subject : q.object;
      node.properties.push_back(std::move(q));
      if (++r.total_quads >= limit) break;  // the quad reaching the limit is kept, its other end not queued
      if (d < max_depth && visited.insert(other).second) queue.emplace_back(other, d + 1);
    }
    if (!node.properties.empty()) r.nodes.push_back(std::move(node));
  }
  if (auto* m = s.Metrics()) m->IncTraverse();
  return r;
}

}  // namespace graph
