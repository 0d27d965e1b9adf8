/*
 * Turns a decoded JSON command object and an authenticated principal into a store or graph call,
 * and renders the result as JSON text. Run dispatches eight op names to their handlers, and
 * handleAppendBatch is called on its own. Members are read leniently: an absent or mistyped member
 * becomes an empty string, 0, false or an empty list, and the store or graph decides what that
 * means. Only timestamps fail here, as "invalid <key>". Write handlers refuse caller-supplied
 * identity fields and build provenance from the principal and the surface's channel. A surface
 * flag decides whether closing an already closed quad counts as success.
 */
#include "jsoncmd/jsoncmd.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "authz/audit.h"
#include "base/format.h"
#include "base/instant.h"
#include "base/json.h"
#include "graph/graph.h"
#include "quad/quad.h"
#include "store/store.h"
#include "surface/surface.h"

namespace jsoncmd {
namespace {

// Every accessor goes through here, so a body that is not an object reads as having no members at
// all.
const nlohmann::json* member(const Object& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool present(const Object& obj, std::string_view key) { return member(obj, key) != nullptr; }

std::string text(const Object& obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  // A non-string value reads as empty, so {"id":7} is treated like a missing id.
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// A JSON number truncated toward zero, saturating at the integer range; 0 for anything else.
std::int64_t wholeNumber(const Object& obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  if (v == nullptr || !v->is_number()) return 0;
  // Signed integers are returned as they are.
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    const std::uint64_t u = v->get<std::uint64_t>();
    // An unsigned value above the signed range saturates: 18446744073709551615 becomes INT64_MAX.
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  // Truncation goes toward zero: 2.9 becomes 2 and -2.9 becomes -2.
  const double d = std::trunc(v->get<double>());
  if (std::isnan(d)) return 0;
  // The bound 9.2e18 lies below INT64_MAX (about 9.223e18), so the cast below cannot overflow, and
  // infinities saturate here as well.
  if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

int wholeInt(const Object& obj, std::string_view key) {
  const std::int64_t n = wholeNumber(obj, key);
  // The 64-bit value is saturated again to int, so 3e9 becomes INT_MAX.
  if (n > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (n < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(n);
}

bool flag(const Object& obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  // Only a JSON true counts: the string "true" or the number 1 reads as false.
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::vector<std::string> textList(const Object& obj, std::string_view key) {
  std::vector<std::string> out;
  const nlohmann::json* v = member(obj, key);
  if (v == nullptr || !v->is_array()) return out;
  // Non-string elements are skipped, so ["a",1,"b"] gives {"a","b"}.
  for (const nlohmann::json& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// The instant under key: none when the text is empty, else the parsed text or
// "invalid <key>: <the parser's message>".
base::Result<std::optional<base::Instant>> instant(const Object& obj, std::string_view key) {
  const std::string t = text(obj, key);
  // A missing or non-string timestamp becomes no instant rather than an error.
  if (t.empty()) return std::optional<base::Instant>();
  base::Result<base::Instant> at = base::Instant::Parse(t);
  // The key is named in the message, for example "invalid valid_to: " followed by the parser's
  // text.
  if (!at) return base::Fail(base::Errorf("invalid %s: %w", key, at.error()));
  return std::optional<base::Instant>(*at);
}

// The "limit" member through the surface's clamp; dflt when it is absent or not a number.
int limit(const Object& obj, int (*clamp)(std::int64_t), int dflt) {
  const nlohmann::json* v = member(obj, "limit");
  // A limit given as a string, such as "5", takes the default. A number, even 1.0 or 0, goes
  // through the clamp.
  return v != nullptr && v->is_number() ? clamp(wholeNumber(obj, "limit")) : dflt;
}

std::optional<std::string> filter(const Object& obj, std::string_view key) {
  std::string t = text(obj, key);
  // An empty string and an absent key both mean no filter.
  if (t.empty()) return std::nullopt;
  return t;
}

std::string quadJSON(const quad::Quad& q) {
  base::json::Writer w;
  quad::WriteQuad(w, q);
  // The quad is written compact, then indented through marshalJSON.
  return marshalJSON(w.str());
}

}  // namespace

// Two-space indentation is used for every indented reply.
std::string marshalJSON(std::string_view compact) { return base::json::Indent(compact, "  "); }

base::Error Operations::rejectCallerField(const base::Context& ctx, std::string_view key,
                                          const authz::Principal& p) const {
  // The rejection is logged with channel, key and principal before the error is built, so each
  // refused field leaves an audit record.
  authz::LogCallerFieldRejected(ctx, surface_.channel, key, p);
  return base::Errorf(
      "field %q removed in zul-vell Phase B; identity is now derived from the authenticated tessel. "
      "See spec/auth-zul-tessel-integration.",
      key);
}

base::Error Operations::refuseCallerIdentity(const base::Context& ctx, const Object& obj,
                                             const authz::Principal& p) const {
  // "actor" is checked before "source", and the first one present is reported. A member counts as
  // present even when its value is null.
  for (std::string_view key : {"actor", "source"})
    if (present(obj, key)) return rejectCallerField(ctx, key, p);
  return {};
}

// The text fields never fail. Only the two timestamps can end conversion, and their error is
// returned unchanged. Provenance comes from the principal, the channel and the optional "reason",
// never from a body member.
base::Result<quad::AppendInput> Operations::appendInput(const Object& obj, const authz::Principal& p) const {
  quad::AppendInput in;
  in.subject = text(obj, "subject");
  in.predicate = text(obj, "predicate");
  in.object = text(obj, "object");
  in.ctx.layer = text(obj, "layer");
  in.idempotency_key = text(obj, "idempotency_key");
  auto from = instant(obj, "valid_from");
  if (!from) return base::Fail(from.error());
  auto to = instant(obj, "valid_to");
  if (!to) return base::Fail(to.error());
  in.ctx.valid_from = *from;
  in.ctx.valid_to = *to;
  in.ctx.provenance = surface::ProvenanceOf(p, surface_.channel, text(obj, "reason"));
  return in;
}

base::Result<std::string> Operations::handleAppend(const base::Context& ctx, const Object& obj,
                                                   const authz::Principal& p) const {
  // Caller identity is refused before any other check, so a body that has "actor" fails on that
  // field even if the rest of it is invalid.
  if (base::Error refused = refuseCallerIdentity(ctx, obj, p)) return base::Fail(refused);
  base::Result<quad::AppendInput> in = appendInput(obj, p);
  if (!in) return base::Fail(in.error());
  base::Result<quad::Quad> q = store_.Append(ctx, *in);
  if (!q) return base::Fail(q.error());
  return quadJSON(*q);
}

base::Result<std::string> Operations::handleAppendBatch(const base::Context& ctx, const Object& obj,
                                                        const authz::Principal& p) const {
  const nlohmann::json* items = member(obj, "items");
  // A missing "items" and a non-array one give the same message, while an empty array gets its
  // own.
  if (items == nullptr || !items->is_array()) return base::Fail(base::Error::New("\"items\" must be a list of append inputs"));
  if (items->empty()) return base::Fail(base::Error::New("\"items\" must not be empty"));
  std::vector<quad::AppendInput> inputs;
  inputs.reserve(items->size());
  // Every item is checked and converted before the store is called. So [valid, 7] fails as
  // "items[1] must be an object" without calling AppendBatch at all.
  for (std::size_t i = 0; i < items->size(); ++i) {
    const nlohmann::json& item = (*items)[i];
    if (!item.is_object()) return base::Fail(base::Errorf("items[%d] must be an object", i));
    if (base::Error refused = refuseCallerIdentity(ctx, item, p)) return base::Fail(refused);
    base::Result<quad::AppendInput> in = appendInput(item, p);
    if (!in) return base::Fail(base::Errorf("items[%d]: %w", i, in.error()));
    inputs.push_back(std::move(*in));
  }
  // The store's own errors, such as the batch size limit, are passed through unchanged.
  base::Result<std::vector<quad::Quad>> stored = store_.AppendBatch(ctx, inputs);
  if (!stored) return base::Fail(stored.error());
  base::json::Writer w;
  // The reply has the shape {"count": n, "quads": [...]}, indented.
  w.BeginObject().Key("count").Int(static_cast<std::int64_t>(stored->size())).Key("quads");
  quad::WriteQuads(w, *stored);
  w.EndObject();
  return marshalJSON(w.str());
}

base::Result<std::string> Operations::handleReplace(const base::Context& ctx, const Object& obj,
                                                    const authz::Principal& p) const {
  if (base::Error refused = refuseCallerIdentity(ctx, obj, p)) return base::Fail(refused);
  // old_id is checked before the new fields are read. The new fields are then passed to Replace
  // without any check here.
  const std::string old_id = text(obj, "old_id");
  if (old_id.empty()) return base::Fail(base::Error::New("\"old_id\" is required"));

  // Unlike append, replace reads no valid_from, valid_to or idempotency_key, so those members of
  // the body are ignored.
  quad::AppendInput in;
  in.subject = text(obj, "subject");
  in.predicate = text(obj, "predicate");
  in.object = text(obj, "object");
  in.ctx.layer = text(obj, "layer");
  in.ctx.provenance = surface::ProvenanceOf(p, surface_.channel, text(obj, "reason"));

  base::Result<quad::Quad> q = store_.Replace(ctx, old_id, std::move(in));
  if (!q) return base::Fail(q.error());
  return quadJSON(*q);
}

base::Result<std::string> Operations::handleClose(const base::Context& ctx, const Object& obj,
                                                  const authz::Principal& p) const {
  // "closed_by" is refused outright. The store receives the closer from the principal's Actor
  // instead.
  if (present(obj, "closed_by")) return base::Fail(rejectCallerField(ctx, "closed_by", p));
  const std::string id = text(obj, "id");
  if (id.empty()) return base::Fail(base::Error::New("\"id\" is required"));
  auto to = instant(obj, "valid_to");
  if (!to) return base::Fail(to.error());
  // Without valid_to, the quad closes at the current time.
  const base::Instant at = to->value_or(base::Instant::Now());

  if (base::Error err = store_.CloseQuad(ctx, id, at, p.Actor())) {
    // Only a surface whose flag is set, and only ErrAlreadyClosed, turn the failure into
    // {"already_closed": true, "id": ...}. On any other surface the error is returned as it is.
    if (surface_.already_closed_succeeds && Is(err, store::ErrAlreadyClosed)) {
      base::json::Writer w;
      w.BeginObject().Key("already_closed").Bool(true).Key("id").String(id).EndObject();
      return marshalJSON(w.str());
    }
    return base::Fail(err);
  }
  base::json::Writer w;
  w.BeginObject().Key("status").String("closed").Key("id").String(id).EndObject();
  // This reply skips marshalJSON, so it stays compact.
  return w.Take();
}

base::Result<std::string> Operations::handleQuery(const base::Context& ctx, const Object& obj) const {
  quad::QueryInput f;
  f.subject = filter(obj, "subject");
  f.predicate = filter(obj, "predicate");
  f.object = filter(obj, "object");
  f.layer = filter(obj, "layer");
  f.include_closed = flag(obj, "include_closed");
  // The limit defaults to 100 when it is absent or not a number, and the query clamp applies
  // otherwise.
  f.limit = limit(obj, surface::ClampQueryLimit, 100);
  auto at = instant(obj, "valid_at");
  if (!at) return base::Fail(at.error());
  f.valid_at = *at;
  f.after = text(obj, "after");

  // The page and the total come from two separate store calls with the same filter, and either
  // failure fails the whole request.
  base::Result<store::Store::Page> page = store_.Query(ctx, f);
  if (!page) return base::Fail(page.error());
  base::Result<std::int64_t> total = store_.Count(ctx, f);
  if (!total) return base::Fail(total.error());

  base::json::Writer w;
  w.BeginObject();
  w.Key("count").Int(static_cast<std::int64_t>(page->quads.size()));
  w.Key("next_cursor").String(page->next_cursor);
  w.Key("quads");
  quad::WriteQuads(w, page->quads);
  w.Key("total_count").Int(*total);
  w.EndObject();
  return marshalJSON(w.str());
}

base::Result<std::string> Operations::handleGet(const base::Context& ctx, const Object& obj) const {
  const std::string id = text(obj, "id");
  if (id.empty()) return base::Fail(base::Error::New("\"id\" is required"));
  base::Result<quad::Quad> q = store_.Get(ctx, id);
  if (!q) return base::Fail(q.error());
  return quadJSON(*q);
}

base::Result<std::string> Operations::handleNeighbors(const base::Context& ctx, const Object& obj) const {
  auto at = instant(obj, "valid_at");
  if (!at) return base::Fail(at.error());
  // Entity, direction, predicate and layer are passed as raw text, and an absent limit as 0, so
  // their defaults and checks belong to graph::Neighbors.
  base::Result<graph::NeighborsResult> r =
      graph::Neighbors(ctx, store_, text(obj, "entity"), text(obj, "direction"), text(obj, "predicate"),
                       text(obj, "layer"), *at, wholeInt(obj, "limit"));
  if (!r) return base::Fail(r.error());

  base::json::Writer w;
  graph::WriteNeighborsResult(w, *r);
  return marshalJSON(w.str());
}

base::Result<std::string> Operations::handleTraverse(const base::Context& ctx, const Object& obj) const {
  auto at = instant(obj, "valid_at");
  if (!at) return base::Fail(at.error());
  // An absent depth or limit arrives as 0. A non-string entry in predicates is dropped before the
  // call.
  base::Result<graph::TraverseResult> r =
      graph::Traverse(ctx, store_, text(obj, "entity"), wholeInt(obj, "depth"), text(obj, "direction"),
                      textList(obj, "predicates"), text(obj, "layer"), *at, wholeInt(obj, "limit"));
  if (!r) return base::Fail(r.error());

  base::json::Writer w;
  graph::WriteTraverseResult(w, *r);
  return marshalJSON(w.str());
}

base::Result<std::string> Operations::handleSearch(const base::Context& ctx, const Object& obj) const {
  quad::SearchInput in;
  in.text = text(obj, "text");
  in.layer = filter(obj, "layer");
  in.include_closed = flag(obj, "include_closed");
  // Search defaults to 20 results and uses its own clamp, unlike query's 100.
  in.limit = limit(obj, surface::ClampSearchLimit, 20);
  auto at = instant(obj, "valid_at");
  if (!at) return base::Fail(at.error());
  in.valid_at = *at;

  // The store checks the text, for example refusing a search with no word of at least 3
  // characters.
  base::Result<std::vector<quad::Quad>> found = store_.Search(ctx, in);
  if (!found) return base::Fail(found.error());
  base::json::Writer w;
  quad::WriteSearchResult(w, *found);
  return marshalJSON(w.str());
}

bool Operations::Known(std::string_view op) {
  // This list holds the same eight names Run dispatches. "append_batch" is in neither, since it
  // has its own entry point.
  for (std::string_view k : {"vell:append", "vell:replace", "vell:close", "vell:query", "vell:get",
                             "vell:neighbors", "vell:traverse", "vell:search"})
    if (op == k) return true;
  return false;
}

base::Result<std::string> Operations::Run(const base::Context& ctx, std::string_view op, const Object& obj,
                                          const authz::Principal& p) const {
  if (op == "vell:append") return handleAppend(ctx, obj, p);
  if (op == "vell:replace") return handleReplace(ctx, obj, p);
  if (op == "vell:close") return handleClose(ctx, obj, p);
  if (op == "vell:query") return handleQuery(ctx, obj);
  if (op == "vell:get") return handleGet(ctx, obj);
  if (op == "vell:neighbors") return handleNeighbors(ctx, obj);
  if (op == "vell:traverse") return handleTraverse(ctx, obj);
  if (op == "vell:search") return handleSearch(ctx, obj);
  // The unknown name is quoted in the message.
  return base::Fail(base::Errorf("jsoncmd: unknown operation %q", op));
}

}  // namespace jsoncmd
