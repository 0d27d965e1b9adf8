/*
 * Appends quads to the store, one at a time or in batches, with an optional idempotency key scoped
 * to the appending actor. Append runs its insert through group_->Run. AppendBatch takes its own
 * connection and transaction and reuses one prepared statement for every item. A keyed insert that
 * changes no row means the key is already stored: the earlier row is re-read by its stored key and
 * returned in place of a new quad. Only newly stored quads go through afterAppend, which
 * publishes, counts and audits.
 */
#include <optional>
#include <unordered_map>

#include "base/format.h"
#include "store/db.h"
#include "store/group.h"
#include "store/rows.h"
#include "store/store.h"

namespace store {
namespace {

// Leaves idempotency_key out, so unkeyed rows store NULL there.
const std::string kInsert =
    "INSERT INTO quads (id, subject, predicate, object, ctx, appended_at) VALUES (?, ?, ?, ?, ?, ?)";
// OR IGNORE skips a conflicting row without an error and leaves Changes() at 0; that is how a
// repeated key is detected.
const std::string kInsertKeyed =
    "INSERT OR IGNORE INTO quads (id, subject, predicate, object, ctx, appended_at, idempotency_key) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";
// Selects kQuadColumns so scanQuad can rebuild the stored quad.
const std::string kByKey = std::string("SELECT ") + kQuadColumns + " FROM quads WHERE idempotency_key = ?";

// Prefixes the key with the actor. For example, actor "agent:a" and key "k1" give "agent:a/k1", so
// two actors using "k1" get separate rows.
std::string StoredKey(const quad::AppendInput& in) {
  return in.ctx.provenance.actor + "/" + in.idempotency_key;
}

// Builds the returned quad from the input and the append instant, without reading the row back.
quad::Quad Built(const quad::AppendInput& in, std::string id, const base::Instant& at) {
  return quad::Quad{std::move(id), in.subject, in.predicate, in.object, in.ctx, at};
}

}  // namespace

// Each hook is optional and runs in this order: publish the assertion, count the append, then
// audit.
void Store::afterAppend(const base::Context& ctx, const quad::Quad& q) {
  if (pub_) pub_->FactAsserted(q);
  if (metrics_) metrics_->IncAppend();
  if (audit_) audit_(ctx, "vell:append", q.id);
}

// Expects exactly one row. SQLITE_DONE means the key vanished between the ignored insert and this
// read. Every failure here is wrapped as internal.
base::Result<quad::Quad> Store::fetchByIdempotencyKey(db::Conn& conn, std::string_view stored_key) {
  auto st = conn.Prepare(kByKey);
  if (!st) return base::Fail(internalErr("store: idempotency re-fetch: %w", st.error()));
  st->Text(1, stored_key);
  const int rc = st->Step();
  if (rc == SQLITE_DONE)
    return base::Fail(internalErr("store: idempotency re-fetch: key not found (concurrent delete?)"));
  if (rc != SQLITE_ROW) return base::Fail(internalErr("store: idempotency re-fetch: %w", conn.Error()));
  quad::Quad q;
  if (auto err = scanQuad(*st, q)) return base::Fail(err);
  return q;
}

// Validation errors are returned unwrapped, not as internal errors. The id, the instant and the
// ctx JSON are computed once, before the work runs, so the quad built afterwards matches the
// stored row.
base::Result<quad::Quad> Store::Append(const base::Context& ctx, const quad::AppendInput& in) {
  if (auto err = quad::Validate(in)) return base::Fail(err);
  std::string id = quad::NewID();
  const base::Instant now = base::Instant::Now();
  const std::string at = now.Format();
  const std::string ctx_json = quad::MarshalCtx(in.ctx);
  const bool keyed = !in.idempotency_key.empty();
  std::optional<quad::Quad> earlier;
  base::Error err = group_->Run(ctx, [&](db::Conn& conn) -> base::Error {
    auto st = conn.Prepare(keyed ? kInsertKeyed : kInsert);
    if (!st) return internalErr("store: append: %w", st.error());
    std::string stored;
    st->Ref(1, id).Ref(2, in.subject).Ref(3, in.predicate).Ref(4, in.object).Ref(5, ctx_json).Ref(6, at);
    if (keyed) {
      stored = StoredKey(in);
      st->Ref(7, stored);
    }
    // Any step result other than done, including a trigger abort, becomes an internal error.
    if (st->Step() != SQLITE_DONE) return internalErr("store: append: %w", conn.Error());
    // An ignored insert means the key is already stored: hand back that first quad, unchanged.
    if (keyed && conn.Changes() == 0) {
      auto q = fetchByIdempotencyKey(conn, stored);
      if (!q) return q.error();
      earlier = std::move(*q);
    }
    return {};
  });
  if (err) return base::Fail(err);
  // A repeated key returns the first quad unchanged and skips afterAppend, so a repeat neither
  // publishes nor counts.
  if (earlier) return std::move(*earlier);
  quad::Quad q = Built(in, std::move(id), now);
  afterAppend(ctx, q);
  return q;
}

// The size, per-item validation and in-batch duplicate checks all run before any database access,
// so a refused batch stores nothing. An empty batch returns an empty vector without taking a
// connection.
base::Result<std::vector<quad::Quad>> Store::AppendBatch(const base::Context& ctx,
                                                         std::span<const quad::AppendInput> inputs) {
  if (inputs.size() > kMaxBatch)
    return base::Fail(base::Errorf("store: batch too large (max 10000, got %d)", inputs.size()));
  if (inputs.empty()) return std::vector<quad::Quad>{};
  for (std::size_t i = 0; i < inputs.size(); ++i)
    if (auto err = quad::Validate(inputs[i])) return base::Fail(base::Errorf("store: batch[%d]: %w", i, err));

  // storedKey stays empty for unkeyed items. isNew is set only when the item's insert changed a
  // row. q is filled for new rows, and after the commit for keyed rows whose insert was ignored.
  struct itemMeta {
    quad::Quad q;
    std::string storedKey;
    bool isNew = false;
  };
  std::vector<itemMeta> items(inputs.size());
  // Maps each stored key to its first index. Two items with the same actor and key are refused,
  // because OR IGNORE would otherwise silently fold the second into the first. Example: keys at
  // indexes 1 and 2 give "batch[2] ... already at index 1".
  std::unordered_map<std::string, std::size_t> seen;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].idempotency_key.empty()) continue;
    items[i].storedKey = StoredKey(inputs[i]);
    auto [it, fresh] = seen.emplace(items[i].storedKey, i);
    if (!fresh)
      return base::Fail(base::Errorf("store: batch[%d]: duplicate idempotency_key %q (already at index %d)", i,
                                     inputs[i].idempotency_key, it->second));
  }

  // Every item in the batch shares this one instant.
  const base::Instant now = base::Instant::Now();
  const std::string at = now.Format();
  {
    // The block limits how long the connection is held; afterAppend runs only after it ends.
    // Returning before Commit stores nothing, as the failing-trigger test shows.
    auto conn = db_->Acquire(ctx);
    if (!conn) return base::Fail(internalErr("store: begin tx: %w", conn.error()));
    db::Tx tx(**conn);
    if (auto err = tx.Begin()) return base::Fail(internalErr("store: begin tx: %w", err));
    // One keyed statement serves every item; unkeyed items bind NULL as their key.
    auto st = (*conn)->Prepare(kInsertKeyed);
    if (!st) return base::Fail(internalErr("store: prepare: %w", st.error()));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const quad::AppendInput& in = inputs[i];
      std::string id = quad::NewID();
      const std::string ctx_json = quad::MarshalCtx(in.ctx);
      st->Ref(1, id).Ref(2, in.subject).Ref(3, in.predicate).Ref(4, in.object).Ref(5, ctx_json).Ref(6, at);
      if (items[i].storedKey.empty()) st->Null(7);
      else st->Ref(7, items[i].storedKey);
      const int rc = st->Step();
      if (rc != SQLITE_DONE) return base::Fail(internalErr("store: batch[%d] insert: %w", i, (*conn)->Error()));
      // One changed row means this item was inserted. Zero means its stored key already exists,
      // and the earlier row is fetched after the commit.
      if ((*conn)->Changes() == 1) {
        items[i].isNew = true;
        items[i].q = Built(in, std::move(id), now);
      }
      // Clears the finished step so the statement can be bound and stepped again for the next
      // item.
      st->Reset();
    }
    if (auto err = tx.Commit()) return base::Fail(internalErr("store: commit: %w", err));
    // Re-reads earlier quads for ignored keyed items on the same connection, after the commit.
    for (auto& item : items) {
      if (item.isNew || item.storedKey.empty()) continue;
      auto q = fetchByIdempotencyKey(**conn, item.storedKey);
      if (!q) return base::Fail(q.error());
      item.q = std::move(*q);
    }
  }
  std::vector<quad::Quad> out;
  out.reserve(items.size());
  // The output keeps input order. Only new items are announced, also in input order.
  for (auto& item : items) {
    if (item.isNew) afterAppend(ctx, item.q);
    out.push_back(std::move(item.q));
  }
  return out;
}

}  // namespace store
