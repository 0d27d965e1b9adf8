// Read-side figures, in one run:
//  1. a current-facts query by subject returning 100 quads, on a database whose history for
//     that subject holds 1,000,000 closed quads, against the same query with no history
//     (target: ratio at most 1.2 -- the open-row indexes keep the default read independent of
//     history depth);
//  2. a page of 1000 quads through Query against a bare prepared SELECT of the same rows that
//     only copies the columns (target: ratio at least 0.5);
//  3. Traverse depth 5, limit 1000, on a generated tree: quads per second.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "graph/graph.h"
#include "quad/quad.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;

// The provenance values are the same on every input, and each input is placed in the "state"
// layer.
quad::AppendInput Input(std::string subject, std::string predicate, std::string object) {
  quad::AppendInput in;
  in.subject = std::move(subject);
  in.predicate = std::move(predicate);
  in.object = std::move(object);
  in.ctx.layer = "state";
  in.ctx.provenance = {"agent:bench", "ai", "nats", ""};
  return in;
}

// Closed history rows for subject, written with one bare statement in one transaction.
void AddHistory(const std::string& file, const std::string& subject, int n) {
  sqlite3* db = nullptr;
  // The file was already created through store::Store::Open, so the quads table exists when these
  // raw rows are written.
  sqlite3_open(file.c_str(), &db);
  // WAL mode and BEGIN go in one call, so all n inserts share a single transaction.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO quads (id, subject, predicate, object, ctx, appended_at) VALUES (?, ?, ?, ?, ?, ?)",
                     -1, &st, nullptr);
  quad::Ctx ctx;
  ctx.layer = "state";
  ctx.provenance = {"agent:bench", "ai", "nats", ""};
  ctx.valid_from = *base::Instant::Parse("2024-01-01T00:00:00Z");
  ctx.valid_to = *base::Instant::Parse("2024-01-02T00:00:00Z");
  // The ctx carries both bounds. It is serialized once and bound to every row.
  const std::string ctx_json = quad::MarshalCtx(ctx);
  const std::string at = base::Instant::Now().Format();
  for (int i = 0; i < n; ++i) {
    const std::string id = quad::NewID();
    // History predicates cycle through reading0 to reading9, names that the 100 current facts also
    // use.
    const std::string pred = "reading" + std::to_string(i % 10);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, subject.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, pred.c_str(), -1, SQLITE_TRANSIENT);
    // STATIC binding works for the literal and for ctx_json and at, which outlive the statement.
    // The per-row id and pred strings need TRANSIENT.
    sqlite3_bind_text(st, 4, "0", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 5, ctx_json.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 6, at.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

template <class F>
double SecondsPerCall(int reps, F f) {
  // The first call is untimed; the figure is the mean of the next reps calls. For example, 200
  // calls in 0.02 s gives 100 us.
  f();  // warm up
  const auto t0 = Clock::now();
  for (int i = 0; i < reps; ++i) f();
  return std::chrono::duration<double>(Clock::now() - t0).count() / reps;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Picks the upper middle; with the 9 rounds used here that is index 4.
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vell-bench-read-XXXXXX").string();
  const std::string root = mkdtemp(tmpl.data());
  const base::Context ctx;

  // 1. History depth.
  const std::string deep_file = root + "/deep.db", flat_file = root + "/flat.db";
  {
    // Opening each store once, then closing it when the block ends, lays down the schema before
    // AddHistory writes rows with bare SQL.
    auto deep = store::Store::Open(deep_file);
    auto flat = store::Store::Open(flat_file);
    if (!deep || !flat) return std::fprintf(stderr, "open failed\n"), 1;
  }
  std::printf("writing 1,000,000 closed quads of history...\n");
  std::fflush(stdout);
  AddHistory(deep_file, "sensor:1", 1000000);
  auto deep = std::move(*store::Store::Open(deep_file));
  auto flat = std::move(*store::Store::Open(flat_file));
  std::vector<quad::AppendInput> current;
  // The same 100 current facts go into both stores, so the only difference between them is the
  // history.
  for (int i = 0; i < 100; ++i) current.push_back(Input("sensor:1", "reading" + std::to_string(i), "21"));
  deep->AppendBatch(ctx, current);
  flat->AppendBatch(ctx, current);
  quad::QueryInput by_subject;
  by_subject.subject = "sensor:1";
  std::vector<double> deep_t, flat_t;
  for (int round = 0; round < 9; ++round) {
    deep_t.push_back(SecondsPerCall(200, [&] {
      // The abort stops the run if any history row leaks into the current-facts result.
      if (deep->Query(ctx, by_subject)->quads.size() != 100) std::abort();
    }));
    flat_t.push_back(SecondsPerCall(200, [&] {
      if (flat->Query(ctx, by_subject)->quads.size() != 100) std::abort();
    }));
  }
  const double d = Median(deep_t), f = Median(flat_t);
  std::printf("current facts by subject (100 quads)\n");
  std::printf("  with 1,000,000 closed in history %8.1f us   without history %8.1f us   ratio %.2f (target <= 1.2)\n",
              d * 1e6, f * 1e6, d / f);

  // 2. A page of 1000 through Query against a bare SELECT copying the columns.
  const std::string page_file = root + "/page.db";
  auto paged = std::move(*store::Store::Open(page_file));
  std::vector<quad::AppendInput> rows;
  for (int i = 0; i < 1000; ++i) {
    auto in = Input("room:" + std::to_string(i), "temp", std::to_string(i));
    in.ctx.provenance.reason = "benchmark row";
    // The reason and extra fields make each stored ctx larger, and the bare SELECT must copy those
    // bytes too.
    in.ctx.extra = R"({"unit":"C","source":{"bus":"modbus","address":17}})";
    rows.push_back(std::move(in));
  }
  paged->AppendBatch(ctx, rows);
  sqlite3* bare = nullptr;
  // This is a second connection to the same file, opened without SQLite's per-connection mutex.
  sqlite3_open_v2(page_file.c_str(), &bare, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(bare,
                     "SELECT id, subject, predicate, object, ctx, appended_at FROM quads WHERE valid_to IS NULL "
                     "ORDER BY id ASC LIMIT 1000",
                     -1, &sel, nullptr);
  struct Row {
    std::string c[6];
  };
  std::vector<double> store_t, bare_t;
  for (int round = 0; round < 9; ++round) {
    store_t.push_back(SecondsPerCall(100, [&] {
      if (paged->Query(ctx, {})->quads.size() != 1000) std::abort();
    }));
    bare_t.push_back(SecondsPerCall(100, [&] {
      std::vector<Row> out;
      // Each column is copied with its byte length, mirroring what the store must do for every
      // row.
      while (sqlite3_step(sel) == SQLITE_ROW) {
        Row r;
        for (int c = 0; c < 6; ++c)
          r.c[c].assign(reinterpret_cast<const char*>(sqlite3_column_text(sel, c)),
                        static_cast<std::size_t>(sqlite3_column_bytes(sel, c)));
        out.push_back(std::move(r));
      }
      // The reset lets the next timed call run the statement again from the start.
      sqlite3_reset(sel);
      if (out.size() != 1000) std::abort();
    }));
  }
  sqlite3_finalize(sel);
  sqlite3_close(bare);
  const double qs = Median(store_t), bs = Median(bare_t);
  std::printf("page of 1000 quads\n");
  std::printf("  Query %8.0f pages/s   bare SELECT %8.0f pages/s   ratio %.2f (target >= 0.5)\n", 1 / qs, 1 / bs,
              bs / qs);

  // 3. Traverse a tree: every node has four children, six levels (5461 nodes).
  const std::string tree_file = root + "/tree.db";
  auto tree = std::move(*store::Store::Open(tree_file));
  std::vector<quad::AppendInput> edges;
  // Node 0 is the root; new nodes are numbered in the order they are created.
  int next = 1;
  std::vector<int> level{0};
  // Six levels of four children give 4+16+64+256+1024+4096 = 5460 edges.
  for (int depth = 0; depth < 6; ++depth) {
    std::vector<int> children;
    for (int parent : level)
      for (int k = 0; k < 4; ++k) {
        edges.push_back(Input("node:" + std::to_string(parent), "hasChild", "node:" + std::to_string(next)));
        children.push_back(next++);
      }
    level = std::move(children);
  }
  // Edges are appended in slices of at most store::kMaxBatch; the last slice is cut short by the
  // min.
  for (std::size_t i = 0; i < edges.size(); i += store::kMaxBatch) {
    std::vector<quad::AppendInput> part(edges.begin() + static_cast<long>(i),
                                        edges.begin() + static_cast<long>(std::min(edges.size(), i + store::kMaxBatch)));
    tree->AppendBatch(ctx, part);
  }
  int gathered = 0;
  std::vector<double> trav_t;
  for (int round = 0; round < 5; ++round)
    trav_t.push_back(SecondsPerCall(10, [&] {
      auto r = graph::Traverse(ctx, *tree, "node:0", 5, "both", {}, "", std::nullopt, 1000);
      // gathered keeps the count from the last call, which is what the rate below divides by the
      // median time.
      gathered = r->total_quads;
    }));
  const double t = Median(trav_t);
  std::printf("traverse depth 5, limit 1000, direction both (%zu edges in the tree)\n", edges.size());
  std::printf("  %d quads in %.1f ms: %.0f quads/s\n", gathered, t * 1e3, gathered / t);

  // Every database built in this run lives under root, so removing root removes them all.
  std::filesystem::remove_all(root);
  return 0;
}
