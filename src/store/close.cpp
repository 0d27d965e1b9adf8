/*
 * Closes a quad by writing valid_to into its ctx JSON, and replaces a quad by closing the old one
 * and inserting an open successor in the same unit of work. Both run their SQL through
 * group_->Run. Only after success do they publish the retraction (and, for Replace, the new
 * assertion), bump a metric and write an audit entry.
 */
#include <sqlite3.h>

#include "base/format.h"
#include "store/db.h"
#include "store/group.h"
#include "store/rows.h"
#include "store/store.h"

namespace store {
namespace {

// Both operations write valid_to the same way; only CloseQuad tests valid_from, and it does
// so as instants (the stored text keeps the offset it was appended with).
const std::string kClose =
    "UPDATE quads SET ctx = json_set(ctx, '$.valid_to', ?) WHERE id = ? AND valid_to IS NULL "
    "AND (valid_from IS NULL OR vell_instant(valid_from) < ?)";
// Has no valid_from condition; Replace only needs the old quad to be open.
const std::string kCloseOld = "UPDATE quads SET ctx = json_set(ctx, '$.valid_to', ?) WHERE id = ? AND valid_to IS NULL";
const std::string kInsert =
    "INSERT INTO quads (id, subject, predicate, object, ctx, appended_at) VALUES (?, ?, ?, ?, ?, ?)";

}  // namespace

// An empty id or closed_by is refused before any database access. valid_to is written as UTC text,
// and its sortable form is compared with vell_instant(valid_from), so stored offsets do not skew
// the order.
base::Error Store::CloseQuad(const base::Context& ctx, std::string_view id, const base::Instant& valid_to,
                             std::string_view closed_by) {
  if (id.empty()) return base::Error::New("store: quad_id is required");
  if (closed_by.empty()) return base::Error::New("store: closed_by is required");
  const std::string t = valid_to.UTC().Format();
  base::Error err = group_->Run(ctx, [&](db::Conn& conn) -> base::Error {
    auto st = conn.Prepare(kClose);
    if (!st) return internalErr("store: close quad: %w", st.error());
    st->Text(1, t).Text(2, id).Text(3, valid_to.FormatSortable());
    if (st->Step() != SQLITE_DONE) return internalErr("store: close quad: %w", conn.Error());
    // Exactly one changed row means the quad was closed. Otherwise the row is read back to tell
    // which condition failed.
    if (conn.Changes() == 1) return {};
    // Find out why, outside the refused statement.
    auto read = conn.Prepare("SELECT ctx FROM quads WHERE id = ?");
    if (!read) return internalErr("store: read quad: %w", read.error());
    read->Text(1, id);
    const int rc = read->Step();
    // A missing quad is a plain error, not an internal one.
    if (rc == SQLITE_DONE) return base::Errorf("store: quad %s not found", id);
    if (rc != SQLITE_ROW) return internalErr("store: read quad: %w", conn.Error());
    auto c = quad::UnmarshalCtx(read->ColumnText(0));
    if (!c) return internalErr("store: unmarshal ctx: %w", c.error());
    // If the quad is still open, the only remaining reason for the refusal is valid_to not being
    // after valid_from.
    if (c->valid_to) return ErrAlreadyClosed;
    return base::Error::New("store: valid_to must be after valid_from");
  });
  if (err) return err;
  // Publishes the caller's valid_to instant, not the UTC text.
  if (pub_) pub_->FactRetracted(id, valid_to);
  if (metrics_) metrics_->IncClose();
  if (audit_) audit_(ctx, "vell:close", id);
  return {};
}

// in is taken by value, so its valid_from is overwritten with now and any value the caller set is
// ignored. A successor that already has valid_to is refused.
base::Result<quad::Quad> Store::Replace(const base::Context& ctx, std::string_view old_id, quad::AppendInput in) {
  if (old_id.empty()) return base::Fail(base::Error::New("store: oldID is required"));
  if (in.ctx.valid_to)
    return base::Fail(base::Error::New("store: replace: new quad must be open (valid_to must be nil)"));
  const base::Instant now = base::Instant::Now();
  const std::string now_text = now.Format();
  in.ctx.valid_from = now;
  // Validation runs after valid_from is set, so it sees the successor exactly as it will be
  // stored.
  if (auto err = quad::Validate(in)) return base::Fail(err);
  std::string id = quad::NewID();
  const std::string ctx_json = quad::MarshalCtx(in.ctx);
  // The close and the successor commit together: the work's savepoint undoes the close when
  // the insert fails.
  base::Error err = group_->Run(ctx, [&](db::Conn& conn) -> base::Error {
    auto close = conn.Prepare(kCloseOld);
    if (!close) return internalErr("store: close old: %w", close.error());
    close->Text(1, now_text).Text(2, old_id);
    if (close->Step() != SQLITE_DONE) return internalErr("store: close old: %w", conn.Error());
    // Zero changed rows covers both a missing id and an already closed quad, and both are reported
    // as ErrNotOpen.
    if (conn.Changes() != 1) return ErrNotOpen;
    auto insert = conn.Prepare(kInsert);
    if (!insert) return internalErr("store: insert new: %w", insert.error());
    // The successor's appended_at is the same now_text that became the old quad's valid_to.
    insert->Text(1, id).Text(2, in.subject).Text(3, in.predicate).Text(4, in.object).Text(5, ctx_json).Text(6, now_text);
    if (insert->Step() != SQLITE_DONE) return internalErr("store: insert new: %w", conn.Error());
    return {};
  });
  if (err) return base::Fail(err);
  quad::Quad q{std::move(id), std::move(in.subject), std::move(in.predicate), std::move(in.object), std::move(in.ctx),
               now};
  // Publishes the retraction of the old quad before the assertion of its successor; the audit
  // entry names the new id.
  if (pub_) {
    pub_->FactRetracted(old_id, now);
    pub_->FactAsserted(q);
  }
  if (metrics_) metrics_->IncReplace();
  if (audit_) audit_(ctx, "vell:replace", q.id);
  return q;
}

}  // namespace store
