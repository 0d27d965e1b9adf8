#include "store/group.h"

#include "base/format.h"
#include "store/db.h"
#include "store/store.h"

namespace store::db {

base::Error GroupCommit::Run(const base::Context& /*ctx*/, Work work) {
  Entry self{std::move(work)};
  std::unique_lock lock(mu_);
  queue_.push_back(&self);
  // Whoever finds no commit under way leads the next one, taking every write waiting by then
  // (its own among them); the others sleep until their write is done or the lead is free.
  cv_.wait(lock, [&] { return self.done || !committing_; });
  if (self.done) return self.result;
  committing_ = true;
  std::vector<Entry*> batch;
  batch.swap(queue_);
  lock.unlock();
  // Not under the lead's own context: its deadline must not fail the others' writes.
  commit(base::Context(), batch);
  lock.lock();
  for (Entry* e : batch) e->done = true;
  committing_ = false;
  cv_.notify_all();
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
  for (Entry* e : batch) {
    if (auto err = (*conn)->ExecScript("SAVEPOINT w")) {
      e->result = internalErr("store: savepoint: %w", err);
      continue;
    }
    e->result = e->work(**conn);
    if (e->result) {
      if (auto err = (*conn)->ExecScript("ROLLBACK TO w")) return fail_all(internalErr("store: rollback: %w", err));
    }
    if (auto err = (*conn)->ExecScript("RELEASE w")) return fail_all(internalErr("store: release: %w", err));
  }
  if (auto err = tx.Commit()) {
    // Nothing of the batch is stored: the writes that had succeeded fail now.
    const base::Error failed = internalErr("store: commit: %w", err);
    for (Entry* e : batch)
      if (!e->result) e->result = failed;
  }
}

}  // namespace store::db
