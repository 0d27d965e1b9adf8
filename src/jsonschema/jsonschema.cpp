#include "jsonschema/jsonschema.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
// Without it the library reports a bad schema by aborting the process.
#define VALIJSON_USE_EXCEPTIONS 1
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>
#include <vector>

#include "base/format.h"

namespace jsonschema {

const base::Error ErrInvalidSchema = base::Error::New("jsonschema: invalid schema");
const base::Error ErrUnresolvedRef = base::Error::New("jsonschema: unresolved reference");

struct Schema::Impl {
  nlohmann::json doc;  // what the compiled schema was read from, kept alive beside it
  valijson::Schema schema;
};

namespace {

using Json = nlohmann::json;

// Keywords whose value is one subschema, a map of subschemas or a list of them. Only these
// are walked, so that a property that happens to be called "format" or "$ref", or an "enum"
// value, is left as it is.
constexpr std::string_view kOneSchema[] = {"additionalProperties", "additionalItems", "items", "contains",
                                           "propertyNames", "not", "if", "then", "else",
                                           "unevaluatedItems", "unevaluatedProperties", "contentSchema"};
constexpr std::string_view kSchemaMaps[] = {"properties", "patternProperties", "$defs", "definitions",
                                            "dependentSchemas", "dependencies"};
constexpr std::string_view kSchemaLists[] = {"allOf", "anyOf", "oneOf", "prefixItems"};

bool in(std::string_view key, std::span<const std::string_view> keys) {
  for (std::string_view k : keys)
    if (k == key) return true;
  return false;
}

// Drops the "format" keyword of every subschema (the validator would assert it, but in
// draft 2020-12 it is an annotation) and collects the "$ref" texts.
void prepare(Json& schema, std::vector<std::string>& refs) {
  if (!schema.is_object()) return;
  schema.erase("format");
  for (auto& [key, value] : schema.items()) {
    if (key == "$ref" && value.is_string()) {
      refs.push_back(value.get<std::string>());
    } else if (in(key, kOneSchema)) {
      if (value.is_object()) prepare(value, refs);
      else if (key == "items" && value.is_array())
        for (Json& s : value) prepare(s, refs);
    } else if (in(key, kSchemaMaps) && value.is_object()) {
      for (auto& [name, s] : value.items()) prepare(s, refs);
    } else if (in(key, kSchemaLists) && value.is_array()) {
      for (Json& s : value) prepare(s, refs);
    }
  }
}

// The first "$ref" that names no place in doc: another document, or a pointer to nothing.
std::string unresolved(const Json& doc, const std::vector<std::string>& refs) {
  for (const std::string& ref : refs) {
    if (!ref.starts_with('#')) return ref;
    try {
      if (!doc.contains(Json::json_pointer(ref.substr(1)))) return ref;
    } catch (const std::exception&) {
      return ref;
    }
  }
  return {};
}

// A float with a zero fraction, or an integer the validator would read wrongly: it reads
// every integer as a signed 64-bit one.
bool needsNormalising(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max();
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && d == std::trunc(d);
}

bool anyNeedsNormalising(const Json& v) {
  if (needsNormalising(v)) return true;
  if (v.is_structured())
    for (const Json& e : v)
      if (anyNeedsNormalising(e)) return true;
  return false;
}

// The validator tells integers from floats by how the value is held; draft 2020-12 by its
// value. Integral floats become integers so that 1.0 passes "type": "integer". Values beyond
// the signed 64-bit range are clamped to its ends: still integers, and still above (or below)
// every bound a schema of ours names.
void normalise(Json& v) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (needsNormalising(v)) {
    if (v.is_number_unsigned()) {
      v = kMax;
      return;
    }
    const double d = v.get<double>();
    v = d >= 0x1p63 ? kMax : d < -0x1p63 ? kMin : static_cast<std::int64_t>(d);
  } else if (v.is_structured()) {
    for (Json& e : v) normalise(e);
  }
}

// "/a/0" from valijson's context ["<root>", "[a]", "[0]"].
std::string pointer(const std::vector<std::string>& context) {
  std::string out;
  for (const std::string& part : context) {
    if (part == "<root>") continue;
    std::string_view p = part;
    if (p.size() >= 2 && p.front() == '[' && p.back() == ']') p = p.substr(1, p.size() - 2);
    out += '/';
    out += p;
  }
  return out;
}

}  // namespace

base::Result<Schema> Schema::Compile(const nlohmann::json& doc) {
  auto impl = std::make_shared<Impl>();
  std::vector<std::string> refs;
  try {
    impl->doc = doc;
    prepare(impl->doc, refs);
    normalise(impl->doc);
  } catch (const std::exception& e) {
    return base::Fail(base::Error::Kinded(e.what(), ErrInvalidSchema));
  }
  try {
    // Draft 7 is the newest dialect the library reads; for the keywords above it means what
    // draft 2020-12 means.
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    valijson::adapters::NlohmannJsonAdapter adapter(impl->doc);
    parser.populateSchema(adapter, impl->schema);
  } catch (const std::exception& e) {
    const std::string ref = unresolved(impl->doc, refs);
    if (!ref.empty())
      return base::Fail(base::Error::Kinded(base::Sprintf("reference %q cannot be resolved", ref), ErrUnresolvedRef));
    return base::Fail(base::Error::Kinded(e.what(), ErrInvalidSchema));
  }
  return Schema(std::move(impl));
}

base::Error Schema::Validate(const nlohmann::json& doc) const {
  valijson::ValidationResults results;
  try {
    Json copy;
    const Json* target = &doc;
    if (anyNeedsNormalising(doc)) {
      copy = doc;
      normalise(copy);
      target = &copy;
    }
    // One validator per call: it caches compiled regular expressions and must not be shared.
    valijson::Validator validator;
    valijson::adapters::NlohmannJsonAdapter adapter(*target);
    if (validator.validate(impl_->schema, adapter, &results)) return {};
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
  // The first error is the innermost one, which names the offending value.
  valijson::ValidationResults::Error first;
  if (!results.popError(first)) return base::Error::New("value does not match the schema");
  const std::string at = pointer(first.context);
  return base::Error::New(at.empty() ? first.description : at + ": " + first.description);
}

}  // namespace jsonschema
