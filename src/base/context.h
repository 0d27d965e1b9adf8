// A request context: cancellation, an optional deadline and request-scoped values (the
// caller's principal, the request id), handed down every call that may wait or audit.
// Contexts are immutable values; deriving one never changes its parent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// A typed key for context values; compare by address, so declare one static per value kind.
template <class T>
struct ContextKey {
  const char* name;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;  // the background context: never done, no values
  static Context Background() { return {}; }

  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    return Derive(&key, std::make_shared<const T>(std::move(value)), std::nullopt, nullptr);
  }
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(Lookup(&key));
  }

  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(std::chrono::nanoseconds timeout) const { return WithDeadline(Clock::now() + timeout); }
  // A child that ends when cancel() is called (or when this context ends).
  Context WithCancel(std::function<void()>* cancel) const;

  // The earliest deadline along the chain.
  std::optional<Clock::time_point> Deadline() const;
  // Success while the context is live; ErrCanceled or ErrDeadlineExceeded once it has ended.
  Error Err() const;
  bool Done() const { return !Err().ok(); }
  // Blocks until the context ends or the timeout passes; true when it has ended.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

 private:
  struct CancelState;
  struct Node;
  Context Derive(const void* key, std::shared_ptr<const void> value, std::optional<Clock::time_point> deadline,
                 std::shared_ptr<CancelState> cancel) const;
  const void* Lookup(const void* key) const;
  std::shared_ptr<const Node> node_;
};

}  // namespace base
