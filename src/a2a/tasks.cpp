#include "a2a/tasks.h"

#include <algorithm>
#include <utility>

#include "base/format.h"

namespace a2a {

const base::Error ErrTaskNotFound = base::Error::New("a2a: task not found");
const base::Error ErrQueueClosed = base::Error::New("a2a: event queue closed");

TaskStore::TaskStore(TaskStoreOptions opts) : opts_(std::move(opts)) {}

base::Instant TaskStore::Now() const { return opts_.now ? opts_.now() : base::Instant::Now(); }

void TaskStore::sweep(const base::Instant& now) {
  while (!entries_.empty() && now.Sub(entries_.front().updated) > opts_.max_age) {
    by_id_.erase(entries_.front().task.id);
    entries_.pop_front();
  }
}

base::Error TaskStore::Create(std::string owner, Task task) {
  const base::Instant now = Now();
  std::lock_guard lock(mu_);
  sweep(now);
  if (by_id_.contains(task.id)) return base::Errorf("a2a: task %q exists already", task.id);
  const std::size_t max = std::max<std::size_t>(opts_.max_tasks, 1);
  while (entries_.size() >= max) {
    by_id_.erase(entries_.front().task.id);
    entries_.pop_front();
  }
  std::string id = task.id;
  entries_.push_back(Entry{std::move(owner), std::move(task), now});
  by_id_.emplace(std::move(id), std::prev(entries_.end()));
  return {};
}

std::optional<Task> TaskStore::Get(std::string_view owner, std::string_view id) {
  const base::Instant now = Now();
  std::lock_guard lock(mu_);
  sweep(now);
  auto it = by_id_.find(id);
  if (it == by_id_.end() || it->second->owner != owner) return std::nullopt;
  return it->second->task;
}

base::Error TaskStore::Update(std::string_view owner, std::string_view id,
                              const std::function<base::Error(Task&)>& change) {
  const base::Instant now = Now();
  std::lock_guard lock(mu_);
  sweep(now);
  auto it = by_id_.find(id);
  if (it == by_id_.end() || it->second->owner != owner) return ErrTaskNotFound;
  if (base::Error err = change(it->second->task)) return err;
  it->second->updated = now;
  entries_.splice(entries_.end(), entries_, it->second);
  return {};
}

std::size_t TaskStore::Size() {
  const base::Instant now = Now();
  std::lock_guard lock(mu_);
  sweep(now);
  return entries_.size();
}

TaskEventQueue::TaskEventQueue(TaskStore& store, std::string owner, std::string task_id)
    : store_(store), owner_(std::move(owner)), task_id_(std::move(task_id)) {}

base::Error TaskEventQueue::WriteStatus(TaskState state, std::optional<Message> message, bool final) {
  if (closed_.load()) return ErrQueueClosed;
  const base::Instant now = store_.Now();
  base::Error err = store_.Update(owner_, task_id_, [&](Task& t) -> base::Error {
    if (IsTerminal(t.status.state)) return ErrQueueClosed;
    if (message) {
      if (message->task_id.empty()) message->task_id = t.id;
      if (message->context_id.empty()) message->context_id = t.context_id;
      const bool known = std::any_of(t.history.begin(), t.history.end(), [&](const Message& m) {
        return m.message_id == message->message_id;
      });
      if (!known) t.history.push_back(*message);
    }
    t.status = TaskStatus{state, std::move(message), now};
    return {};
  });
  if (err) {
    if (Is(err, ErrQueueClosed)) closed_.store(true);
    return err;
  }
  if (final) closed_.store(true);
  return {};
}

base::Error TaskEventQueue::WriteArtifact(std::vector<Part> parts) {
  if (closed_.load()) return ErrQueueClosed;
  base::Error err = store_.Update(owner_, task_id_, [&](Task& t) -> base::Error {
    if (IsTerminal(t.status.state)) return ErrQueueClosed;
    t.artifacts.push_back(Artifact{NewID(), "", std::move(parts)});
    return {};
  });
  if (Is(err, ErrQueueClosed)) closed_.store(true);
  return err;
}

}  // namespace a2a
