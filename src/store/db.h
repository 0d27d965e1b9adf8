// A small pool of SQLite connections with per-connection prepared statements. Internal
// to the store: nothing outside the store touches SQL.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace store::db {

// The database's message for the last failure on db.
base::Error LastError(sqlite3* db);

// A prepared statement borrowed from a connection's cache; reset when it goes out of scope.
class Stmt {
 public:
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  Stmt(const Stmt&) = delete;
  ~Stmt();

  Stmt& Text(int i, std::string_view v);  // copied by the database
  // Bound without a copy: v must stay unchanged until the statement steps for the last time.
  Stmt& Ref(int i, std::string_view v);
  Stmt& Null(int i);
  Stmt& Int(int i, std::int64_t v);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return sqlite3_step(s_); }
  void Reset() { sqlite3_reset(s_); }
  std::string ColumnText(int i) const { return std::string(ColumnView(i)); }
  // The column's text, valid until the statement steps or resets.
  std::string_view ColumnView(int i) const;
  bool ColumnIsNull(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
  std::int64_t ColumnInt(int i) const { return sqlite3_column_int64(s_, i); }

 private:
  sqlite3_stmt* s_;
};

class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}
  ~Conn();
  Conn(const Conn&) = delete;

  sqlite3* raw() const { return db_; }
  // The statement for sql, prepared once per connection and kept.
  base::Result<Stmt> Prepare(const std::string& sql);
  // Runs one or more statements. A statement "ALTER TABLE t ADD COLUMN c ..." is skipped when
  // table t already has column c, so that scripts can run on every open.
  base::Error ExecScript(std::string_view sql);
  // Runs one statement that returns no rows, kept prepared like Prepare's (for statements
  // run on every write: transactions and savepoints).
  base::Error Run(const std::string& sql);
  int Changes() const { return sqlite3_changes(db_); }
  base::Error Error() const { return LastError(db_); }

 private:
  base::Result<bool> HasColumn(const std::string& table, const std::string& column);
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> stmts_;
};

// A transaction on one connection, rolled back unless committed. Write transactions take the
// write lock up front (IMMEDIATE), so a writer waits out the busy timeout instead of failing
// when it would have to upgrade from reading.
class Tx {
 public:
  static inline const std::string kBegin = "BEGIN IMMEDIATE";
  static inline const std::string kCommit = "COMMIT";
  static inline const std::string kRollback = "ROLLBACK";

  explicit Tx(Conn& c) : c_(c) {}
  ~Tx() {
    if (open_) c_.Run(kRollback);
  }
  Tx(const Tx&) = delete;
  base::Error Begin() {
    auto err = c_.Run(kBegin);
    open_ = !err;
    return err;
  }
  base::Error Commit() {
    auto err = c_.Run(kCommit);
    if (!err) open_ = false;
    return err;
  }

 private:
  Conn& c_;
  bool open_ = false;
};

class Pool;

// A connection held by one operation; returned to the pool when it goes out of scope.
class Lease {
 public:
  Lease(Pool* pool, Conn* conn) : pool_(pool), conn_(conn) {}
  Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(o.conn_) { o.conn_ = nullptr; }
  Lease(const Lease&) = delete;
  ~Lease();
  Conn* operator->() const { return conn_; }
  Conn& operator*() const { return *conn_; }

 private:
  Pool* pool_;
  Conn* conn_;
};

// At most max_open connections, opened on demand, each set up with the busy timeout, the
// write-ahead log and foreign keys; callers wait for a free one until their context ends.
class Pool {
 public:
  Pool(std::string file, int max_open) : file_(std::move(file)), max_open_(max_open) {}
  ~Pool();

  base::Result<Lease> Acquire(const base::Context& ctx);
  // Closes idle connections now and the others when they are released.
  base::Error Close();

 private:
  friend class Lease;
  void Release(Conn* c);
  base::Result<std::unique_ptr<Conn>> OpenConn();

  const std::string file_;
  const int max_open_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> all_;
  std::vector<Conn*> idle_;
  int opening_ = 0;
  bool closed_ = false;
};

}  // namespace store::db
