/*
 * A stress test of group commit. Sixty-four threads are released together by a barrier, so their
 * writes land in shared transactions. Closes, replaces, appends sharing one idempotency key,
 * refusals and plain appends are mixed. Each thread records a text outcome, and the database is
 * then counted directly to show that successes are stored once and refusals change nothing.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <thread>

#include "store/store.h"
#include "store/testutil.h"

namespace store {
namespace {

using testing::Input;
using testing::RawDB;
using testing::TempDir;

// 64 writers at once, every kind of write and every kind of refusal among them: each write
// that may succeed is committed exactly once, each refusal fails alone, nothing else changes.
TEST(GroupCommit, ManyWritersShareCommitsAndFailAlone) {
  TempDir dir;
  const std::string file = dir.File("group.db");
  auto opened = Store::Open(file);
  ASSERT_TRUE(opened);
  Store& st = **opened;
  std::vector<std::string> targets;  // open quads to close or replace
  // Writers 0 to 9 close targets 0 to 9, and writers 10 to 19 replace targets 10 to 19, so no two
  // writers touch the same quad.
  for (int i = 0; i < 20; ++i) targets.push_back(st.Append({}, Input("t:" + std::to_string(i), "p", "o"))->id);
  const std::string closed = st.Append({}, Input("closed", "p", "o"))->id;
  // A falsy error means the close succeeded.
  ASSERT_FALSE(st.CloseQuad({}, closed, base::Instant::Now(), "agent:a"));

  constexpr int kWriters = 64;
  std::barrier start(kWriters);
  std::vector<std::string> outcome(kWriters);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // Every thread blocks here until all 64 have arrived.
      start.arrive_and_wait();
      std::string& out = outcome[static_cast<std::size_t>(w)];
      if (w < 10) {  // closes
        auto err = st.CloseQuad({}, targets[static_cast<std::size_t>(w)], base::Instant::Now(), "agent:a");
        out = err ? err.text() : "closed";
      } else if (w < 20) {  // replaces
        auto q = st.Replace({}, targets[static_cast<std::size_t>(w)], Input("r:" + std::to_string(w), "p", "o"));
        out = q ? "replaced" : q.error().text();
      } else if (w < 24) {  // four appends of one idempotency key: one row
        auto q = st.Append({}, Input("keyed", "p", "o", "agent:a", "same-key"));
        out = q ? "keyed " + q->id : q.error().text();
      } else if (w == 24) {
        out = st.CloseQuad({}, closed, base::Instant::Now(), "agent:a").text();
      } else if (w == 25) {
        // An id that was never stored.
        out = st.CloseQuad({}, "01J00000000000000000000000", base::Instant::Now(), "agent:a").text();
      } else if (w == 26) {
        auto q = st.Replace({}, closed, Input("never", "p", "o"));
        out = q ? "replaced" : q.error().text();
      } else if (w == 27) {
        // An empty subject is refused by validation, inside its own write.
        auto q = st.Append({}, Input("", "p", "o"));
        out = q ? "appended" : q.error().text();
      } else {
        auto q = st.Append({}, Input("a:" + std::to_string(w), "p", "o"));
        out = q ? "appended" : q.error().text();
      }
    });
  }
  for (auto& t : threads) t.join();

  for (int w = 0; w < 10; ++w) EXPECT_EQ(outcome[static_cast<std::size_t>(w)], "closed");
  for (int w = 10; w < 20; ++w) EXPECT_EQ(outcome[static_cast<std::size_t>(w)], "replaced");
  std::set<std::string> keyed(outcome.begin() + 20, outcome.begin() + 24);
  // The four keyed appends must all report the same id.
  EXPECT_EQ(keyed.size(), 1u) << *keyed.begin();
  EXPECT_EQ(outcome[24], "store: quad already closed");
  EXPECT_EQ(outcome[25], "store: quad 01J00000000000000000000000 not found");
  EXPECT_EQ(outcome[26], "store: quad is not open or does not exist");
  EXPECT_EQ(outcome[27], "quad: subject is required");
  for (int w = 28; w < kWriters; ++w) EXPECT_EQ(outcome[static_cast<std::size_t>(w)], "appended");

  RawDB raw(file);
  // 21 before, 10 successors, 1 keyed row, 36 appends.
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM quads"), std::to_string(21 + 10 + 1 + (kWriters - 28)));
  // One quad was closed beforehand, ten were closed by writers, and ten were ended by replaces,
  // giving 21.
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM quads WHERE valid_to IS NOT NULL"), std::to_string(1 + 10 + 10));
  // The refused replace of the closed quad left no successor behind.
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM quads WHERE subject = 'never'"), "0");
  // Savepoint rollbacks inside shared transactions must leave the file consistent.
  EXPECT_EQ(raw.One("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace store
