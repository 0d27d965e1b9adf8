// Test fixtures shared by the store's tests: a temporary folder, direct SQL access to the
// file (as any other SQLite tool would have), and recorders for the after-commit steps.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "store/store.h"

namespace store::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vell-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A raw connection to the database file, for inspecting or tampering like an outside tool.
class RawDB {
 public:
  explicit RawDB(const std::string& file) { sqlite3_open(file.c_str(), &db_); }
  ~RawDB() { sqlite3_close(db_); }
  // Runs sql; returns the database's error message, or "" on success.
  std::string Exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return "";
    std::string out = msg ? msg : "error";
    sqlite3_free(msg);
    return out;
  }
  // The rows of a query, each row's columns joined by "|".
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return {"prepare failed"};
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i > 0) row += "|";
        const auto* t = sqlite3_column_text(st, i);
        row += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      rows.push_back(row);
    }
    sqlite3_finalize(st);
    return rows;
  }
  std::string One(const std::string& sql) {
    auto rows = Rows(sql);
    return rows.empty() ? "" : rows[0];
  }

 private:
  sqlite3* db_ = nullptr;
};

struct Recorder : Publisher {
  std::mutex mu;
  std::vector<std::string> events;  // "asserted <id>" / "retracted <id> <valid_to>" / "audit <op> <target>"
  void FactAsserted(const quad::Quad& q) override {
    std::lock_guard l(mu);
    events.push_back("asserted " + q.id);
  }
  void FactRetracted(std::string_view id, const base::Instant& valid_to) override {
    std::lock_guard l(mu);
    events.push_back("retracted " + std::string(id) + " " + valid_to.Format());
  }
  MutationAuditor Auditor() {
    return [this](const base::Context&, std::string_view op, std::string_view target) {
      std::lock_guard l(mu);
      events.push_back("audit " + std::string(op) + " " + std::string(target));
    };
  }
};

inline quad::AppendInput Input(std::string subject, std::string predicate, std::string object,
                               std::string actor = "agent:a", std::string key = "") {
  quad::AppendInput in;
  in.subject = std::move(subject);
  in.predicate = std::move(predicate);
  in.object = std::move(object);
  in.ctx.layer = "state";
  in.ctx.provenance.actor = std::move(actor);
  in.ctx.provenance.source = "ai";
  in.ctx.provenance.channel = "mcp";
  in.idempotency_key = std::move(key);
  return in;
}

// A store on a fresh file with a recording publisher and auditor and a collector installed,
// and raw access to the same file.
class RecordedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(file_);
    ASSERT_TRUE(s) << s.error().text();
    store_ = std::move(*s);
    rec_ = std::make_shared<Recorder>();
    metrics_ = std::make_shared<metrics::Collector>();
    store_->SetPublisher(rec_);
    store_->SetMetrics(metrics_);
    store_->SetAuditor(rec_->Auditor());
  }
  std::string Count() { return raw_.One("SELECT COUNT(*) FROM quads"); }

  TempDir dir_;
  std::string file_ = dir_.File("store.db");
  std::unique_ptr<Store> store_;
  std::shared_ptr<Recorder> rec_;
  std::shared_ptr<metrics::Collector> metrics_;
  RawDB raw_{file_};
};

}  // namespace store::testing
