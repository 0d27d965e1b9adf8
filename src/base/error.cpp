#include "base/error.h"

namespace base {

Error Error::New(std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  return Error(std::move(impl));
}

Error Error::Wrap(std::string text, Error cause) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->cause = std::move(cause.impl_);
  return Error(std::move(impl));
}

Error Error::Kinded(std::string text, const Error& kind, Error cause) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->cause = std::move(cause.impl_);
  impl->kind = kind.impl_;
  return Error(std::move(impl));
}

const std::string& Error::text() const {
  static const std::string empty;
  return impl_ ? impl_->text : empty;
}

Error Error::Unwrap() const { return impl_ ? Error(impl_->cause) : Error(); }

bool Is(const Error& err, const Error& target) {
  if (!target.impl_) return !err.impl_;
  for (const Error::Impl* p = err.impl_.get(); p != nullptr; p = p->cause.get()) {
    if (p == target.impl_.get()) return true;
    if (p->kind && (p->kind == target.impl_ || Is(Error(p->kind), target))) return true;
  }
  return false;
}

}  // namespace base
