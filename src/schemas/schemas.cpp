#include "schemas/schemas.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/embed.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_parse.h"
#include "jsonschema/jsonschema.h"

namespace schemas {

const base::EmbeddedFS& contracts();  // the embedded "contracts" folder

struct Registry::Impl {
  std::map<std::string, jsonschema::Schema, std::less<>> validators;
  std::map<std::string, Contract, std::less<>> meta;
};

Registry::Registry(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Registry::~Registry() = default;

namespace {

using Json = nlohmann::json;

// A number too large for any numeric type was read as null: the text is JSON, but what it
// says cannot be checked.
const base::Error ErrNumberRange = base::Error::New("json: number out of range");

// A contract file as read: the keys the registry needs, the others being for people.
struct contract {
  std::string ID;
  std::int64_t Version = 0;
  std::string SubjectPattern;
  std::map<std::string, Parameter> Parameters;
  std::optional<Json> PayloadSchema;  // absent when the file has no "payload_schema"
};

// The value of key in obj when present and not null.
const Json* member(const Json& obj, std::string_view key) {
  const auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

base::Error readString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return base::Errorf("%q: not a string", key);
  out = v->get<std::string>();
  return {};
}

base::Result<contract> parseContract(std::string_view text) {
  base::Result<base::json::Parsed> parsed = base::json::Parse(text);
  if (!parsed) return base::Fail(parsed.error());
  if (parsed->number_overflow) return base::Fail(ErrNumberRange);
  const Json& doc = parsed->value;
  if (!doc.is_object()) return base::Fail(base::Error::New("not a JSON object"));
  contract c;
  if (base::Error err = readString(doc, "id", c.ID)) return base::Fail(err);
  if (const Json* v = member(doc, "version")) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<std::uint64_t>() > kMax))
      return base::Fail(base::Error::New("\"version\": not an integer"));
    c.Version = v->get<std::int64_t>();
  }
  if (base::Error err = readString(doc, "subject_pattern", c.SubjectPattern)) return base::Fail(err);
  if (const Json* params = member(doc, "parameters")) {
    if (!params->is_object()) return base::Fail(base::Error::New("\"parameters\": not an object"));
    for (const auto& [name, p] : params->items()) {
      if (!p.is_object()) return base::Fail(base::Errorf("parameter %q: not an object", name));
      Parameter out;
      base::Error err = readString(p, "type", out.Type);
      if (!err) err = readString(p, "regex", out.Regex);
      if (!err) {
        if (const Json* req = member(p, "required")) {
          if (req->is_boolean()) out.Required = req->get<bool>();
          else err = base::Error::New("\"required\": not a boolean");
        }
      }
      if (err) return base::Fail(base::Errorf("parameter %q: %w", name, err));
      c.Parameters.emplace(name, std::move(out));
    }
  }
  // A null schema is present all the same: it then fails as no JSON Schema.
  if (const auto it = doc.find("payload_schema"); it != doc.end()) c.PayloadSchema = *it;
  return c;
}

// The top-level "required" list and whether "additionalProperties" is the literal true.
base::Error readSchemaMeta(const Json& schema, Contract& out) {
  if (!schema.is_object()) return base::Error::New("not a JSON object");
  if (const Json* req = member(schema, "required")) {
    const auto isString = [](const Json& e) { return e.is_string(); };
    const bool strings = req->is_array() && std::all_of(req->begin(), req->end(), isString);
    if (!strings) return base::Error::New("\"required\": not a list of strings");
    out.RequiredFields = req->get<std::vector<std::string>>();
  }
  const auto ap = schema.find("additionalProperties");
  out.Permissive = ap != schema.end() && ap->is_boolean() && ap->get<bool>();
  return {};
}

// Every file under dir (tree path) whose path, relative to root, is longer than five
// characters and ends in ".json"; the relative paths are collected.
base::Error walk(const base::EmbeddedFS& tree, const std::string& dir, std::size_t root_len,
                 std::vector<std::string>& out) {
  base::Result<std::vector<base::EmbeddedFS::DirEntry>> entries = tree.ReadDir(dir.empty() ? "." : dir);
  if (!entries) return entries.error();
  for (const base::EmbeddedFS::DirEntry& e : *entries) {
    const std::string path = dir.empty() ? e.name : dir + "/" + e.name;
    if (e.is_dir) {
      if (base::Error err = walk(tree, path, root_len, out)) return err;
      continue;
    }
    const std::string rel = path.substr(root_len);
    if (rel.size() > 5 && rel.ends_with(".json")) out.push_back(rel);
  }
  return {};
}

// Loads every contract under root ("" for the whole tree); paths in messages are relative
// to it.
base::Result<std::unique_ptr<Registry::Impl>> load(const base::EmbeddedFS& tree, const std::string& root) {
  std::vector<std::string> paths;
  if (base::Error err = walk(tree, root, root.empty() ? 0 : root.size() + 1, paths))
    return base::Fail(base::Errorf("schemas: walk embedded contracts: %w", err));
  std::sort(paths.begin(), paths.end());

  auto impl = std::make_unique<Registry::Impl>();
  for (const std::string& path : paths) {
    base::Result<std::string_view> text = tree.ReadFile(root.empty() ? path : root + "/" + path);
    if (!text) return base::Fail(base::Errorf("schemas: read %s: %w", path, text.error()));
    base::Result<contract> c = parseContract(*text);
    if (!c) return base::Fail(base::Errorf("schemas: parse %s: %w", path, c.error()));
    const std::string& id = c->ID;
    if (id.empty()) return base::Fail(base::Errorf("schemas: %s: missing id", path));
    if (!c->PayloadSchema) return base::Fail(base::Errorf("schemas: %s (%s): missing payload_schema", path, id));
    if (impl->validators.contains(id))
      return base::Fail(base::Errorf("schemas: duplicate contract id %q (%s)", id, path));
    base::Result<jsonschema::Schema> schema = jsonschema::Schema::Compile(*c->PayloadSchema);
    if (!schema) {
      // The validator reads and resolves a schema in one pass; a reference it cannot follow
      // is the one fault that belongs to resolving.
      if (Is(schema.error(), jsonschema::ErrUnresolvedRef))
        return base::Fail(base::Errorf("schemas: %s (%s): compile payload_schema: %w", path, id, schema.error()));
      return base::Fail(
          base::Errorf("schemas: %s (%s): payload_schema is not a valid JSON Schema: %w", path, id, schema.error()));
    }
    impl->validators.emplace(id, std::move(*schema));
    Contract meta{.ID = id, .Version = c->Version, .SubjectPattern = c->SubjectPattern, .Parameters = c->Parameters};
    if (base::Error err = readSchemaMeta(*c->PayloadSchema, meta))
      return base::Fail(base::Errorf("schemas: %s (%s): parse payload_schema metadata: %w", path, id, err));
    impl->meta.emplace(id, std::move(meta));
  }
  if (impl->meta.empty()) return base::Fail(base::Error::New("schemas: no contracts embedded"));
  return impl;
}

}  // namespace

base::Result<std::shared_ptr<const Registry>> Load() {
  base::Result<std::unique_ptr<Registry::Impl>> impl = load(contracts(), "contracts");
  if (!impl) return base::Fail(impl.error());
  return std::shared_ptr<const Registry>(new Registry(std::move(*impl)));
}

base::Result<std::shared_ptr<const Registry>> LoadFrom(const base::EmbeddedFS& tree) {
  base::Result<std::unique_ptr<Registry::Impl>> impl = load(tree, "");
  if (!impl) return base::Fail(impl.error());
  return std::shared_ptr<const Registry>(new Registry(std::move(*impl)));
}

base::Error Registry::Validate(std::string_view id, std::string_view payload) const {
  const auto it = impl_->validators.find(id);
  if (it == impl_->validators.end()) return base::Errorf("schemas: unknown schema id %q", id);
  Json value = Json::object();  // an empty payload is an empty object
  if (!payload.empty()) {
    base::Result<base::json::Parsed> parsed = base::json::Parse(payload);
    if (!parsed) return base::Errorf("schemas: %s: payload is not valid JSON: %w", id, parsed.error());
    if (parsed->number_overflow) return base::Errorf("schemas: %s: payload is not valid JSON: %w", id, ErrNumberRange);
    value = std::move(parsed->value);
  }
  if (base::Error err = it->second.Validate(value)) return base::Errorf("schemas: %s: %w", id, err);
  return {};
}

bool Registry::Has(std::string_view id) const { return impl_->validators.contains(id); }

std::vector<std::string> Registry::IDs() const {
  std::vector<std::string> ids;
  for (const auto& [id, schema] : impl_->validators) ids.push_back(id);
  return ids;
}

const Contract* Registry::Meta(std::string_view id) const {
  const auto it = impl_->meta.find(id);
  return it == impl_->meta.end() ? nullptr : &it->second;
}

}  // namespace schemas
