/*
 * Tests Store::Append and AppendBatch on a fixture that records published and audit events, counts
 * appends and reads the database directly. It covers the stored row and its ctx JSON, the order of
 * events, refusal of invalid input, invalid UTF-8, idempotency keys per actor, concurrent appends
 * with one key, batch order, limits and refusals, and rollback when an insert fails inside a
 * batch. raw_ queries the database, rec_->events lists events in order, and Count() returns the
 * row count as text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "store/store.h"
#include "store/testutil.h"

namespace store {
namespace {

using testing::Input;
using testing::RawDB;
using testing::Recorder;
using testing::TempDir;

class AppendTest : public testing::RecordedStore {};

// The returned quad keeps the input's extra text, while the stored ctx is re-serialised with < and
// > escaped. appended_at is stored in UTC (offset 0), valid_from keeps its +02:00 offset, and an
// unkeyed row has a NULL key.
TEST_F(AppendTest, StoresTheRowAndAnnouncesItInOrder) {
  auto in = Input("room:101", "temp", "21.5");
  in.ctx.valid_from = *base::Instant::Parse("2024-05-01T12:00:00+02:00");
  in.ctx.extra = R"({ "unit": "<C>" })";
  const auto before = base::Instant::Now();
  auto q = store_->Append({}, in);
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ(q->id.size(), 26u);
  EXPECT_EQ(q->subject, "room:101");
  EXPECT_EQ(q->ctx.extra, in.ctx.extra);  // the input's context, unchanged
  EXPECT_GE(q->appended_at, before);
  EXPECT_EQ(q->appended_at.OffsetSeconds(), 0);
  EXPECT_EQ(raw_.One("SELECT subject || '|' || predicate || '|' || object || '|' || ctx || '|' || appended_at || '|' || "
                     "valid_from || '|' || layer || '|' || ifnull(idempotency_key, 'NULL') FROM quads"),
            "room:101|temp|21.5|"
            R"({"valid_from":"2024-05-01T12:00:00+02:00","layer":"state","provenance":{"actor":"agent:a","source":"ai","channel":"mcp"},"extra":{"unit":"\u003cC\u003e"}})"
            "|" + q->appended_at.Format() + "|2024-05-01T12:00:00+02:00|state|NULL");
  EXPECT_EQ(rec_->events, (std::vector<std::string>{"asserted " + q->id, "audit vell:append " + q->id}));
  EXPECT_EQ(metrics_->Appends(), 1u);
}

// A validation error comes back as is, not marked ErrInternal, and nothing is stored or announced.
TEST_F(AppendTest, InvalidInputIsRefusedUnwrappedAndStoresNothing) {
  auto in = Input("s", "p", "");
  auto q = store_->Append({}, in);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().text(), "quad: object is required");
  EXPECT_FALSE(Is(q.error(), ErrInternal));
  EXPECT_EQ(Count(), "0");
  EXPECT_TRUE(rec_->events.empty());
}

// The subject column keeps the raw bytes (hex 73FF). The layer column, and MarshalQuad's JSON,
// show U+FFFD instead. The truncated "o\xe2\x82" turns into two replacement characters.
TEST_F(AppendTest, InvalidUtf8IsStoredAsGivenAndWrittenAsReplacement) {
  auto in = Input("s\xff", "p\xc3", "o\xe2\x82");
  in.ctx.layer = "l\xff";
  auto q = store_->Append({}, in);
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ(raw_.One("SELECT hex(subject) || ' ' || layer FROM quads"), "73FF l\ufffd");
  EXPECT_NE(quad::MarshalQuad(*q).find(R"("subject":"s\ufffd","predicate":"p\ufffd","object":"o\ufffd\ufffd")"),
            std::string::npos);
}

// A repeat by the same actor returns the first quad with object "one" and stores nothing. The same
// key from agent:b stores a second row, under the stored key "agent:b/k1".
TEST_F(AppendTest, IdempotencyKeysAreScopedToTheActor) {
  auto first = store_->Append({}, Input("s", "p", "one", "agent:a", "k1"));
  ASSERT_TRUE(first);
  auto again = store_->Append({}, Input("s", "p", "two", "agent:a", "k1"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->object, "one");
  EXPECT_EQ(again->appended_at, first->appended_at);
  EXPECT_EQ(Count(), "1");
  EXPECT_EQ(rec_->events.size(), 2u);  // the repeat announced nothing
  EXPECT_EQ(metrics_->Appends(), 1u);

  auto other = store_->Append({}, Input("s", "p", "three", "agent:b", "k1"));
  ASSERT_TRUE(other);
  EXPECT_NE(other->id, first->id);
  EXPECT_EQ(raw_.Rows("SELECT idempotency_key FROM quads ORDER BY id"),
            (std::vector<std::string>{"agent:a/k1", "agent:b/k1"}));

  // Without a key, the same input twice is two facts.
  auto x = store_->Append({}, Input("s", "p", "o"));
  auto y = store_->Append({}, Input("s", "p", "o"));
  ASSERT_TRUE(x && y);
  EXPECT_NE(x->id, y->id);
  EXPECT_EQ(Count(), "4");
}

// Eight threads append with one actor and key but different objects. All must receive the same id,
// and exactly one row and one counted append may result. A failure's text is written into ids so a
// mismatch shows it.
TEST_F(AppendTest, ConcurrentAppendsOfOneKeyStoreOneRow) {
  constexpr int kThreads = 8;
  std::vector<std::string> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      auto q = store_->Append({}, Input("s", "p", "o" + std::to_string(t), "agent:a", "same-key"));
      ids[t] = q ? q->id : "error: " + q.error().text();
    });
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(Count(), "1");
  EXPECT_EQ(metrics_->Appends(), 1u);
}

// Five items share one appended_at and get strictly increasing ids in input order. Each item
// produces two events, 10 in all, starting with item 0's assertion and its audit.
TEST_F(AppendTest, BatchSharesOneInstantAndKeepsInputOrder) {
  std::vector<quad::AppendInput> batch;
  for (int i = 0; i < 5; ++i) batch.push_back(Input("s" + std::to_string(i), "p", "o"));
  auto out = store_->AppendBatch({}, batch);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*out)[i].subject, "s" + std::to_string(i));
    EXPECT_EQ((*out)[i].appended_at, (*out)[0].appended_at);
    if (i > 0) {
      EXPECT_LT((*out)[i - 1].id, (*out)[i].id);
    }
  }
  EXPECT_EQ(raw_.One("SELECT COUNT(DISTINCT appended_at) FROM quads"), "1");
  EXPECT_EQ(metrics_->Appends(), 5u);
  EXPECT_EQ(rec_->events.size(), 10u);
  EXPECT_EQ(rec_->events[0], "asserted " + (*out)[0].id);
  EXPECT_EQ(rec_->events[1], "audit vell:append " + (*out)[0].id);

  auto empty = store_->AppendBatch({}, std::vector<quad::AppendInput>{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Each refusal is reported without ErrInternal. The size case uses 10001 items, one over the
// limit.
TEST_F(AppendTest, BatchRefusalsStoreNothing) {
  struct Case {
    const char* name;
    std::vector<quad::AppendInput> batch;
    std::string want;
  } cases[] = {
      {"duplicate key",
       {Input("a", "p", "o"), Input("b", "p", "o", "agent:a", "k1"), Input("c", "p", "o", "agent:a", "k1")},
       R"(store: batch[2]: duplicate idempotency_key "k1" (already at index 1))"},
      {"invalid item", {Input("a", "p", "o"), Input("b", "p", "")}, "store: batch[1]: quad: object is required"},
      {"too large", std::vector<quad::AppendInput>(10001, Input("a", "p", "o")),
       "store: batch too large (max 10000, got 10001)"},
  };
  for (auto& c : cases) {
    auto out = store_->AppendBatch({}, c.batch);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().text(), c.want) << c.name;
    EXPECT_FALSE(Is(out.error(), ErrInternal)) << c.name;
  }
  // The validation error stays recognisable inside the batch error.
  auto out = store_->AppendBatch({}, std::vector<quad::AppendInput>{Input("", "p", "o")});
  EXPECT_EQ(out.error().Unwrap().text(), "quad: subject is required");
  EXPECT_EQ(Count(), "0");
  EXPECT_TRUE(rec_->events.empty());
}

// Item 1 repeats agent:a's stored key k1, so it gets the earlier quad with object "first". The
// count is 3: the earlier row plus n1 and n2. Events appear only for items 0 and 2.
TEST_F(AppendTest, BatchReturnsEarlierQuadForAStoredKey) {
  auto earlier = store_->Append({}, Input("s", "p", "first", "agent:a", "k1"));
  ASSERT_TRUE(earlier);
  rec_->events.clear();
  std::vector<quad::AppendInput> batch{Input("n1", "p", "o"), Input("s", "p", "second", "agent:a", "k1"),
                                       Input("n2", "p", "o", "agent:a", "k2")};
  auto out = store_->AppendBatch({}, batch);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ((*out)[1].id, earlier->id);
  EXPECT_EQ((*out)[1].object, "first");
  EXPECT_EQ((*out)[1].appended_at, earlier->appended_at);
  EXPECT_EQ(Count(), "3");
  EXPECT_EQ(metrics_->Appends(), 3u);  // one earlier, two new in the batch
  EXPECT_EQ(rec_->events, (std::vector<std::string>{"asserted " + (*out)[0].id, "audit vell:append " + (*out)[0].id,
                                                    "asserted " + (*out)[2].id, "audit vell:append " + (*out)[2].id}));
}

// Exactly kMaxBatch items are accepted; the limit is inclusive.
TEST_F(AppendTest, BatchOfTheMaximumSizeIsStored) {
  std::vector<quad::AppendInput> batch(kMaxBatch, Input("s", "p", "o"));
  auto out = store_->AppendBatch({}, batch);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->size(), kMaxBatch);
  EXPECT_EQ(Count(), "10000");
}

// The trigger aborts any insert with subject 'boom', so the third batch item fails after two
// inserts inside the transaction. All three are rolled back, and the trigger's message is wrapped
// as internal. A single Append of the same input fails the same way.
TEST_F(AppendTest, FailedBatchInsertRollsBackEveryItem) {
  // An outside writer's trigger makes the third insert fail inside the transaction.
  ASSERT_EQ(raw_.Exec("CREATE TRIGGER t_fail BEFORE INSERT ON quads WHEN NEW.subject = 'boom' "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
            "");
  std::vector<quad::AppendInput> batch{Input("a", "p", "o"), Input("b", "p", "o"), Input("boom", "p", "o")};
  auto out = store_->AppendBatch({}, batch);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "store: batch[2] insert: refused");
  EXPECT_TRUE(Is(out.error(), ErrInternal));
  EXPECT_EQ(Count(), "0");
  EXPECT_TRUE(rec_->events.empty());

  auto single = store_->Append({}, Input("boom", "p", "o"));
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().text(), "store: append: refused");
  EXPECT_TRUE(Is(single.error(), ErrInternal));
  EXPECT_EQ(Count(), "0");
}

}  // namespace
}  // namespace store
