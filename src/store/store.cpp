#include "store/store.h"

#include <algorithm>

#include "base/embed.h"
#include "base/format.h"
#include "store/db.h"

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

}  // namespace

Store::Store(std::unique_ptr<db::Pool> pool) : db_(std::move(pool)) {}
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
  const base::Context ctx;
  for (const auto& name : names) {
    auto text = fs.ReadFile("migrations/" + name);
    if (!text) return base::Fail(internalErr("store: read migration %s: %w", name, text.error()));
    // The first migration makes the first connection, so an unusable path fails here.
    auto conn = pool->Acquire(ctx);
    if (!conn) return base::Fail(internalErr("store: migrate %s: %w", name, conn.error()));
    if (auto err = (*conn)->ExecScript(*text)) return base::Fail(internalErr("store: migrate %s: %w", name, err));
  }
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
