// Task bookkeeping for the A2A server: an in-memory task store bounded in count and age,
// where each task belongs to one owner and is invisible to everyone else, and the event
// queue through which an executor moves a stored task along.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "a2a/executor.h"
#include "a2a/types.h"
#include "base/error.h"
#include "base/instant.h"

namespace a2a {

extern const base::Error ErrTaskNotFound;  // "a2a: task not found"
// A write to a queue whose task is in a final state (by its own final update or a cancel from
// another request), or that already delivered a final update.
extern const base::Error ErrQueueClosed;  // "a2a: event queue closed"

struct TaskStoreOptions {
  // Beyond this many tasks, the least recently updated ones are dropped (at least one is kept).
  std::size_t max_tasks = 10000;
  // A task not updated for longer than this is dropped.
  std::chrono::nanoseconds max_age = std::chrono::hours(1);
  // The clock of ages and status timestamps; empty means the wall clock.
  std::function<base::Instant()> now;
};

// Safe for concurrent use.
class TaskStore {
 public:
  explicit TaskStore(TaskStoreOptions opts = {});
  TaskStore(const TaskStore&) = delete;
  TaskStore& operator=(const TaskStore&) = delete;

  base::Instant Now() const;

  // Stores a new task owned by owner. An error when a task with its id is stored already.
  base::Error Create(std::string owner, Task task);
  // The task with this id, when it is stored and belongs to owner.
  std::optional<Task> Get(std::string_view owner, std::string_view id);
  // Runs change on the stored task under the store's lock; when change succeeds the task counts
  // as updated now. change must leave the task untouched when it fails. ErrTaskNotFound when
  // no task with this id belongs to owner.
  base::Error Update(std::string_view owner, std::string_view id, const std::function<base::Error(Task&)>& change);
  // The number of tasks kept.
  std::size_t Size();

 private:
  struct Entry {
    std::string owner;
    Task task;
    base::Instant updated;
  };
  void sweep(const base::Instant& now);  // mu_ held

  const TaskStoreOptions opts_;
  std::mutex mu_;
  std::list<Entry> entries_;  // least recently updated first
  std::map<std::string, std::list<Entry>::iterator, std::less<>> by_id_;
};

// The queue of one executor call, writing straight into the store: each event is visible to
// other requests as soon as it is written.
class TaskEventQueue final : public EventQueue {
 public:
  TaskEventQueue(TaskStore& store, std::string owner, std::string task_id);

  // ErrQueueClosed after a final update or once the task is in a final state; ErrTaskNotFound
  // when the task was dropped from the store.
  base::Error WriteStatus(TaskState state, std::optional<Message> message, bool final) override;
  base::Error WriteArtifact(std::vector<Part> parts) override;

 private:
  TaskStore& store_;
  const std::string owner_;
  const std::string task_id_;
  std::atomic<bool> closed_{false};
};

}  // namespace a2a
