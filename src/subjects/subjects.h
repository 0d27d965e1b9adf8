// The service's own NATS subjects: the seven subject patterns and a Builder bound to one
// scope (the instance label, "default" when empty) that yields every subject the service
// publishes on or subscribes to. No subject is written out by hand anywhere else.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lib/subjectpattern/compile.h"
#include "lib/subjectpattern/domain_spec.h"

namespace subjectpattern {
class Manager;
}

namespace subjects {

// The operations of the request surface, in subscription order.
inline constexpr std::array<std::string_view, 4> kWriteOps{"append", "append_batch", "replace", "close"};
inline constexpr std::array<std::string_view, 5> kReadOps{"query", "get", "neighbors", "traverse", "search"};

// The seven built-in specs, in order.
std::vector<subjectpattern::DomainSpec> specs();

class Builder {
 public:
  Builder(std::shared_ptr<const subjectpattern::Manager> mgr, std::string scope)
      : mgr_(std::move(mgr)), scope_(std::move(scope)) {}

  // The subject, or an error answering Is(err, subjectpattern::ErrValidation) whose text is
  // the generation report.
  base::Result<std::string> gen(std::string_view name, const subjectpattern::Values& values) const;
  // gen, for subjects New has already built once: a failure ends the process.
  std::string mustGen(std::string_view name, const subjectpattern::Values& values) const;

  const std::string& Scope() const { return scope_; }
  std::string FactAsserted() const;
  std::string FactRetracted() const;
  std::string Health() const;
  std::string Metrics() const;
  std::string LifecycleStart() const;
  std::string LifecycleStop() const;

 private:
  std::shared_ptr<const subjectpattern::Manager> mgr_;
  std::string scope_;
};

// A builder for the instance label, after building every subject of the service once: a
// scope that is not kebab-case, or too long for the longest subject, is refused here.
base::Result<std::shared_ptr<const Builder>> New(std::string_view instance);

}  // namespace subjects
