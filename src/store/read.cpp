/*
 * Reads quads back from the SQLite store: Get looks up one row by id, Query returns one page in
 * ascending id order with a cursor for the next page, and Count totals the same matches over every
 * page. Query and Count share filterClauses, which builds the WHERE text together with the ordered
 * values for its placeholders. Bind attaches those values as parameters 1..n, and Query adds a
 * LIMIT value as parameter n+1. scanQuad decodes each row in kQuadColumns order. A successful Get
 * or Query bumps the optional metrics collector; Count never does.
 */
#include <sqlite3.h>

#include <algorithm>

#include "base/format.h"
#include "store/db.h"
#include "store/rows.h"
#include "store/store.h"

namespace store {
namespace {

// Used when the input's limit is 0; a negative limit drops the LIMIT clause altogether.
constexpr int kDefaultPage = 1000;

// The filter conditions of a query, in order, with their values.
struct Filter {
  // Each "?" in where has its value in args at the same position, and Bind relies on that pairing.
  std::string where;  // "" or " WHERE ..."
  std::vector<std::string> args;
};

// with_cursor adds the "id > after" condition; Count passes false so that its total spans all
// pages.
Filter filterClauses(const quad::QueryInput& in, bool with_cursor) {
  std::vector<std::string> conds;
  Filter f;
  auto add = [&](std::string cond, std::string arg) {
    conds.push_back(std::move(cond));
    f.args.push_back(std::move(arg));
  };
  // For example, subject and layer set give " WHERE subject = ? AND layer = ?" with args {subject,
  // layer}.
  if (in.subject) add("subject = ?", *in.subject);
  if (in.predicate) add("predicate = ?", *in.predicate);
  if (in.object) add("object = ?", *in.object);
  if (in.layer) add("layer = ?", *in.layer);
  // Only the queryable keys reach this point (validated), so the statement text holds no
  // caller text besides them.
  for (const auto& [key, value] : in.ctx_filters) add("json_extract(ctx, '$." + key + "') = ?", value);
  // A point in time takes precedence, so include_closed has no effect when valid_at is set.
  if (in.valid_at) {
    // Validity instants compare as instants: the stored texts keep the offset and fraction
    // they were written with, so both sides go through the same sortable form.
    const std::string t = in.valid_at->FormatSortable();
    add("(valid_from IS NULL OR vell_instant(valid_from) <= ?)", t);
    add("(valid_to IS NULL OR vell_instant(valid_to) > ?)", t);
  } else if (!in.include_closed) {
    // This condition carries no value, so it goes straight into conds; going through add would
    // misalign args with the placeholders.
    conds.push_back("valid_to IS NULL");
  }
  // The comparison is strict, so the cursor row, which was the last one of the previous page, is
  // not returned again.
  if (with_cursor && !in.after.empty()) add("id > ?", in.after);
  for (std::size_t i = 0; i < conds.size(); ++i) f.where += (i == 0 ? " WHERE " : " AND ") + conds[i];
  return f;
}

void Bind(db::Stmt& st, const std::vector<std::string>& args) {
  // SQLite parameter indexes start at 1.
  for (std::size_t i = 0; i < args.size(); ++i) st.Text(static_cast<int>(i) + 1, args[i]);
}

}  // namespace

// Reads columns 0..5 by position, so the statement must be on a row selected with kQuadColumns. An
// appended_at that fails to parse leaves q.appended_at as it was, and no error is returned.
base::Error scanQuad(const db::Stmt& st, quad::Quad& q) {
  q.id = st.ColumnView(0);
  q.subject = st.ColumnView(1);
  q.predicate = st.ColumnView(2);
  q.object = st.ColumnView(3);
  if (auto err = quad::UnmarshalCtx(st.ColumnView(4), q.ctx)) return internalErr("store: unmarshal ctx: %w", err);
  if (auto t = base::Instant::Parse(st.ColumnView(5))) q.appended_at = *t;
  return {};
}

base::Result<quad::Quad> Store::Get(const base::Context& ctx, std::string_view id) {
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Fail(internalErr("store: get: %w", conn.error()));
  auto st = (*conn)->Prepare(std::string("SELECT ") + kQuadColumns + " FROM quads WHERE id = ?");
  if (!st) return base::Fail(internalErr("store: get: %w", st.error()));
  st->Text(1, id);
  const int rc = st->Step();
  // No row gives a plain not-found error rather than an internal one; any other step result is a
  // storage failure.
  if (rc == SQLITE_DONE) return base::Fail(base::Errorf("store: quad %s not found", id));
  if (rc != SQLITE_ROW) return base::Fail(internalErr("store: get: %w", (*conn)->Error()));
  quad::Quad q;
  if (auto err = scanQuad(*st, q)) return base::Fail(err);
  if (metrics_) metrics_->IncGet();
  return q;
}

base::Result<Store::Page> Store::Query(const base::Context& ctx, const quad::QueryInput& in) {
  if (auto err = quad::Validate(in)) return base::Fail(err);
  Filter f = filterClauses(in, true);
  std::string sql = std::string("SELECT ") + kQuadColumns + " FROM quads" + f.where + " ORDER BY id ASC";
  // A limit of 0 gives 1000 and 5 gives 5; -1 leaves page negative, so no LIMIT is added and every
  // match is returned.
  const int page = in.limit != 0 ? in.limit : kDefaultPage;
  if (page > 0) sql += " LIMIT ?";
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Fail(internalErr("store: query: %w", conn.error()));
  auto st = (*conn)->Prepare(sql);
  if (!st) return base::Fail(internalErr("store: query: %w", st.error()));
  Bind(*st, f.args);
  // The LIMIT placeholder follows all filter values, so its index is args.size() + 1.
  if (page > 0) st->Int(static_cast<int>(f.args.size()) + 1, page);
  Page out;
  // The reserve is capped at kDefaultPage so a very large limit does not preallocate a huge
  // vector.
  if (page > 0) out.quads.reserve(static_cast<std::size_t>(std::min(page, kDefaultPage)));
  int rc;
  while ((rc = st->Step()) == SQLITE_ROW)
    if (auto err = scanQuad(*st, out.quads.emplace_back())) return base::Fail(err);
  if (rc != SQLITE_DONE) return base::Fail(internalErr("store: rows: %w", (*conn)->Error()));
  // A cursor is given only for a full page. With 12 matches and a limit of 5, the pages hold 5, 5
  // and 2, and the last has no cursor. With exactly 10 matches, the second page is full, so it
  // still gets a cursor and the third page comes back empty.
  if (page > 0 && out.quads.size() == static_cast<std::size_t>(page)) out.next_cursor = out.quads.back().id;
  if (metrics_) metrics_->IncQuery();
  return out;
}

base::Result<std::int64_t> Store::Count(const base::Context& ctx, const quad::QueryInput& in) {
  if (auto err = quad::Validate(in)) return base::Fail(err);
  const Filter f = filterClauses(in, false);
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Fail(internalErr("store: count: %w", conn.error()));
  auto st = (*conn)->Prepare("SELECT COUNT(*) FROM quads" + f.where);
  if (!st) return base::Fail(internalErr("store: count: %w", st.error()));
  Bind(*st, f.args);
  if (st->Step() != SQLITE_ROW) return base::Fail(internalErr("store: count: %w", (*conn)->Error()));
  // COUNT(*) yields exactly one row even when nothing matches.
  return st->ColumnInt(0);
}

metrics::Snapshot Store::MetricsSnapshot() const { return metrics_ ? metrics_->Snapshot() : metrics::Snapshot{}; }

}  // namespace store
