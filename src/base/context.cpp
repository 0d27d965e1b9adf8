#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace base {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace {
// One wake-up channel for every waiter: cancellations are rare and waiters re-check.
std::mutex g_wait_mu;
std::condition_variable g_wait_cv;
}  // namespace

struct Context::CancelState {
  std::atomic<bool> cancelled{false};
};

struct Context::Node {
  std::shared_ptr<const Node> parent;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<CancelState> cancel;
};

Context Context::Derive(const void* key, std::shared_ptr<const void> value, std::optional<Clock::time_point> deadline,
                        std::shared_ptr<CancelState> cancel) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->key = key;
  n->value = std::move(value);
  n->deadline = deadline;
  n->cancel = std::move(cancel);
  Context c;
  c.node_ = std::move(n);
  return c;
}

const void* Context::Lookup(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get())
    if (n->key == key) return n->value.get();
  return nullptr;
}

Context Context::WithDeadline(Clock::time_point deadline) const { return Derive(nullptr, nullptr, deadline, nullptr); }

Context Context::WithCancel(std::function<void()>* cancel) const {
  auto state = std::make_shared<CancelState>();
  if (cancel != nullptr) {
    *cancel = [state] {
      {
        std::lock_guard lock(g_wait_mu);
        state->cancelled = true;
      }
      g_wait_cv.notify_all();
    };
  }
  return Derive(nullptr, nullptr, std::nullopt, std::move(state));
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> d;
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get())
    if (n->deadline && (!d || *n->deadline < *d)) d = n->deadline;
  return d;
}

Error Context::Err() const {
  std::optional<Clock::time_point> d;
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->cancel && n->cancel->cancelled) return ErrCanceled;
    if (n->deadline && (!d || *n->deadline < *d)) d = n->deadline;
  }
  if (d && Clock::now() >= *d) return ErrDeadlineExceeded;
  return {};
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  auto until = Clock::now() + timeout;
  if (auto d = Deadline(); d && *d < until) until = *d;
  std::unique_lock lock(g_wait_mu);
  while (true) {
    if (Done()) return true;
    if (Clock::now() >= until) return Done();
    g_wait_cv.wait_until(lock, until);
  }
}

}  // namespace base
