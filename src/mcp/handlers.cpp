// The ten tool handlers: each turns its input record into one store or graph operation and
// the outcome into a tool result.
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "graph/graph.h"
#include "mcp/mcp.h"
#include "metrics/collector.h"
#include "quad/quad.h"
#include "surface/surface.h"

namespace mcp {
namespace {

// The channel recorded in each write's provenance.
constexpr std::string_view kChannel = "mcp";

// The compact JSON of extra, or empty when there is none.
std::string encodeExtra(const std::optional<nlohmann::json>& extra) {
  // A null extra is treated like an absent one, so nothing is stored for it.
  if (!extra || extra->is_null()) return {};
  base::json::Writer w;
  w.Value(*extra);
  return w.Take();
}

ToolResult quadResult(const quad::Quad& q) {
  return mcpJSONOf([&](base::json::Writer& w) { quad::WriteQuad(w, q); });
}

}  // namespace

// An empty text means no time was given and yields an empty optional, leaving the default to the
// caller; a non-empty text must parse, and the error names the field.
base::Result<std::optional<base::Instant>> parseRFC3339(std::string_view text, std::string_view field) {
  if (text.empty()) return std::optional<base::Instant>();
  base::Result<base::Instant> t = base::Instant::Parse(text);
  if (!t) return base::Fail(base::Errorf("invalid timestamp for %s: expected RFC3339", field));
  return std::optional<base::Instant>(*t);
}

// The caller's principal is needed for provenance, so it is checked before anything else; each
// failure up to the store call is returned through mcpError.
base::Result<ToolResult> handleAppend(const base::Context& ctx, store::Store& s, const AppendInput& in) {
  auto p = principalFromCtx(ctx);
  if (!p) return mcpError(p.error().text());
  auto from = parseRFC3339(in.valid_from, "valid_from");
  if (!from) return mcpError(from.error().text());
  auto to = parseRFC3339(in.valid_to, "valid_to");
  if (!to) return mcpError(to.error().text());

  quad::AppendInput a;
  a.subject = in.subject;
  a.predicate = in.predicate;
  a.object = in.object;
  a.ctx.valid_from = *from;
  a.ctx.valid_to = *to;
  a.ctx.layer = in.layer;
  a.ctx.provenance = surface::ProvenanceOf(**p, kChannel, in.reason);
  a.ctx.extra = encodeExtra(in.extra);
  // Passed through unchanged; what it does with repeated calls is up to the store's Append.
  a.idempotency_key = in.idempotency_key;
  base::Result<quad::Quad> q = s.Append(ctx, a);
  if (!q) return storeErrResult(ctx, q.error());
  return quadResult(*q);
}

// Unlike append, no validity times are read from the input; the new quad keeps the defaults of
// quad::AppendInput.
base::Result<ToolResult> handleReplace(const base::Context& ctx, store::Store& s, const ReplaceInput& in) {
  auto p = principalFromCtx(ctx);
  if (!p) return mcpError(p.error().text());
  quad::AppendInput a;
  a.subject = in.subject;
  a.predicate = in.predicate;
  a.object = in.object;
  a.ctx.layer = in.layer;
  a.ctx.provenance = surface::ProvenanceOf(**p, kChannel, in.reason);
  a.ctx.extra = encodeExtra(in.extra);
  base::Result<quad::Quad> q = s.Replace(ctx, in.old_id, std::move(a));
  if (!q) return storeErrResult(ctx, q.error());
  return quadResult(*q);
}

base::Result<ToolResult> handleQuery(const base::Context& ctx, store::Store& s, const QueryInput& in) {
  auto at = parseRFC3339(in.valid_at, "valid_at");
  if (!at) return mcpError(at.error().text());
  quad::QueryInput f;
  // An empty string means "no filter" for that part, so only non-empty values are set.
  if (!in.subject.empty()) f.subject = in.subject;
  if (!in.predicate.empty()) f.predicate = in.predicate;
  if (!in.object.empty()) f.object = in.object;
  if (!in.layer.empty()) f.layer = in.layer;
  f.valid_at = *at;
  f.include_closed = in.include_closed;
  // The requested limit is clamped by the surface helper, so zero or out-of-range values are never
  // handed to the store.
  f.limit = surface::ClampQueryLimit(in.limit);
  f.after = in.after;

  base::Result<store::Store::Page> page = s.Query(ctx, f);
  if (!page) return storeErrResult(ctx, page.error());
  // A second store call with the same filter supplies total_count; if it fails, the page already
  // read is discarded.
  base::Result<std::int64_t> total = s.Count(ctx, f);
  if (!total) return storeErrResult(ctx, total.error());
  return mcpJSONOf([&](base::json::Writer& w) {
    w.BeginObject().Key("quads");
    quad::WriteQuads(w, page->quads);
    w.Key("total_count").Int(*total);
    // next_cursor is written only when the store returned one.
    if (!page->next_cursor.empty()) w.Key("next_cursor").String(page->next_cursor);
    w.EndObject();
  });
}

base::Result<ToolResult> handleGet(const base::Context& ctx, store::Store& s, const GetInput& in) {
  base::Result<quad::Quad> q = s.Get(ctx, in.id);
  if (!q) return storeErrResult(ctx, q.error());
  return quadResult(*q);
}

base::Result<ToolResult> handleClose(const base::Context& ctx, store::Store& s, const CloseInput& in) {
  auto p = principalFromCtx(ctx);
  if (!p) return mcpError(p.error().text());
  auto to = parseRFC3339(in.valid_to, "valid_to");
  if (!to) return mcpError(to.error().text());
  // Without valid_to the quad is closed at the current time.
  const base::Instant at = to->value_or(base::Instant::Now());
  if (base::Error err = s.CloseQuad(ctx, in.id, at, (*p)->Actor())) {
    // Closing a quad that is already closed is answered as a result with already_closed true; any
    // other error goes through storeErrResult.
    if (Is(err, store::ErrAlreadyClosed)) {
      return mcpJSONOf([&](base::json::Writer& w) {
        w.BeginObject().Key("already_closed").Bool(true).Key("id").String(in.id).EndObject();
      });
    }
    return storeErrResult(ctx, err);
  }
  ToolResult r;
  // Success is plain text naming the closed ID.
  r.content.push_back({base::Sprintf("Quad %s closed successfully", in.id)});
  return r;
}

base::Result<ToolResult> handleNeighbors(const base::Context& ctx, store::Store& s, const NeighborsInput& in) {
  auto at = parseRFC3339(in.valid_at, "valid_at");
  if (!at) return mcpError(at.error().text());
  // Direction, predicate and limit are passed unclamped; the graph function decides how to treat
  // them.
  base::Result<graph::NeighborsResult> r =
      graph::Neighbors(ctx, s, in.entity, in.direction, in.predicate, in.layer, *at, in.limit);
  if (!r) return storeErrResult(ctx, r.error());
  return mcpJSONOf([&](base::json::Writer& w) { graph::WriteNeighborsResult(w, *r); });
}

base::Result<ToolResult> handleTraverse(const base::Context& ctx, store::Store& s, const TraverseInput& in) {
  auto at = parseRFC3339(in.valid_at, "valid_at");
  if (!at) return mcpError(at.error().text());
  base::Result<graph::TraverseResult> r =
      graph::Traverse(ctx, s, in.entity, in.depth, in.direction, in.predicates, in.layer, *at, in.limit);
  if (!r) return storeErrResult(ctx, r.error());
  return mcpJSONOf([&](base::json::Writer& w) { graph::WriteTraverseResult(w, *r); });
}

base::Result<ToolResult> handleSearch(const base::Context& ctx, store::Store& s, const SearchInput& in) {
  auto at = parseRFC3339(in.valid_at, "valid_at");
  if (!at) return mcpError(at.error().text());
  quad::SearchInput q;
  q.text = in.text;
  if (!in.layer.empty()) q.layer = in.layer;
  q.valid_at = *at;
  q.include_closed = in.include_closed;
  // Clamped by the search helper, separate from the query limit.
  q.limit = surface::ClampSearchLimit(in.limit);

  base::Result<std::vector<quad::Quad>> found = s.Search(ctx, q);
  if (!found) return storeErrResult(ctx, found.error());
  return mcpJSONOf([&](base::json::Writer& w) { quad::WriteSearchResult(w, *found); });
}

// Reads only the store's metrics snapshot and ignores the context.
base::Result<ToolResult> handleMetrics(const base::Context&, store::Store& s) {
  const metrics::Snapshot snap = s.MetricsSnapshot();
  return mcpJSONOf([&](base::json::Writer& w) { metrics::WriteSnapshot(w, snap); });
}

base::Result<ToolResult> handleAuditQuery(const base::Context&, const authz::AuditSink* sink,
                                          const AuditQueryInput& in) {
  // Without a sink the call still succeeds, with a note and an empty records array.
  if (sink == nullptr) {
    return mcpJSONOf([](base::json::Writer& w) {
      w.BeginObject().Key("note").String("audit sink not configured on this instance");
      w.Key("records").BeginArray().EndArray().EndObject();
    });
  }
  const std::vector<authz::AuditRecord> records =
      sink->Query({in.principal, in.op, in.decision, in.channel, in.event, in.limit});
  return mcpJSONOf([&](base::json::Writer& w) {
    w.BeginObject().Key("count").Int(static_cast<std::int64_t>(records.size())).Key("records").BeginArray();
    for (const authz::AuditRecord& r : records) authz::WriteAuditRecord(w, r);
    w.EndArray().EndObject();
  }, base::json::Escape::Html);  // audit records keep their escaped JSON form
}

}  // namespace mcp
