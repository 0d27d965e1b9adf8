// The subject pattern manager: loads a set of specs from a provider, all or nothing, and
// generates subjects by domain name. Generations run in parallel with each other and with a
// load; loads are serialised.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/instant.h"
#include "lib/subjectpattern/compile.h"
#include "lib/subjectpattern/domain_spec.h"

namespace subjectpattern {

// A source of specs.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual base::Result<std::vector<DomainSpec>> Load(const base::Context& ctx) = 0;
  // When the source last changed; an error means the time is unknown.
  virtual base::Result<base::Instant> ModTime(const base::Context& ctx) = 0;
};

// A fixed list of specs; its modification time is the zero instant.
class StaticProvider : public Provider {
 public:
  explicit StaticProvider(std::vector<DomainSpec> specs) : specs_(std::move(specs)) {}
  base::Result<std::vector<DomainSpec>> Load(const base::Context&) override { return specs_; }
  base::Result<base::Instant> ModTime(const base::Context&) override { return base::Instant(); }

 private:
  const std::vector<DomainSpec> specs_;
};

// The error of a load without a provider.
extern const base::Error ErrNoProvider;  // "no provider configured"

class Manager {
 public:
  // Starts with no domains: every Generate answers "unknown_domain" until a load succeeds.
  // provider may be null, in which case every load fails with ErrNoProvider.
  explicit Manager(std::shared_ptr<Provider> provider);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Loads and compiles the provider's specs. On success the whole domain map is replaced;
  // otherwise the previous domains stay in use. Returns the provider's error unchanged,
  // ErrNoProvider, or (Is ErrValidation) the report of every problem in the specs. The
  // provider's modification time is recorded whenever it is known and not zero, even when
  // the specs have problems.
  base::Error LoadWithContext(const base::Context& ctx);
  // LoadWithContext with a context that never ends.
  base::Error Load();

  // The subject for the named domain (letter case ignored) and the report of every
  // problem; the subject is empty whenever the report has items.
  Generated Generate(std::string_view domain, const Values& values = {}) const;

  // The names of the loaded domains as written in their specs, sorted by lookup key.
  std::vector<std::string> ListDomains() const;

  // The loaded domain, or null.
  std::shared_ptr<const DomainCompiled> Domain(std::string_view name) const;

  // The subject errors of a domain are published on: "event.error." followed by the
  // domain's schema id, the literal second segment of its pattern (which is why "error" is
  // reserved there). Absent when the domain is not loaded, its second segment is not a
  // literal, or the result would not be a valid subject.
  std::optional<std::string> ErrorSubject(std::string_view domain) const;

  // A readable description of a loaded domain: name, description, pattern and the rule of
  // every variable, one line each. For an unknown name: "domain " + %q of the name +
  // " not found".
  std::string ExplainDomain(std::string_view domain) const;

  // The provider's modification time recorded by the loads so far (zero when never known).
  base::Instant ModTime() const;

 private:
  mutable std::shared_mutex mu_;  // guards domains_ and mod_time_
  DomainMap domains_;
  const std::shared_ptr<Provider> provider_;
  base::Instant mod_time_;
  std::mutex load_mu_;  // held for a whole load, so that loads never overlap
};

}  // namespace subjectpattern
