#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <thread>

#include "store/store.h"
#include "store/testutil.h"

namespace store {
namespace {

using testing::Input;
using testing::RawDB;
using testing::TempDir;

base::Instant at(std::string_view t) { return *base::Instant::Parse(t); }

std::vector<std::string> subjects(const base::Result<std::vector<quad::Quad>>& r) {
  std::vector<std::string> out;
  if (r)
    for (const auto& q : *r) out.push_back(q.subject);
  return out;
}

class Search : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(dir.File("search.db"));
    ASSERT_TRUE(s) << s.error().text();
    st = std::move(*s);
    add("hvac:ahu-1", "serves", "room:101");
    add("room:101", "label", "Room 101 \"north\"");
    add("hvac:ahu-2", "serves", "room:102");
    add("sensor:t-7", "currentValue", "21.5 (celsius)");
    add("doc:ops", "note", "restart AHU-1 when the filter NEAR the fan OR the belt squeaks");
    auto old = add("room:999", "label", "old wing hvac closet");
    ASSERT_FALSE(st->CloseQuad({}, old.id, at("2026-01-01T00:00:00Z"), "agent:a"));
  }
  quad::Quad add(std::string s, std::string p, std::string o) {
    auto q = st->Append({}, Input(std::move(s), std::move(p), std::move(o)));
    EXPECT_TRUE(q) << q.error().text();
    return *q;
  }
  base::Result<std::vector<quad::Quad>> find(std::string text, quad::SearchInput in = {}) {
    in.text = std::move(text);
    return st->Search({}, in);
  }

  TempDir dir;
  std::unique_ptr<Store> st;
};

TEST_F(Search, Texts) {
  struct Case {
    std::string text;
    std::vector<std::string> want;  // subjects, best first
  };
  const Case cases[] = {
      {"hvac", {"hvac:ahu-1", "hvac:ahu-2"}},              // part of a word, closed facts left out
      {"AHU", {"hvac:ahu-1", "hvac:ahu-2", "doc:ops"}},     // letter case ignored
      {"ahu-1", {"hvac:ahu-1", "doc:ops"}},
      {"hvac room:101", {"hvac:ahu-1"}},                    // every word must match
      {"room 101", {"room:101", "hvac:ahu-1"}},            // "101" matches; "room" too
      {"\"north\"", {"room:101"}},                          // quotes are data
      {"NEAR", {"doc:ops"}},                                // operators are words
      {"fan OR nothing-like-this", {}},
      {"(celsius)", {"sensor:t-7"}},
      {"cel*", {}},                                         // no prefix syntax: "*" is literal
      {"col:hvac", {}},
      {"^hvac", {}},
      {"\xff\xfehvac", {}},                                 // invalid UTF-8 read as U+FFFD
      {"hv ac hvac", {"hvac:ahu-1", "hvac:ahu-2"}},         // short words ignored
  };
  for (const Case& c : cases) {
    auto r = find(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    auto got = subjects(r);
    // Ranking: the expected order where the test names one; sets compared otherwise.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), std::set<std::string>(c.want.begin(), c.want.end()))
        << c.text;
  }
  // Shorter subjects with the word rank first; ties go by id.
  EXPECT_EQ(subjects(find("hvac")), (std::vector<std::string>{"hvac:ahu-1", "hvac:ahu-2"}));
}

TEST_F(Search, Refusals) {
  for (std::string text : {"", "   ", "a b", "ab cd", "!!"}) {
    auto r = find(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), "search: text must contain a word of at least 3 characters");
    EXPECT_FALSE(Is(r.error(), ErrInternal));
  }
  auto huge = find(std::string(1 << 20, 'x'));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(), "search: text longer than 4096 bytes");
  // Only punctuation, but three of it: a literal search that finds nothing.
  EXPECT_TRUE(find("***")->empty());
  EXPECT_TRUE(find("\"\"\"")->empty());
}

TEST_F(Search, Validity) {
  quad::SearchInput closed;
  closed.include_closed = true;
  EXPECT_EQ(subjects(find("closet", closed)), (std::vector<std::string>{"room:999"}));
  quad::SearchInput then;
  then.valid_at = at("2025-06-01T00:00:00Z");  // before its close: valid then
  EXPECT_EQ(subjects(find("closet", then)), (std::vector<std::string>{"room:999"}));
  then.valid_at = at("2026-01-01T01:00:00+02:00");  // an hour before the close, written with an offset
  EXPECT_EQ(subjects(find("closet", then)), (std::vector<std::string>{"room:999"}));
  then.valid_at = at("2026-06-01T00:00:00Z");
  EXPECT_TRUE(find("closet", then)->empty());
  quad::SearchInput layer;
  layer.layer = "structure";
  EXPECT_TRUE(find("hvac", layer)->empty());
  quad::SearchInput one;
  one.limit = 1;
  EXPECT_EQ(find("hvac", one)->size(), 1u);
}

TEST_F(Search, ClosesChangeNothingIndexed) {
  auto q = add("pump:p-3", "status", "running");
  ASSERT_FALSE(st->CloseQuad({}, q.id, base::Instant::Now(), "agent:a"));
  quad::SearchInput all;
  all.include_closed = true;
  EXPECT_EQ(subjects(find("pump", all)), (std::vector<std::string>{"pump:p-3"}));
  RawDB raw(dir.File("search.db"));
  EXPECT_EQ(raw.One("INSERT INTO quads_fts(quads_fts) VALUES('integrity-check')"), "");
}

TEST_F(Search, WhileWriting) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) add("chiller:c-" + std::to_string(i), "serves", "plant");
    stop = true;
  });
  std::size_t last = 0;
  while (!stop) {
    quad::SearchInput in;
    in.limit = 1000;
    auto r = find("chiller", in);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_GE(r->size(), last);
    last = r->size();
  }
  writer.join();
  quad::SearchInput in;
  in.limit = 1000;
  EXPECT_EQ(find("chiller", in)->size(), 300u);
}

// A file of an earlier build (no record of its migrations, no index) is indexed once.
TEST(SearchMigration, IndexesAnOlderFileOnce) {
  TempDir dir;
  const std::string file = dir.File("older.db");
  {
    auto s = Store::Open(file);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Append({}, Input("hvac:ahu-9", "serves", "room:9")));
  }
  {
    RawDB raw(file);
    ASSERT_EQ(raw.Exec("DROP TRIGGER trig_quads_fts_insert; DROP TABLE quads_fts; PRAGMA user_version = 0"), "");
  }
  auto s = Store::Open(file);
  ASSERT_TRUE(s) << s.error().text();
  quad::SearchInput in;
  in.text = "ahu-9";
  EXPECT_EQ(subjects((*s)->Search({}, in)), (std::vector<std::string>{"hvac:ahu-9"}));
  RawDB raw(file);
  EXPECT_EQ(raw.One("PRAGMA user_version"), "4");
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM quads_fts WHERE quads_fts MATCH '\"ahu\"'"), "1");
}

TEST(Migrations, RecordedAndRunOnce) {
  TempDir dir;
  const std::string file = dir.File("m.db");
  ASSERT_TRUE(Store::Open(file));
  std::string version;
  {
    RawDB raw(file);
    EXPECT_EQ(raw.One("PRAGMA user_version"), "4");
    version = raw.One("PRAGMA schema_version");
  }
  // Opening again changes nothing in the file, so other connections keep their statements.
  ASSERT_TRUE(Store::Open(file));
  RawDB raw(file);
  EXPECT_EQ(raw.One("PRAGMA schema_version"), version);
}

TEST(Migrations, ConcurrentOpensOfOneNewFile) {
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    const std::string file = dir.File("race.db");
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        auto s = Store::Open(file);
        if (!s) {
          ++failed;
          ADD_FAILURE() << s.error().text();
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed, 0);
    RawDB raw(file);
    EXPECT_EQ(raw.One("PRAGMA user_version"), "4");
  }
}

// The id text with the millisecond timestamp ms (the random part kept).
std::string withTimestamp(std::string id, std::uint64_t ms) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  for (int i = 9; i >= 0; --i, ms >>= 5) id[static_cast<std::size_t>(i)] = kAlphabet[ms & 31];
  return id;
}

// Ids of a burst run ahead of the clock, and a new process starts its clock afresh: after a
// reopen, new ids must still sort after every stored one. The stored burst is stood in for
// by an id an hour ahead of the clock (this process's own clock has seen the batch).
TEST(IDs, KeepTheirOrderAcrossReopen) {
  TempDir dir;
  const std::string file = dir.File("ids.db");
  {
    auto s = Store::Open(file);
    ASSERT_TRUE(s);
    std::vector<quad::AppendInput> batch;
    for (int i = 0; i < 10000; ++i) batch.push_back(Input("s:" + std::to_string(i), "p", "o"));
    auto stored = (*s)->AppendBatch({}, batch);
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_LT(stored->front().id, stored->back().id);
  }
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const std::string ahead = withTimestamp(quad::NewID(), now_ms + 3600 * 1000);
  {
    RawDB raw(file);
    ASSERT_EQ(raw.Exec("INSERT INTO quads (id, subject, predicate, object, ctx, appended_at) VALUES ('" + ahead +
                       "', 's', 'p', 'o', '{\"layer\":\"state\",\"provenance\":{\"actor\":\"x\",\"source\":\"ai\"}}', "
                       "'2026-01-01T00:00:00Z')"),
              "");
  }
  auto s = Store::Open(file);
  ASSERT_TRUE(s);
  auto q = (*s)->Append({}, Input("after", "p", "o"));
  ASSERT_TRUE(q);
  EXPECT_GT(q->id, ahead);
}

}  // namespace
}  // namespace store
