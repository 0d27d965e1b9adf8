// Search by words, and what the full-text index costs, in one run:
//  - searches per second in process over a store of 10,000 facts and over one of 1,000,000
//    (each search a selective text as an agent would type it: a sensor's name, a room and
//    a word); the ratio of the two rates (target: the larger at least 0.5 of the smaller's)
//    and the rate over the larger (target: at least 1,000 per second);
//  - AppendBatch of 10000 into a file with the index and into one without it (the index
//    and its trigger dropped), the same rows, alternating rounds;
//  - the index's share of the file;
//  - the cost of opening: the 1,000,000-fact file against an empty one (it must not run the
//    migrations again, so schema_version stays as it was).
// The large store is filled by one bare transaction through the store's own schema and then
// indexed at once, which is far quicker than appends and leaves the same file.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common.h"
#include "quad/quad.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSmall = 10000, kLarge = 1000000, kBatch = 10000, kRounds = 3;
constexpr auto kSearchRound = std::chrono::milliseconds(1500);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Sensor i of the site: "sensor:temp-<i>" in room "room:<i/50>", reading a value.
quad::AppendInput Fact(int i) {
  quad::AppendInput in = bench::SensorReading(i, "agent:bench", "nats");
  in.subject = "sensor:temp-" + std::to_string(i);
  in.predicate = i % 3 == 0 ? "locatedIn" : "currentValue";
  in.object = i % 3 == 0 ? "room:" + std::to_string(i / 50) : std::to_string(18 + i % 9) + ".5 celsius";
  return in;
}

bool Exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return true;
  std::fprintf(stderr, "sql: %s\n", msg ? msg : "?");
  sqlite3_free(msg);
  return false;
}

std::string One(const std::string& file, const std::string& sql);

// n facts through the store's schema: rows in one transaction with the index's trigger set
// aside, then the index built over all of them at once (what the migration does for a file of
// an earlier build), then the trigger back. Returns the seconds the indexing took, or -1.
double Fill(const std::string& file, int n) {
  { auto s = store::Store::Open(file); if (!s) return -1; }
  const std::string trigger = One(file, "SELECT sql FROM sqlite_master WHERE name = 'trig_quads_fts_insert'");
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  Exec(db, "DROP TRIGGER trig_quads_fts_insert");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO quads (id, subject, predicate, object, ctx, appended_at) VALUES (?, ?, ?, ?, ?, ?)",
                     -1, &st, nullptr);
  const std::string at = base::Instant::Now().Format();
  Exec(db, "BEGIN");
  for (int i = 0; i < n; ++i) {
    const quad::AppendInput in = Fact(i);
    const std::string id = quad::NewID(), ctx = quad::MarshalCtx(in.ctx);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, in.subject.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, in.predicate.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, in.object.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 5, ctx.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 6, at.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) return -1;
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  if (!Exec(db, "COMMIT")) return -1;
  const auto t0 = Clock::now();
  if (!Exec(db, "INSERT INTO quads_fts (quads_fts) VALUES ('rebuild')") || !Exec(db, trigger)) return -1;
  const double indexing = Seconds(Clock::now() - t0);
  sqlite3_close(db);
  return indexing;
}

// Searches per second over the store of n facts, one thread.
double SearchRate(store::Store& s, int n, std::size_t& hits) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> pick(0, n - 1);
  std::vector<std::string> texts;
  for (int i = 0; i < 4096; ++i) {
    const int k = pick(rng);
    switch (i % 3) {
      case 0: texts.push_back("temp-" + std::to_string(k)); break;             // one sensor (and its prefixes)
      case 1: texts.push_back("room:" + std::to_string(k / 50) + " located"); break;  // a room's sensors
      default: texts.push_back("sensor temp-" + std::to_string(k) + " celsius"); break;
    }
  }
  std::size_t done = 0;
  hits = 0;
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < kSearchRound) {
    quad::SearchInput in;
    in.text = texts[done % texts.size()];
    auto r = s.Search({}, in);
    if (!r) {
      std::fprintf(stderr, "search %s: %s\n", in.text.c_str(), r.error().text().c_str());
      return 0;
    }
    hits += r->size();
    ++done;
  }
  hits /= std::max<std::size_t>(done, 1);
  return static_cast<double>(done) / Seconds(Clock::now() - t0);
}

std::string One(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
      sqlite3_column_text(st, 0) != nullptr)
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

double OpenSeconds(const std::string& file) {
  std::vector<double> t;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    auto s = store::Store::Open(file);
    t.push_back(Seconds(Clock::now() - t0));
    if (!s) return -1;
  }
  return Median(t);
}

}  // namespace

int main() {
  const std::string dir = (std::filesystem::temp_directory_path() / "vell-bench-search").string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string small = dir + "/small.db", large = dir + "/large.db", empty = dir + "/empty.db";
  std::printf("bench_search: filling %d and %d facts...\n", kSmall, kLarge);
  const auto f0 = Clock::now();
  const double index_small = Fill(small, kSmall), index_large = Fill(large, kLarge);
  if (index_small < 0 || index_large < 0 || Fill(empty, 0) < 0) return 1;
  std::printf("  filled in %.1f s; indexing the stored facts at once (as the migration does for an older file) took\n"
              "  %.2f s for %d and %.1f s for %d\n",
              Seconds(Clock::now() - f0), index_small, kSmall, index_large, kLarge);

  // Opening: the migrations are recorded in the file, so a large file opens like an empty one.
  const std::string schema_before = One(large, "PRAGMA schema_version");
  const double open_empty = OpenSeconds(empty), open_large = OpenSeconds(large);
  std::printf("open: empty file %.2f ms, %d facts %.2f ms (ratio %.2f); schema_version %s -> %s\n", open_empty * 1e3,
              kLarge, open_large * 1e3, open_large / open_empty, schema_before.c_str(),
              One(large, "PRAGMA schema_version").c_str());

  std::vector<double> small_rates, large_rates;
  std::size_t small_hits = 0, large_hits = 0;
  {
    auto s10k = store::Store::Open(small);
    auto s1m = store::Store::Open(large);
    if (!s10k || !s1m) return 1;
    for (int r = 0; r < kRounds; ++r) {
      small_rates.push_back(SearchRate(**s10k, kSmall, small_hits));
      large_rates.push_back(SearchRate(**s1m, kLarge, large_hits));
    }
  }
  const double rs = Median(small_rates), rl = Median(large_rates);
  std::printf("search, in process, one thread (median of %d rounds):\n", kRounds);
  std::printf("  %8d facts %10.0f searches/s  (%zu hits per search on average)\n", kSmall, rs, small_hits);
  std::printf("  %8d facts %10.0f searches/s  (%zu hits per search on average)\n", kLarge, rl, large_hits);
  std::printf("  1M/10k ratio %.2f (target >= 0.5), 1M rate %s 1000/s (target)\n", rl / rs, rl >= 1000 ? ">=" : "<");

  // The index's cost on writes: the same batch into a file with and one without the index.
  std::vector<quad::AppendInput> batch;
  for (int i = 0; i < kBatch; ++i) batch.push_back(Fact(kLarge + i));
  std::vector<double> with, without;
  for (int r = 0; r < kRounds; ++r) {
    for (bool indexed : {true, false}) {
      const std::string file = dir + "/batch-" + std::to_string(r) + (indexed ? "-fts" : "-bare") + ".db";
      auto s = store::Store::Open(file);
      if (!s) return 1;
      if (!indexed) {
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        Exec(db, "DROP TRIGGER trig_quads_fts_insert; DROP TABLE quads_fts;");
        sqlite3_close(db);
      }
      const auto t0 = Clock::now();
      if (!(*s)->AppendBatch({}, batch)) return 1;
      (indexed ? with : without).push_back(kBatch / Seconds(Clock::now() - t0));
    }
  }
  const double w = Median(with), wo = Median(without);
  std::printf("AppendBatch %d: with index %.0f quads/s, without %.0f quads/s (index costs %.0f%% of the rate)\n", kBatch,
              w, wo, (1 - w / wo) * 100);

  // The index's share of the large file.
  const double total = std::stod(One(large, "SELECT sum(pgsize) FROM dbstat"));
  const double fts = std::stod(One(large, "SELECT ifnull(sum(pgsize), 0) FROM dbstat WHERE name LIKE 'quads_fts%'"));
  std::printf("file of %d facts: %.0f MB, of which the full-text index %.0f MB (%.0f%%)\n", kLarge, total / 1e6,
              fts / 1e6, fts / total * 100);
  std::filesystem::remove_all(dir);
  return 0;
}
