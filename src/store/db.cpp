#include "store/db.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/instant.h"

namespace store::db {

base::Error LastError(sqlite3* db) {
  if (db == nullptr) return base::Error::New("out of memory");
  return base::Error::New(sqlite3_errmsg(db));
}

Stmt::~Stmt() {
  if (s_ != nullptr) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
}

Stmt& Stmt::Text(int i, std::string_view v) {
  sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Stmt& Stmt::Ref(int i, std::string_view v) {
  sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
  return *this;
}

Stmt& Stmt::Null(int i) {
  sqlite3_bind_null(s_, i);
  return *this;
}

Stmt& Stmt::Int(int i, std::int64_t v) {
  sqlite3_bind_int64(s_, i, v);
  return *this;
}

std::string_view Stmt::ColumnView(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
  if (p == nullptr) return {};
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, i)));
}

Conn::~Conn() {
  for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
  sqlite3_close_v2(db_);
}

base::Result<Stmt> Conn::Prepare(const std::string& sql) {
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return Stmt(it->second);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
      SQLITE_OK)
    return base::Fail(Error());
  stmts_.emplace(sql, s);
  return Stmt(s);
}

base::Result<bool> Conn::HasColumn(const std::string& table, const std::string& column) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?", -1, &s, nullptr) != SQLITE_OK)
    return base::Fail(Error());
  sqlite3_bind_text(s, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, column.c_str(), -1, SQLITE_TRANSIENT);
  const int rc = sqlite3_step(s);
  base::Result<bool> out = rc == SQLITE_ROW   ? base::Result<bool>(true)
                           : rc == SQLITE_DONE ? base::Result<bool>(false)
                                               : base::Result<bool>(base::Fail(Error()));
  sqlite3_finalize(s);
  return out;
}

namespace {

// Splits "ALTER TABLE t ADD [COLUMN] c ..." into (t, c); empty when sql is something else.
std::pair<std::string, std::string> AddColumnTarget(std::string_view raw) {
  std::string sql;  // the statement without its comments
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw.substr(i, 2) == "--") {
      while (i < raw.size() && raw[i] != '\n') ++i;
    } else if (raw.substr(i, 2) == "/*") {
      const auto end = raw.find("*/", i + 2);
      i = end == std::string_view::npos ? raw.size() : end + 1;
    } else {
      sql.push_back(raw[i]);
    }
  }
  std::vector<std::string> words;
  std::string cur;
  for (char ch : sql) {
    if (std::isspace(static_cast<unsigned char>(ch)) || ch == ';' || ch == '(') {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
      if (words.size() >= 6) break;
    } else {
      cur.push_back(ch);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  if (words.size() < 5 || lower(words[0]) != "alter" || lower(words[1]) != "table" || lower(words[3]) != "add")
    return {};
  std::size_t col = 4;
  if (lower(words[4]) == "column") {
    if (words.size() < 6) return {};
    col = 5;
  }
  auto unquote = [](std::string s) {
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '`' || s.front() == '[')) s = s.substr(1, s.size() - 2);
    return s;
  };
  return {unquote(words[2]), unquote(words[col])};
}

}  // namespace

base::Error Conn::ExecScript(std::string_view sql) {
  // Statements end at a semicolon after which the text so far is complete SQL (a trigger
  // body holds semicolons of its own).
  std::size_t start = 0;
  for (std::size_t i = 0; i <= sql.size(); ++i) {
    if (i < sql.size() && sql[i] != ';') continue;
    const std::string stmt(sql.substr(start, i - start + (i < sql.size() ? 1 : 0)));
    if (i < sql.size() && !sqlite3_complete(stmt.c_str())) continue;
    start = i + 1;
    auto [table, column] = AddColumnTarget(stmt);
    if (!table.empty()) {
      auto has = HasColumn(table, column);
      if (!has) return has.error();
      if (*has) continue;
    }
    if (sqlite3_exec(db_, stmt.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return Error();
  }
  return {};
}

base::Error Conn::Run(const std::string& sql) {
  auto st = Prepare(sql);
  if (!st) return st.error();
  if (st->Step() != SQLITE_DONE) return Error();
  return {};
}

Lease::~Lease() {
  if (conn_ != nullptr) pool_->Release(conn_);
}

Pool::~Pool() { Close(); }

namespace {

// vell_instant(text): an RFC 3339 instant as UTC text with nine fraction digits, so that
// instants written with different offsets or fraction lengths compare correctly as text.
// NULL stays NULL; text that is not an instant is returned unchanged.
void SortableInstant(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string_view text(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  auto t = base::Instant::Parse(text);
  const std::string out = t ? t->FormatSortable() : std::string(text);
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// vell_rank(quads_fts): the relevance of a full-text match, lower is better. BM25's term
// frequency part, normalised by the row's length against the average, summed over the words
// of the search. BM25's inverse document frequency is left out: SQLite's bm25() counts every
// row holding each word of the search again for each query, which costs as much as the store
// is large; every row a search returns holds every one of its words anyway.
void RankMatch(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  constexpr double k1 = 1.2, b = 0.75;
  const int phrases = api->xPhraseCount(fts);
  const int columns = api->xColumnCount(fts);
  sqlite3_int64 rows = 0, total = 0;
  double length = 0;
  if (api->xRowCount(fts, &rows) != SQLITE_OK) rows = 0;
  for (int c = 0; c < columns; ++c) {
    sqlite3_int64 t = 0;
    int n = 0;
    if (api->xColumnTotalSize(fts, c, &t) == SQLITE_OK) total += t;
    if (api->xColumnSize(fts, c, &n) == SQLITE_OK) length += n;
  }
  const double average = rows > 0 && total > 0 ? static_cast<double>(total) / static_cast<double>(rows) : 1;
  int instances = 0;
  if (api->xInstCount(fts, &instances) != SQLITE_OK) instances = 0;
  std::vector<int> tf(static_cast<std::size_t>(std::max(phrases, 0)), 0);
  for (int i = 0; i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    if (api->xInst(fts, i, &phrase, &column, &offset) == SQLITE_OK && phrase >= 0 && phrase < phrases)
      ++tf[static_cast<std::size_t>(phrase)];
  }
  double score = 0;
  for (int f : tf) score += f * (k1 + 1) / (f + k1 * (1 - b + b * length / average));
  sqlite3_result_double(ctx, -score);
}

// The full-text extension's interface of this connection, or null.
fts5_api* Fts5(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  return api;
}

}  // namespace

base::Result<std::unique_ptr<Conn>> Pool::OpenConn() {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file_.c_str(), &raw, flags, nullptr) != SQLITE_OK) {
    base::Error err = LastError(raw);
    sqlite3_close_v2(raw);
    return base::Fail(err);
  }
  auto conn = std::make_unique<Conn>(raw);
  sqlite3_extended_result_codes(raw, 1);
  if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) return base::Fail(conn->Error());
  // Reads through a memory map of the file: a search or query touching pages spread over a
  // large file then costs no read call per page (the map shares the system's page cache).
  // Switching a new file to the write-ahead log takes its exclusive lock, and SQLite answers
  // "database is locked" at once, without the busy handler, while another connection is
  // switching it too: retry within the busy timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    base::Error err = conn->ExecScript("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=1; PRAGMA mmap_size=1073741824;");
    if (!err) break;
    const int code = sqlite3_errcode(raw);
    if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline)
      return base::Fail(err);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (sqlite3_create_function_v2(raw, "vell_instant", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                 nullptr, SortableInstant, nullptr, nullptr, nullptr) != SQLITE_OK)
    return base::Fail(conn->Error());
  fts5_api* fts = Fts5(raw);
  if (fts == nullptr || fts->iVersion < 2 || fts->xCreateFunction(fts, "vell_rank", nullptr, RankMatch, nullptr) != SQLITE_OK)
    return base::Fail(base::Error::New("sqlite: full-text search (FTS5) is not available"));
  return conn;
}

base::Result<Lease> Pool::Acquire(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  while (true) {
    if (closed_) return base::Fail(base::Error::New("sql: database is closed"));
    if (!idle_.empty()) {
      Conn* c = idle_.back();
      idle_.pop_back();
      return Lease(this, c);
    }
    if (static_cast<int>(all_.size()) + opening_ < max_open_) {
      ++opening_;
      lock.unlock();
      auto conn = OpenConn();
      lock.lock();
      --opening_;
      if (!conn) {
        cv_.notify_one();
        return base::Fail(conn.error());
      }
      all_.push_back(std::move(*conn));
      return Lease(this, all_.back().get());
    }
    if (auto err = ctx.Err()) return base::Fail(err);
    // Wake up now and then to notice the end of the caller's context.
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

void Pool::Release(Conn* c) {
  std::unique_ptr<Conn> dead;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      auto it = std::find_if(all_.begin(), all_.end(), [c](const auto& p) { return p.get() == c; });
      if (it != all_.end()) {
        dead = std::move(*it);
        all_.erase(it);
      }
    } else {
      idle_.push_back(c);
    }
  }
  cv_.notify_one();
}

base::Error Pool::Close() {
  std::vector<std::unique_ptr<Conn>> dead;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    for (Conn* c : idle_) {
      auto it = std::find_if(all_.begin(), all_.end(), [c](const auto& p) { return p.get() == c; });
      dead.push_back(std::move(*it));
      all_.erase(it);
    }
    idle_.clear();
  }
  cv_.notify_all();
  return {};
}

}  // namespace store::db
