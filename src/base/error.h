// Errors are values. An Error carries its text, the error it wraps (its cause) and an
// optional identity it also answers to, so that Is(err, ErrSomething) holds through any
// number of wrappings. An empty (default) Error means success.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace base {

class Error {
 public:
  Error() = default;

  // A new error with its own identity: usable as a sentinel that callers test with Is.
  static Error New(std::string text);
  // An error with the given full text that unwraps to cause (the "%w" of a format).
  static Error Wrap(std::string text, Error cause);
  // An error with the given text that unwraps to cause and also answers Is(kind).
  static Error Kinded(std::string text, const Error& kind, Error cause = {});

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The full message; empty for the success value.
  const std::string& text() const;
  // The wrapped error, or the success value when there is none.
  Error Unwrap() const;

  // True when err or any error it wraps is target (same identity) or was made with
  // target as its kind.
  friend bool Is(const Error& err, const Error& target);

  // Identity comparison (not text comparison).
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  struct Impl {
    std::string text;
    std::shared_ptr<const Impl> cause;
    std::shared_ptr<const Impl> kind;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace base
