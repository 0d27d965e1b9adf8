/*
 * Tests the store's read path against a fresh database file for each test: cursor paging, the
 * default page size and unlimited queries, filters and closed quads, point-in-time validity
 * compared as instants, Get with its metric counters, and rows that fail to decode. The ReadTest
 * fixture opens a store in a temporary directory and installs a metrics collector. Its helpers
 * append quads, either in bulk under one subject or singly with validity bounds, and list the ids
 * a query returns.
 */
#include <gtest/gtest.h>

#include "store/store.h"
#include "store/testutil.h"

namespace store {
namespace {

using testing::Input;
using testing::TempDir;

// Dereferences the parse result without checking it, so it is only called with valid literal
// texts.
base::Instant At(const char* text) { return *base::Instant::Parse(text); }

class ReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::move(*Store::Open(dir_.File("read.db")));
    metrics_ = std::make_shared<metrics::Collector>();
    store_->SetMetrics(metrics_);
  }
  // Gives each input a distinct object "o0", "o1", and so on. The cursor test relies on the
  // returned quads being in ascending id order.
  std::vector<quad::Quad> AddMany(int n, const std::string& subject = "s") {
    std::vector<quad::AppendInput> in;
    for (int i = 0; i < n; ++i) in.push_back(Input(subject, "p", "o" + std::to_string(i)));
    return *store_->AppendBatch({}, in);
  }
  // The default subject "t" keeps these quads apart from AddMany's "s", so the point-in-time tests
  // can filter on it.
  quad::Quad Add(const char* from, const char* to = nullptr, const std::string& subject = "t") {
    auto in = Input(subject, "p", "o");
    if (from) in.ctx.valid_from = At(from);
    if (to) in.ctx.valid_to = At(to);
    return *store_->Append({}, in);
  }
  // Turns an error into a one-element list, so a failed EXPECT_EQ shows the error text.
  std::vector<std::string> Ids(const quad::QueryInput& q) {
    std::vector<std::string> ids;
    auto page = store_->Query({}, q);
    if (!page) return {"error: " + page.error().text()};
    for (const auto& x : page->quads) ids.push_back(x.id);
    return ids;
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
  std::shared_ptr<metrics::Collector> metrics_;
};

TEST_F(ReadTest, PagesByCursor) {
  auto all = AddMany(12);
  quad::QueryInput q;
  q.limit = 5;
  std::vector<std::size_t> sizes;
  std::vector<std::string> seen;
  // guard stops the loop after ten pages in case a cursor never comes back empty.
  for (int guard = 0; guard < 10; ++guard) {
    auto page = store_->Query({}, q);
    ASSERT_TRUE(page);
    sizes.push_back(page->quads.size());
    for (auto& x : page->quads) seen.push_back(x.id);
    if (page->next_cursor.empty()) break;
    EXPECT_EQ(page->next_cursor, page->quads.back().id);
    q.after = page->next_cursor;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{5, 5, 2}));
  ASSERT_EQ(seen.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(seen[i], all[i].id);
  // q still holds the last cursor and a limit of 5; Count ignores both.
  EXPECT_EQ(*store_->Count({}, q), 12);  // the cursor does not change the total

  // Ten matches in pages of five: two full pages, then an empty one without a cursor.
  quad::QueryInput ten;
  ten.limit = 5;
  // Starting after the second id leaves ten of the twelve quads, an exact multiple of the page
  // size.
  ten.after = all[1].id;
  auto p1 = store_->Query({}, ten);
  ten.after = p1->next_cursor;
  auto p2 = store_->Query({}, ten);
  EXPECT_FALSE(p2->next_cursor.empty());
  ten.after = p2->next_cursor;
  auto p3 = store_->Query({}, ten);
  EXPECT_TRUE(p3->quads.empty());
  EXPECT_TRUE(p3->next_cursor.empty());

  quad::QueryInput beyond;
  // A cursor that sorts after every stored id gives an empty page.
  beyond.after = "ZZZZZZZZZZZZZZZZZZZZZZZZZZ";
  EXPECT_TRUE(store_->Query({}, beyond)->quads.empty());
}

TEST_F(ReadTest, DefaultPageAndNoLimit) {
  // 1005 is more than the default 1000, so the first page is full and carries a cursor.
  AddMany(1005);
  quad::QueryInput q;
  auto page = store_->Query({}, q);
  EXPECT_EQ(page->quads.size(), 1000u);
  EXPECT_FALSE(page->next_cursor.empty());
  q.limit = -1;
  page = store_->Query({}, q);
  EXPECT_EQ(page->quads.size(), 1005u);
  EXPECT_TRUE(page->next_cursor.empty());
  EXPECT_EQ(*store_->Count({}, q), 1005);
}

TEST_F(ReadTest, FiltersAndClosedQuads) {
  auto a = *store_->Append({}, Input("room:1", "temp", "20"));
  auto in = Input("room:1", "mode", "heat");
  in.ctx.layer = "meta";
  auto b = *store_->Append({}, in);
  auto c = *store_->Append({}, Input("room:2", "temp", "20", "agent:b"));
  // Closing a leaves it out of the default listing, which shows open quads only.
  ASSERT_TRUE(store_->CloseQuad({}, a.id, base::Instant::Now(), "x").ok());

  struct Case {
    const char* name;
    quad::QueryInput q;
    std::vector<std::string> want;
  } cases[] = {
      {"open only", {}, {b.id, c.id}},
      {"include closed", {.include_closed = true}, {a.id, b.id, c.id}},
      {"subject", {.subject = "room:1", .include_closed = true}, {a.id, b.id}},
      {"predicate and object", {.predicate = "temp", .object = "20"}, {c.id}},
      {"layer", {.layer = "meta"}, {b.id}},
      {"empty subject", {.subject = ""}, {}},
      {"ctx filter", {.ctx_filters = {{"provenance.actor", "agent:b"}}}, {c.id}},
      {"ctx filter layer", {.ctx_filters = {{"layer", "meta"}}, .include_closed = true}, {b.id}},
  };
  // Query and Count build the same filter, so each case checks both. The "empty subject" case
  // shows that a subject set to "" matches nothing rather than counting as unset.
  for (const auto& k : cases) {
    EXPECT_EQ(Ids(k.q), k.want) << k.name;
    EXPECT_EQ(*store_->Count({}, k.q), static_cast<std::int64_t>(k.want.size())) << k.name;
  }
  quad::QueryInput bad;
  // A key that is not queryable is rejected by validation before any SQL is built.
  bad.ctx_filters["extra"] = "x";
  EXPECT_TRUE(Is(store_->Query({}, bad).error(), quad::ErrNotQueryable));
  EXPECT_TRUE(Is(store_->Count({}, bad).error(), quad::ErrNotQueryable));
}

TEST_F(ReadTest, PointInTimeComparesInstants) {
  // Whole second versus a fraction: as text "10:00:00Z" sorts after "10:00:00.5Z".
  auto whole = Add("2024-05-01T10:00:00Z");
  // An offset: 12:00+02:00 is 10:00Z, earlier than 11:00Z although its text sorts after.
  auto offset = Add("2024-05-01T12:00:00+02:00");
  // Ends two nanoseconds after 10:00Z, so it is valid at 10:00:00Z but not at its own end.
  auto ended = Add("2024-01-01T00:00:00Z", "2024-05-01T10:00:00.000000002Z");
  auto future = Add("2999-01-01T00:00:00Z");
  struct Case {
    const char* at;
    std::vector<std::string> want;
  } cases[] = {
      {"2024-05-01T10:00:00.5Z", {whole.id, offset.id}},
      {"2024-05-01T11:00:00Z", {whole.id, offset.id}},
      {"2024-05-01T09:59:59.999999999Z", {ended.id}},
      {"2024-05-01T10:00:00Z", {whole.id, offset.id, ended.id}},  // valid_from equal to T counts
      {"2024-05-01T12:00:00.000000001+02:00", {whole.id, offset.id, ended.id}},
      {"2024-05-01T10:00:00.000000002Z", {whole.id, offset.id}},  // closed at T: not valid at T
  };
  // A quad matches when valid_from <= T and valid_to > T. At 10:00:00Z, whole starts exactly at T,
  // offset starts at 10:00Z once its offset is applied, and ended closes later, so all three match
  // while future does not.
  for (const auto& c : cases) {
    quad::QueryInput q;
    q.subject = "t";
    q.valid_at = At(c.at);
    EXPECT_EQ(Ids(q), c.want) << c.at;
    q.include_closed = true;  // no effect with a point in time
    EXPECT_EQ(Ids(q), c.want) << c.at;
    EXPECT_EQ(*store_->Count({}, q), static_cast<std::int64_t>(c.want.size()));
  }
  // A future valid_from is open (default listing) but not valid now.
  quad::QueryInput open;
  open.subject = "t";
  // whole, offset and future are open, and ended is closed, which makes three.
  EXPECT_EQ(Ids(open).size(), 3u);
  open.valid_at = base::Instant::Now();
  // Now falls after ended's close and before future's start.
  EXPECT_EQ(Ids(open), (std::vector<std::string>{whole.id, offset.id}));
  (void)future;
}

TEST_F(ReadTest, GetAndCounters) {
  auto q = Add(nullptr);
  // Get still returns the closed quad, with its valid_to set.
  ASSERT_TRUE(store_->CloseQuad({}, q.id, At("2030-01-01T00:00:00Z"), "x").ok());
  auto got = store_->Get({}, q.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ctx.valid_to->Format(), "2030-01-01T00:00:00Z");
  EXPECT_EQ(got->appended_at, q.appended_at);
  EXPECT_EQ(store_->Get({}, "01NOPE").error().text(), "store: quad 01NOPE not found");
  // The results are ignored; only the counters are checked.
  store_->Query({}, {});
  store_->Count({}, {});
  EXPECT_EQ(metrics_->Gets(), 1u);
  EXPECT_EQ(metrics_->Queries(), 1u);  // Count counts nothing
}

TEST_F(ReadTest, UndecodableRowsAreInternalErrors) {
  auto q = Add(nullptr);
  // Opens the same file directly, so the bad row bypasses the store's own writes.
  testing::RawDB raw(dir_.File("read.db"));
  ASSERT_EQ(raw.Exec("INSERT INTO quads (id, subject, predicate, object, ctx, appended_at) VALUES "
                     "('ZZBAD', 't', 'p', 'o', '{\"layer\":5}', 'not a time')"),
            "");
  // Both rows have subject "t". The ctx that fails to unmarshal fails the whole page, and the
  // unparseable appended_at alone would not produce an error.
  auto page = store_->Query({}, quad::QueryInput{.subject = "t"});
  ASSERT_FALSE(page);
  EXPECT_TRUE(Is(page.error(), ErrInternal));
  EXPECT_TRUE(page.error().text().starts_with("store: unmarshal ctx: ")) << page.error().text();
  EXPECT_TRUE(Is(store_->Get({}, "ZZBAD").error(), ErrInternal));
  // The good row stays readable beside the bad one.
  EXPECT_TRUE(store_->Get({}, q.id));
}

TEST_F(ReadTest, SnapshotWithoutCollectorIsZero) {
  // No collector is installed on this store.
  auto bare = std::move(*Store::Open(dir_.File("bare.db")));
  metrics::Snapshot s = bare->MetricsSnapshot();
  // Summing the counters checks that all three are zero.
  EXPECT_EQ(s.appends + s.queries + s.memory_alloc_bytes, 0u);
  EXPECT_EQ(s.goroutines, 0);
  EXPECT_EQ(s.timestamp, "");
}

}  // namespace
}  // namespace store
