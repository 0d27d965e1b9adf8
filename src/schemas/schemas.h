// Payload contracts: one JSON document per kind of NATS message the service sends or serves,
// built into the program, naming the kind, its subject and parameters, and the JSON Schema of
// its payload. The registry compiles them once at start-up; outgoing events are checked
// against them (a mismatch is only reported) and incoming request bodies too (a mismatch is
// refused).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {
class EmbeddedFS;
}

namespace schemas {

struct Parameter {
  std::string Type;
  std::string Regex;
  bool Required = false;
};

struct Contract {
  std::string ID;
  std::int64_t Version = 0;
  std::string SubjectPattern;
  std::map<std::string, Parameter> Parameters;
  // The payload schema's top-level "required" list; absent when it has none.
  std::optional<std::vector<std::string>> RequiredFields;
  // The payload schema's top-level "additionalProperties" is the literal true.
  bool Permissive = false;
};

class Registry {
 public:
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Success when payload (zero bytes read as {}) is JSON that satisfies the contract's
  // payload schema; otherwise "schemas: unknown schema id %q", "schemas: <id>: payload is not
  // valid JSON: ..." or "schemas: <id>: <violation>". Safe from any number of threads.
  base::Error Validate(std::string_view id, std::string_view payload) const;
  bool Has(std::string_view id) const;
  // Sorted.
  std::vector<std::string> IDs() const;
  // The contract's metadata, or null.
  const Contract* Meta(std::string_view id) const;

  struct Impl;

 private:
  explicit Registry(std::unique_ptr<Impl> impl);
  friend base::Result<std::shared_ptr<const Registry>> Load();
  friend base::Result<std::shared_ptr<const Registry>> LoadFrom(const base::EmbeddedFS& tree);
  std::unique_ptr<Impl> impl_;
};

// Every contract built into the program, or the first fault found; no partial registry.
base::Result<std::shared_ptr<const Registry>> Load();
// The same over another tree (tests).
base::Result<std::shared_ptr<const Registry>> LoadFrom(const base::EmbeddedFS& tree);

}  // namespace schemas
