#include "store/group.h"

#include "base/format.h"
#include "store/db.h"
#include "store/store.h"

namespace store::db {
namespace {

const std::string kSavepoint = "SAVEPOINT w";
const std::string kRollbackTo = "ROLLBACK TO w";
const std::string kRelease = "RELEASE w";

}  // namespace

base::Error GroupCommit::Run(const base::Context& /*ctx*/, Work work) {
  Entry self{std::move(work)};
  std::unique_lock lock(mu_);
  queue_.push_back(&self);
  // With no commit under way this write leads the next one; otherwise it sleeps until its
  // write is done or the finishing lead hands it the lead (it is the oldest write waiting).
  if (committing_) self.cv.wait(lock, [&] { return self.done || self.lead; });
  if (self.done) return self.result;
  committing_ = true;
  std::vector<Entry*> batch;
  batch.swap(queue_);  // every write waiting by now, its own among them
  lock.unlock();
  // Not under the lead's own context: its deadline must not fail the others' writes.
  commit(base::Context(), batch);
  lock.lock();
  for (Entry* e : batch) {
    e->done = true;
    if (e != &self) e->cv.notify_one();
  }
  if (queue_.empty()) {
    committing_ = false;
  } else {
    queue_.front()->lead = true;
    queue_.front()->cv.notify_one();
  }
  return self.result;
}

void GroupCommit::commit(const base::Context& ctx, std::vector<Entry*>& batch) {
  auto fail_all = [&](const base::Error& err) {
    for (Entry* e : batch)
      if (!e->result) e->result = err;
  };
  auto conn = pool_.Acquire(ctx);
  if (!conn) return fail_all(internalErr("store: begin tx: %w", conn.error()));
  Tx tx(**conn);
  if (auto err = tx.Begin()) return fail_all(internalErr("store: begin tx: %w", err));
  if (batch.size() == 1) {
    // A write alone needs no savepoint: its failure rolls the transaction back.
    Entry* e = batch.front();
    e->result = e->work(**conn);
    if (e->result) return;
  } else {
    for (Entry* e : batch) {
      if (auto err = (*conn)->Run(kSavepoint)) {
        e->result = internalErr("store: savepoint: %w", err);
        continue;
      }
      e->result = e->work(**conn);
      if (e->result) {
        if (auto err = (*conn)->Run(kRollbackTo)) return fail_all(internalErr("store: rollback: %w", err));
      }
      if (auto err = (*conn)->Run(kRelease)) return fail_all(internalErr("store: release: %w", err));
    }
  }
  if (auto err = tx.Commit()) {
    // Nothing of the batch is stored: the writes that had succeeded fail now.
    const base::Error failed = internalErr("store: commit: %w", err);
    for (Entry* e : batch)
      if (!e->result) e->result = failed;
  }
}

}  // namespace store::db
