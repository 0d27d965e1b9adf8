// Append throughput against the bare SQLite baseline, in one run:
//  - AppendBatch of 10000 quads vs the same 10000 rows inserted with one bare prepared
//    statement in one transaction;
//  - 1000 single Append calls vs 1000 single autocommit inserts.
// Both sides write a fresh file with the identical schema (the full-text index and its insert
// trigger included, so the bare side pays for the index as the store does). Rates are medians of several
// rounds; the ratio (store / bare) is what matters on a noisy machine.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common.h"
#include "quad/quad.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Row {
  std::string id, subject, predicate, object, ctx, at;
};

quad::AppendInput Input(int i) { return bench::SensorReading(i, "agent:bench", "nats"); }

std::vector<Row> Rows(int n) {
  std::vector<Row> rows;
  const std::string at = base::Instant::Now().Format();
  for (int i = 0; i < n; ++i) {
    quad::AppendInput in = Input(i);
    rows.push_back({quad::NewID(), in.subject, in.predicate, in.object, quad::MarshalCtx(in.ctx), at});
  }
  return rows;
}

// A fresh file with the store's schema, then a bare connection set up like the store's.
sqlite3* BareDB(const std::string& file) {
  { auto s = store::Store::Open(file); }
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=1;", nullptr, nullptr, nullptr);
  return db;
}

double BareInsert(sqlite3* db, const std::vector<Row>& rows, bool one_tx) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO quads (id, subject, predicate, object, ctx, appended_at) VALUES (?, ?, ?, ?, ?, ?)",
                     -1, &st, nullptr);
  const auto t0 = Clock::now();
  if (one_tx) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (const Row& r : rows) {
    sqlite3_bind_text(st, 1, r.id.data(), static_cast<int>(r.id.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, r.subject.data(), static_cast<int>(r.subject.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 3, r.predicate.data(), static_cast<int>(r.predicate.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 4, r.object.data(), static_cast<int>(r.object.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 5, r.ctx.data(), static_cast<int>(r.ctx.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 6, r.at.data(), static_cast<int>(r.at.size()), SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) std::fprintf(stderr, "bare insert: %s\n", sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  if (one_tx) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  sqlite3_finalize(st);
  return static_cast<double>(rows.size()) / secs;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const std::string dir = (std::filesystem::temp_directory_path() / "vell-bench-XXXXXX").string();
  std::string tmpl = dir;
  const std::string root = mkdtemp(tmpl.data());
  constexpr int kRounds = 5, kBatch = 10000, kSingles = 1000;

  std::vector<double> batch_store, batch_bare, single_store, single_bare;
  for (int round = 0; round < kRounds; ++round) {
    const std::string tag = root + "/r" + std::to_string(round);
    // Alternate which side runs first, so a burst of outside load does not favour one.
    for (int side = 0; side < 2; ++side) {
      if ((side + round) % 2 == 0) {
        std::vector<quad::AppendInput> inputs;
        for (int i = 0; i < kBatch; ++i) inputs.push_back(Input(i));
        auto s = store::Store::Open(tag + "-batch-store.db");
        const auto t0 = Clock::now();
        auto out = (*s)->AppendBatch({}, inputs);
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!out) return std::fprintf(stderr, "AppendBatch: %s\n", out.error().text().c_str()), 1;
        batch_store.push_back(kBatch / secs);

        auto single = store::Store::Open(tag + "-single-store.db");
        const auto t1 = Clock::now();
        for (int i = 0; i < kSingles; ++i)
          if (auto q = (*single)->Append({}, Input(i)); !q)
            return std::fprintf(stderr, "Append: %s\n", q.error().text().c_str()), 1;
        single_store.push_back(kSingles / std::chrono::duration<double>(Clock::now() - t1).count());
      } else {
        sqlite3* db = BareDB(tag + "-batch-bare.db");
        batch_bare.push_back(BareInsert(db, Rows(kBatch), true));
        sqlite3_close(db);
        db = BareDB(tag + "-single-bare.db");
        single_bare.push_back(BareInsert(db, Rows(kSingles), false));
        sqlite3_close(db);
      }
    }
  }
  std::filesystem::remove_all(root);

  const double bs = Median(batch_store), bb = Median(batch_bare), ss = Median(single_store), sb = Median(single_bare);
  std::printf("append, median of %d rounds (rows per second)\n", kRounds);
  std::printf("  AppendBatch %5d quads     %10.0f   bare one-transaction insert %10.0f   ratio %.2f (target >= 0.75)\n",
              kBatch, bs, bb, bs / bb);
  std::printf("  Append      %5d singles   %10.0f   bare autocommit insert      %10.0f   ratio %.2f (target >= 0.90)\n",
              kSingles, ss, sb, ss / sb);
  return 0;
}
