// JSON Schema validation for the payload contracts and the MCP tools' input schemas: the one
// place that knows the validator library. Schemas follow draft 2020-12 for the keywords the
// system writes ("type", "properties", "required", "additionalProperties", "enum", "minimum",
// "items" as one schema, "description", "format"); "format" is an annotation, never asserted.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <utility>

#include "base/error.h"

namespace jsonschema {

// Kinds of Compile failure, recognised with base::Is.
extern const base::Error ErrInvalidSchema;  // "jsonschema: invalid schema"
extern const base::Error ErrUnresolvedRef;  // "jsonschema: unresolved reference"

class Schema {
 public:
  // Compiles a schema document (an object, or true / false). A document the validator cannot
  // read fails with its own wording (kind ErrInvalidSchema); a "$ref" that names no place in
  // the document, or another document, fails as ErrUnresolvedRef. Never throws.
  static base::Result<Schema> Compile(const nlohmann::json& doc);

  // Success when doc satisfies the schema; otherwise the first violation, innermost first:
  // the JSON pointer of the failing value, ": " and the description ("/n: Value type not
  // permitted by 'type' constraint."), or the description alone for the document itself.
  // A number with a zero fraction (1.0, 1e3) counts as an integer. Never throws; safe from
  // any number of threads at once.
  base::Error Validate(const nlohmann::json& doc) const;

  struct Impl;

 private:
  explicit Schema(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;  // shared: a Schema is cheap to copy and never changes
};

}  // namespace jsonschema
