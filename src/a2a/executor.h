// What an A2A agent implements: an Executor that works on one task per call and reports
// through an EventQueue, which moves the task along (status updates, artifacts). The
// JSON-RPC handler calls it synchronously on the request's thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "a2a/types.h"
#include "base/context.h"
#include "base/error.h"

namespace a2a {

struct RequestContext {
  std::string task_id;
  std::string context_id;
  // The incoming user message with its task and context ids filled in. A cancel has none:
  // a message without parts.
  Message message;
  // The task being continued (its history already holds the message), or the task a cancel is
  // for; none for a new task.
  std::optional<Task> task;
};

class EventQueue {
 public:
  virtual ~EventQueue() = default;
  // The task's state becomes state, stamped now. A message joins the task's history (its task
  // and context ids are filled in when empty). After a final update the queue takes nothing
  // more.
  virtual base::Error WriteStatus(TaskState state, std::optional<Message> message, bool final) = 0;
  // A new artifact, with a fresh artifact id, holding parts.
  virtual base::Error WriteArtifact(std::vector<Part> parts) = 0;
};

class Executor {
 public:
  virtual ~Executor() = default;
  // Works on the message of rc. ctx is the HTTP request's context (principal, request id).
  // An error is a failure of the executor itself, not of the work: that is told through the
  // task.
  virtual base::Error Execute(const base::Context& ctx, const RequestContext& rc, EventQueue& queue) = 0;
  // Asked to cancel the task of rc; a task is canceled once a "canceled" update is written.
  virtual base::Error Cancel(const base::Context& ctx, const RequestContext& rc, EventQueue& queue) = 0;
};

}  // namespace a2a
