/*
 * Tests for closing and replacing quads. Closes are checked on their stored UTC value, their
 * events and close counter, each refusal's message, and an ordering of instants that compares
 * moments, not text. Replaces are checked on the instant shared by the old quad's end and the new
 * quad's start, and on their refusals. Both are also run from six threads against one quad, where
 * exactly one call may win.
 */
#include <gtest/gtest.h>

#include <thread>

#include "store/store.h"
#include "store/testutil.h"

namespace store {
namespace {

using testing::Input;
using testing::RawDB;
using testing::Recorder;
using testing::TempDir;

// Dereferences the parse result without checking it, so every literal passed here must be a valid
// instant.
base::Instant At(const char* text) { return *base::Instant::Parse(text); }

class CloseTest : public testing::RecordedStore {
 protected:
  // Appends the same subject, predicate and object each time, optionally with a valid_from. It
  // then clears the recorded events so that later assertions see only the events of the call under
  // test.
  quad::Quad Add(std::optional<base::Instant> from = std::nullopt) {
    auto in = Input("room:101", "temp", "21");
    in.ctx.valid_from = from;
    auto q = store_->Append({}, in);
    EXPECT_TRUE(q);
    rec_->events.clear();
    return *q;
  }
  // Returns the literal text 'NULL' for an open quad, so an open quad and a closed one compare as
  // plain strings.
  std::string ValidTo(const std::string& id) {
    return raw_.One("SELECT ifnull(valid_to, 'NULL') FROM quads WHERE id = '" + id + "'");
  }
};

TEST_F(CloseTest, ClosesOnceAndDiagnosesRefusals) {
  quad::Quad q = Add();
  // No valid_from: any closing instant, one in the past too. Stored in UTC; the event gets
  // the instant as the caller gave it.
  ASSERT_TRUE(store_->CloseQuad({}, q.id, At("2020-01-01T02:00:00.25+02:00"), "tessel:agent:a").ok());
  // The +02:00 offset is folded into UTC (02:00 becomes 00:00Z) and the .25 fraction is kept.
  EXPECT_EQ(ValidTo(q.id), "2020-01-01T00:00:00.25Z");
  EXPECT_EQ(rec_->events, (std::vector<std::string>{"retracted " + q.id + " 2020-01-01T02:00:00.25+02:00",
                                                    "audit vell:close " + q.id}));
  EXPECT_EQ(metrics_->Closes(), 1u);

  // A later closing instant does not help: a closed quad refuses every further close.
  base::Error again = store_->CloseQuad({}, q.id, At("2021-01-01T00:00:00Z"), "x");
  EXPECT_EQ(again, ErrAlreadyClosed);
  EXPECT_EQ(store_->CloseQuad({}, "01NEVERSTORED", At("2021-01-01T00:00:00Z"), "x").text(),
            "store: quad 01NEVERSTORED not found");
  EXPECT_EQ(store_->CloseQuad({}, "", base::Instant::Now(), "x").text(), "store: quad_id is required");
  EXPECT_EQ(store_->CloseQuad({}, q.id, base::Instant::Now(), "").text(), "store: closed_by is required");
  // None of the four refusals above counted as a close or recorded an event.
  EXPECT_EQ(metrics_->Closes(), 1u);
  EXPECT_EQ(rec_->events.size(), 2u);
}

TEST_F(CloseTest, ClosingInstantMustFollowValidFromAsAnInstant) {
  struct Case {
    const char* from;
    const char* close;
    bool ok;
  } cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z", false},            // equal
      {"2024-05-01T10:00:00Z", "2024-05-01T12:00:00+02:00", false},       // equal, other offset
      {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00.5Z", true},      // text would say no
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00.000000001Z", true},   // one nanosecond later
      {"2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00Z", false},          // earlier
      {"2024-05-01T11:00:00Z", "2024-05-01T12:30:00+02:00", false},       // 10:30Z, earlier
  };
  for (const auto& c : cases) {
    quad::Quad q = Add(At(c.from));
    base::Error err = store_->CloseQuad({}, q.id, At(c.close), "x");
    EXPECT_EQ(err.ok(), c.ok) << c.from << " / " << c.close << ": " << err.text();
    // A refused close must leave the quad open.
    if (!c.ok) {
      EXPECT_EQ(err.text(), "store: valid_to must be after valid_from");
      EXPECT_EQ(ValidTo(q.id), "NULL");
    }
  }
}

TEST_F(CloseTest, ConcurrentClosesSucceedOnce) {
  quad::Quad q = Add();
  std::vector<base::Error> results(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = store_->CloseQuad({}, q.id, base::Instant::Now(), "x"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count_if(results.begin(), results.end(), [](const base::Error& e) { return e.ok(); }), 1);
  // The five losers must all see ErrAlreadyClosed, not a busy or locking error.
  EXPECT_EQ(std::count(results.begin(), results.end(), ErrAlreadyClosed), 5);
}

TEST_F(CloseTest, ReplaceSucceedsExactlyWhereThePredecessorEnds) {
  quad::Quad old = Add(At("2099-01-01T00:00:00Z"));  // valid_from in the future: replace still works
  auto in = Input("room:101", "temp", "22");
  in.ctx.valid_from = At("2000-01-01T00:00:00Z");  // replaced by the replace instant
  in.idempotency_key = "ignored-key";
  auto next = store_->Replace({}, old.id, in);
  ASSERT_TRUE(next) << next.error().text();
  // The replace instant is the successor's appended_at, which is used both as its valid_from and
  // as the old quad's valid_to.
  const std::string n = next->appended_at.Format();
  EXPECT_EQ(next->ctx.valid_from->Format(), n);
  EXPECT_EQ(raw_.One("SELECT valid_to FROM quads WHERE id = '" + old.id + "'"), n);
  // The caller's valid_from and idempotency key are both dropped: the key is stored as NULL.
  EXPECT_EQ(raw_.One("SELECT valid_from || '|' || appended_at || '|' || ifnull(idempotency_key, 'NULL') FROM quads "
                     "WHERE id = '" + next->id + "'"),
            n + "|" + n + "|NULL");
  EXPECT_EQ(rec_->events, (std::vector<std::string>{"retracted " + old.id + " " + n, "asserted " + next->id,
                                                    "audit vell:replace " + next->id}));
  EXPECT_EQ(metrics_->Replaces(), 1u);
  EXPECT_EQ(metrics_->Closes(), 0u);
  // A replace bumps neither the close counter nor the append counter.
  EXPECT_EQ(metrics_->Appends(), 1u);  // the one from Add

  // One nanosecond before the replace instant sees the predecessor, the instant itself the successor.
  quad::QueryInput q;
  q.subject = "room:101";
  // One nanosecond before the boundary, the successor is not valid yet. The filter pins the query
  // to the old quad.
  q.valid_at = next->appended_at.Add(std::chrono::nanoseconds(-1));
  q.ctx_filters["valid_from"] = old.ctx.valid_from->Format();
  EXPECT_TRUE(store_->Query({}, q)->quads.empty());  // the old quad's valid_from is in the future
  q.ctx_filters.clear();
  // At the boundary itself the interval of the old quad has ended and the successor's has begun,
  // so only the successor matches.
  q.valid_at = next->appended_at;
  auto at = store_->Query({}, q);
  ASSERT_EQ(at->quads.size(), 1u);
  EXPECT_EQ(at->quads[0].id, next->id);
}

TEST_F(CloseTest, ReplaceRefusals) {
  quad::Quad q = Add();
  ASSERT_TRUE(store_->CloseQuad({}, q.id, base::Instant::Now(), "x").ok());
  rec_->events.clear();
  auto closed = store_->Replace({}, q.id, Input("s", "p", "o"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), ErrNotOpen);
  // A closed quad and an unknown id give the same error.
  EXPECT_EQ(store_->Replace({}, "01MISSING", Input("s", "p", "o")).error(), ErrNotOpen);
  EXPECT_EQ(store_->Replace({}, "", Input("s", "p", "o")).error().text(), "store: oldID is required");
  auto with_to = Input("s", "p", "o");
  with_to.ctx.valid_to = base::Instant::Now();
  EXPECT_EQ(store_->Replace({}, q.id, with_to).error().text(),
            "store: replace: new quad must be open (valid_to must be nil)");
  quad::Quad open = Add();
  // The new quad is validated before the old one is touched, so the open quad stays open and no
  // row is added.
  EXPECT_EQ(store_->Replace({}, open.id, Input("s", "p", "")).error().text(), "quad: object is required");
  // Only the two quads made by Add exist.
  EXPECT_EQ(raw_.One("SELECT COUNT(*) FROM quads"), "2");
  EXPECT_EQ(ValidTo(open.id), "NULL");
  EXPECT_TRUE(rec_->events.empty());
  EXPECT_EQ(metrics_->Replaces(), 0u);
}

TEST_F(CloseTest, ConcurrentReplacesSucceedOnce) {
  quad::Quad q = Add();
  // Uses char rather than bool because std::vector<bool> packs its elements into shared bits, and
  // concurrent writes to different elements would then race.
  std::vector<char> ok(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ok.size(); ++i)
    threads.emplace_back([&, i] {
      auto r = store_->Replace({}, q.id, Input("room:101", "temp", std::to_string(i)));
      ok[i] = r.has_value();
      if (!r) {
        EXPECT_EQ(r.error(), ErrNotOpen) << r.error().text();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), 1);
  // One successor is open, and the old quad and every losing attempt leave no other open row.
  EXPECT_EQ(raw_.One("SELECT COUNT(*) FROM quads WHERE valid_to IS NULL"), "1");
}

}  // namespace
}  // namespace store
