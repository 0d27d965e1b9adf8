// Group commit: the one path of single writes (appends, closes, replaces). A write that
// arrives while a commit is under way waits for the next one, and every write waiting then is
// committed in one transaction, with one disk sync, each inside its own savepoint so that a
// failing write fails alone. An idle store commits a lone write at once. A write is
// acknowledged only after its transaction has committed.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace store::db {

class Conn;
class Pool;

class GroupCommit {
 public:
  explicit GroupCommit(Pool& pool) : pool_(pool) {}

  // The part of a write done inside the shared transaction. Its error undoes just its own
  // changes (its savepoint) and is returned to its caller; the others still commit.
  using Work = std::function<base::Error(Conn&)>;

  // Runs work in the next shared transaction and returns once that transaction has
  // committed (or failed, which fails every write in it: an internal error).
  base::Error Run(const base::Context& ctx, Work work);

 private:
  // A waiting write, woken only when it is done or when it is handed the lead.
  struct Entry {
    Work work;
    base::Error result;
    bool done = false;
    bool lead = false;
    std::condition_variable cv;
  };
  void commit(const base::Context& ctx, std::vector<Entry*>& batch);

  Pool& pool_;
  std::mutex mu_;
  std::vector<Entry*> queue_;
  bool committing_ = false;  // a leader is committing a batch
};

}  // namespace store::db
