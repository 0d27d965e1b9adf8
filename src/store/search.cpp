#include <sqlite3.h>

#include <algorithm>

#include "base/format.h"
#include "base/utf8.h"
#include "store/db.h"
#include "store/rows.h"
#include "store/store.h"

namespace store {
namespace {

constexpr int kDefaultHits = 20;
constexpr int kMaxHits = 1000;
// A search is a few words; a longer text is refused rather than turned into thousands of terms.
constexpr std::size_t kMaxTextBytes = 4096;

// The full-text query for text: each word of three characters or more as a quoted string, so
// that nothing in the text is read as query syntax; all of them must match. Invalid UTF-8 is
// read as U+FFFD. Empty when no word qualifies.
std::string matchExpression(std::string_view text) {
  std::string expr, word;
  std::size_t runes = 0;
  auto flush = [&] {
    if (runes >= 3) {
      if (!expr.empty()) expr += ' ';
      expr += '"';
      for (char c : word) {
        if (c == '"') expr += '"';
        expr += c;
      }
      expr += '"';
    }
    word.clear();
    runes = 0;
  };
  for (std::size_t i = 0; i < text.size();) {
    const base::utf8::Rune r = base::utf8::Decode(text, i);
    i += r.size;
    if (base::utf8::IsSpace(r.value)) {
      flush();
      continue;
    }
    base::utf8::Append(word, r.value);
    ++runes;
  }
  flush();
  return expr;
}

}  // namespace

base::Result<std::vector<quad::Quad>> Store::Search(const base::Context& ctx, const quad::SearchInput& in) {
  if (in.text.size() > kMaxTextBytes)
    return base::Fail(base::Errorf("search: text longer than %d bytes", kMaxTextBytes));
  const std::string match = matchExpression(in.text);
  if (match.empty()) return base::Fail(base::Error::New("search: text must contain a word of at least 3 characters"));
  const int limit = in.limit <= 0 ? kDefaultHits : std::min(in.limit, kMaxHits);

  std::string sql = std::string("WITH hits AS (SELECT rowid AS rid, vell_rank(quads_fts) AS score FROM quads_fts "
                                "WHERE quads_fts MATCH ?) SELECT ") +
                    kQuadColumns + " FROM hits JOIN quads ON quads.rowid = hits.rid";
  std::vector<std::string> args{match};
  std::vector<std::string> conds;
  if (in.layer) {
    conds.push_back("layer = ?");
    args.push_back(*in.layer);
  }
  if (in.valid_at) {
    // Instants compare as instants, as in queries.
    const std::string t = in.valid_at->FormatSortable();
    conds.push_back("(valid_from IS NULL OR vell_instant(valid_from) <= ?)");
    args.push_back(t);
    conds.push_back("(valid_to IS NULL OR vell_instant(valid_to) > ?)");
    args.push_back(t);
  } else if (!in.include_closed) {
    conds.push_back("valid_to IS NULL");
  }
  for (std::size_t i = 0; i < conds.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conds[i];
  sql += " ORDER BY hits.score, quads.id LIMIT ?";

  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Fail(internalErr("store: search: %w", conn.error()));
  auto st = (*conn)->Prepare(sql);
  if (!st) return base::Fail(internalErr("store: search: %w", st.error()));
  for (std::size_t i = 0; i < args.size(); ++i) st->Text(static_cast<int>(i) + 1, args[i]);
  st->Int(static_cast<int>(args.size()) + 1, limit);
  std::vector<quad::Quad> out;
  int rc;
  while ((rc = st->Step()) == SQLITE_ROW)
    if (auto err = scanQuad(*st, out.emplace_back())) return base::Fail(err);
  if (rc != SQLITE_DONE) return base::Fail(internalErr("store: search: %w", (*conn)->Error()));
  return out;
}

}  // namespace store
