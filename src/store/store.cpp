#include "store/store.h"

#include <sqlite3.h>

#include <algorithm>

#include "base/embed.h"
#include "base/format.h"
#include "quad/quad.h"
#include "store/db.h"
#include "store/group.h"

namespace store {

const base::EmbeddedFS& migrations();  // the embedded "migrations" folder

const base::Error ErrInternal = base::Error::New("internal storage error");
const base::Error ErrNotOpen = base::Error::New("store: quad is not open or does not exist");
const base::Error ErrAlreadyClosed = base::Error::New("store: quad already closed");

namespace {

constexpr int kMaxConns = 4;

// The file part of a path; settings written after a "?" are ignored, since the store sets
// the busy timeout, the write-ahead log and foreign keys on every connection itself.
std::string FileOf(std::string_view path) { return std::string(path.substr(0, path.find('?'))); }

// The number of migrations the file has had.
base::Result<std::int64_t> userVersion(db::Conn& conn) {
  auto st = conn.Prepare("PRAGMA user_version");
  if (!st) return base::Fail(st.error());
  if (st->Step() != SQLITE_ROW) return base::Fail(conn.Error());
  return st->ColumnInt(0);
}

}  // namespace

Store::Store(std::unique_ptr<db::Pool> pool)
    : db_(std::move(pool)), group_(std::make_unique<db::GroupCommit>(*db_)) {}
Store::~Store() { Close(); }

base::Result<std::unique_ptr<Store>> Store::Open(std::string_view path) {
  auto pool = std::make_unique<db::Pool>(FileOf(path), kMaxConns);
  const base::EmbeddedFS& fs = migrations();
  auto entries = fs.ReadDir("migrations");
  if (!entries) return base::Fail(internalErr("store: read migrations: %w", entries.error()));
  std::vector<std::string> names;
  for (const auto& e : *entries)
    if (!e.is_dir && e.name.size() >= 4 && e.name.ends_with(".sql")) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  if (names.empty()) return base::Fail(internalErr("store: read migrations: %w", base::Error::New("none embedded")));

  const base::Context ctx;
  // The first connection is made here, so an unusable path fails as the first migration.
  auto conn = pool->Acquire(ctx);
  if (!conn) return base::Fail(internalErr("store: migrate %s: %w", names.front(), conn.error()));
  auto applied = userVersion(**conn);
  if (!applied) return base::Fail(internalErr("store: migrate %s: %w", names.front(), applied.error()));
  const auto wanted = static_cast<std::int64_t>(names.size());
  if (*applied < wanted) {
    // The file records how many migrations it has had (user_version; 0 for a file of a
    // build before that, which gets all of them once: each migration tolerates a file that
    // has it already). The missing ones run once, together, under the write lock, so that
    // two processes opening one new file do not run them twice.
    db::Tx tx(**conn);
    if (auto err = tx.Begin()) return base::Fail(internalErr("store: migrate %s: %w", names.front(), err));
    applied = userVersion(**conn);
    if (!applied) return base::Fail(internalErr("store: migrate %s: %w", names.front(), applied.error()));
    for (std::int64_t i = std::max<std::int64_t>(*applied, 0); i < wanted; ++i) {
      const std::string& name = names[static_cast<std::size_t>(i)];
      auto text = fs.ReadFile("migrations/" + name);
      if (!text) return base::Fail(internalErr("store: read migration %s: %w", name, text.error()));
      if (auto err = (*conn)->ExecScript(*text)) return base::Fail(internalErr("store: migrate %s: %w", name, err));
    }
    if (*applied < wanted) {
      if (auto err = (*conn)->ExecScript("PRAGMA user_version = " + std::to_string(wanted)))
        return base::Fail(internalErr("store: migrate %s: %w", names.back(), err));
    }
    if (auto err = tx.Commit()) return base::Fail(internalErr("store: migrate %s: %w", names.back(), err));
  }
  // Ids run ahead of the clock in a burst: new ones must still sort after every stored one.
  if (auto st = (*conn)->Prepare("SELECT max(id) FROM quads"); st && st->Step() == SQLITE_ROW && !st->ColumnIsNull(0))
    quad::SeedIDClock(st->ColumnView(0));
  return std::unique_ptr<Store>(new Store(std::move(pool)));
}

base::Error Store::Close() { return db_ ? db_->Close() : base::Error(); }

base::Error Store::Ping(const base::Context& ctx) {
  auto conn = db_->Acquire(ctx);
  if (!conn) return conn.error();
  auto st = (*conn)->Prepare("SELECT 1");
  if (!st) return st.error();
  if (st->Step() != SQLITE_ROW) return (*conn)->Error();
  return {};
}

}  // namespace store
