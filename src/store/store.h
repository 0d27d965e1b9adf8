// The fact store: the only owner of the SQLite database. Appends facts (singly, in batches,
// with idempotency keys) and announces each committed write to its optional publisher,
// metrics collector and audit recorder, in that order, on the caller's thread.
//
// Writes: single appends, closes and replaces go through one path, the group commit
// (group.h): a write arriving while a commit is under way joins the next one, so concurrent
// writers share one transaction and one disk sync, each in its own savepoint (a failing write
// fails alone). A lone write on an idle store commits at once. A batch is one transaction of
// its own. Every write returns only after its commit is on disk (WAL, synchronous FULL).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "metrics/collector.h"
#include "quad/quad.h"

namespace store {

namespace db {
class Pool;
class Conn;
class GroupCommit;
}  // namespace db

// Every storage failure answers Is(err, ErrInternal); its text is the operation's message.
extern const base::Error ErrInternal;       // "internal storage error"
extern const base::Error ErrNotOpen;        // "store: quad is not open or does not exist"
extern const base::Error ErrAlreadyClosed;  // "store: quad already closed"

// The store's view of the event publisher. Called after a change has committed.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual void FactAsserted(const quad::Quad& q) = 0;
  virtual void FactRetracted(std::string_view id, const base::Instant& valid_to) = 0;
};

// Records an audit mutation (operation, target id) for the caller found in the context.
using MutationAuditor = std::function<void(const base::Context& ctx, std::string_view op, std::string_view target)>;

inline constexpr std::size_t kMaxBatch = 10000;

class Store {
 public:
  // Opens (creating when missing) the database file and brings its schema up to date.
  static base::Result<std::unique_ptr<Store>> Open(std::string_view path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Installed during start-up, before the store is shared between threads.
  void SetPublisher(std::shared_ptr<Publisher> publisher) { pub_ = std::move(publisher); }
  void SetMetrics(std::shared_ptr<metrics::Collector> collector) { metrics_ = std::move(collector); }
  void SetAuditor(MutationAuditor auditor) { audit_ = std::move(auditor); }

  // Proves the database is reachable; the database's own error, unwrapped.
  base::Error Ping(const base::Context& ctx);
  base::Error Close();

  base::Result<quad::Quad> Append(const base::Context& ctx, const quad::AppendInput& in);
  base::Result<std::vector<quad::Quad>> AppendBatch(const base::Context& ctx,
                                                    std::span<const quad::AppendInput> inputs);

  // Ends the open quad id at valid_to. ErrAlreadyClosed for a closed quad, a "not found"
  // error for an unknown id; closed_by names the closer and is required, not stored.
  base::Error CloseQuad(const base::Context& ctx, std::string_view id, const base::Instant& valid_to,
                        std::string_view closed_by);
  // Closes the open quad old_id and appends its successor in one transaction; the successor
  // starts at the very instant its predecessor ends. ErrNotOpen when old_id is not open.
  base::Result<quad::Quad> Replace(const base::Context& ctx, std::string_view old_id, quad::AppendInput in);

  // The quad with this id, open or closed; a "not found" error when there is none.
  base::Result<quad::Quad> Get(const base::Context& ctx, std::string_view id);
  struct Page {
    std::vector<quad::Quad> quads;  // ascending id order
    std::string next_cursor;        // empty when there is no further page to ask for
  };
  // One page of the quads matching filter (current facts only unless asked otherwise).
  base::Result<Page> Query(const base::Context& ctx, const quad::QueryInput& filter);
  // The number of quads matching filter over all pages (limit and cursor ignored).
  base::Result<std::int64_t> Count(const base::Context& ctx, const quad::QueryInput& filter);

  // The quads matching a search by words, best first. An empty text, or one without a word
  // of three characters, is refused: "search: text must contain a word of at least 3 characters".
  base::Result<std::vector<quad::Quad>> Search(const base::Context& ctx, const quad::SearchInput& in);

  // The collector's snapshot; all zeros and an empty timestamp without a collector.
  metrics::Snapshot MetricsSnapshot() const;
  // The installed collector, or null (the graph operations count through it).
  metrics::Collector* Metrics() const { return metrics_.get(); }

 private:
  explicit Store(std::unique_ptr<db::Pool> pool);
  base::Result<quad::Quad> fetchByIdempotencyKey(db::Conn& conn, std::string_view stored_key);
  void afterAppend(const base::Context& ctx, const quad::Quad& q);

  std::unique_ptr<db::Pool> db_;
  // Single appends, closes and replaces commit through it; batches commit on their own.
  std::unique_ptr<db::GroupCommit> group_;
  std::shared_ptr<Publisher> pub_;
  std::shared_ptr<metrics::Collector> metrics_;
  MutationAuditor audit_;
};

// Builds a storage failure: the formatted text, unwrapping to the %w argument, matching ErrInternal.
template <class... A>
base::Error internalErr(std::string_view format, const A&... args) {
  base::Error e = base::Errorf(format, args...);
  return base::Error::Kinded(e.text(), ErrInternal, e.Unwrap());
}

}  // namespace store
