/*
 * Converts DomainSpecs to and from JSON text. Output uses base::json::Writer and leaves out false
 * flags, empty strings, lists and maps, zero lengths and absent bounds, while "name" and "pattern"
 * are always written. Input parses with nlohmann::json without exceptions, then reads each field
 * through small typed readers. These leave the defaults in place for a missing or null key, and
 * stop at the first wrongly typed value with a message whose path prefix shows where it is.
 * Normalize trims the name and pattern and drops repeated enum values.
 */
#include "lib/subjectpattern/domain_spec.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "base/format.h"
#include "lib/subjectpattern/internal.h"

namespace subjectpattern {

// Only Name and Pattern are trimmed. Each attribute gets a fresh set, and the first copy of each
// enum value is kept in order: ["b", "a", "b"] becomes ["b", "a"].
void DomainSpec::Normalize() {
  Name = std::string(internal::TrimSpace(Name));
  Pattern = std::string(internal::TrimSpace(Pattern));
  for (auto& [name, rule] : Attributes) {
    std::set<std::string> seen;
    std::erase_if(rule.Enum, [&seen](const std::string& v) { return !seen.insert(v).second; });
  }
}

// ---- output ----

void WriteJSON(base::json::Writer& w, const AttributeRule& r) {
  w.BeginObject();
  if (r.Required) w.Key("required").Bool(true);
  if (!r.Regex.empty()) w.Key("regex").String(r.Regex);
  if (!r.Enum.empty()) {
    w.Key("enum").BeginArray();
    for (const auto& v : r.Enum) w.String(v);
    w.EndArray();
  }
  // Lengths are written whenever they are non-zero, so negative values survive a round trip. Min
  // and max are written whenever present, even when 0.
  if (r.MinLen != 0) w.Key("minLen").Int(r.MinLen);
  if (r.MaxLen != 0) w.Key("maxLen").Int(r.MaxLen);
  if (r.Numeric) w.Key("numeric").Bool(true);
  if (r.Min) w.Key("min").Double(*r.Min);
  if (r.Max) w.Key("max").Double(*r.Max);
  if (!r.Description.empty()) w.Key("description").String(r.Description);
  w.EndObject();
}

void WriteJSON(base::json::Writer& w, const DomainSpec& s) {
  w.BeginObject();
  if (!s.ID.empty()) w.Key("id").String(s.ID);
  // Name and pattern are written even when empty.
  w.Key("name").String(s.Name);
  if (!s.Domain.empty()) w.Key("domain").String(s.Domain);
  if (!s.Group.empty()) w.Key("group").String(s.Group);
  if (!s.Tags.empty()) {
    w.Key("tags").BeginObject();
    for (const auto& [k, v] : s.Tags) w.Key(k).String(v);
    w.EndObject();
  }
  w.Key("pattern").String(s.Pattern);
  if (!s.Attributes.empty()) {
    w.Key("attributes").BeginObject();
    for (const auto& [k, rule] : s.Attributes) {
      w.Key(k);
      WriteJSON(w, rule);
    }
    w.EndObject();
  }
  if (!s.Description.empty()) w.Key("description").String(s.Description);
  w.EndObject();
}

std::string ToJSON(const DomainSpec& spec) {
  base::json::Writer w;
  WriteJSON(w, spec);
  return w.Take();
}

std::string ToJSON(const std::vector<DomainSpec>& specs) {
  base::json::Writer w;
  w.BeginArray();
  for (const auto& s : specs) WriteJSON(w, s);
  w.EndArray();
  return w.Take();
}

// ---- input ----

namespace {

using nlohmann::json;

// Each reader leaves the target untouched for a missing key or null.
base::Error ReadString(const json& obj, const char* key, const std::string& path, std::string& out) {
  // For "name" under the path "spec 2: ", a wrong type gives "subjectpattern: spec 2: name:
  // expected a string".
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Errorf("subjectpattern: %s%s: expected a string", path, key);
  out = it->get<std::string>();
  return {};
}

base::Error ReadBool(const json& obj, const char* key, const std::string& path, bool& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return base::Errorf("subjectpattern: %s%s: expected true or false", path, key);
  out = it->get<bool>();
  return {};
}

base::Error ReadInt(const json& obj, const char* key, const std::string& path, std::int64_t& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // nlohmann::json stores a non-negative integer as unsigned, so both integer forms are accepted.
  // An unsigned value above the int64 maximum, or a float such as 3.0, falls through to the error.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<std::int64_t>();
    return {};
  }
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
    out = static_cast<std::int64_t>(it->get<std::uint64_t>());
    return {};
  }
  return base::Errorf("subjectpattern: %s%s: expected an integer", path, key);
}

base::Error ReadNumber(const json& obj, const char* key, const std::string& path, std::optional<double>& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // Integers and floats are both accepted and converted to double.
  if (!it->is_number()) return base::Errorf("subjectpattern: %s%s: expected a number", path, key);
  out = it->get<double>();
  return {};
}

base::Error ReadRule(const json& v, const std::string& path, AttributeRule& r) {
  if (!v.is_object()) return base::Errorf("subjectpattern: %s: expected an object", path);
  const std::string p = path + ".";
  if (auto err = ReadBool(v, "required", p, r.Required)) return err;
  if (auto err = ReadString(v, "regex", p, r.Regex)) return err;
  // Any non-string element fails the whole rule, so values already appended to r.Enum are
  // discarded along with the rule.
  if (const auto it = v.find("enum"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return base::Errorf("subjectpattern: %senum: expected a list of strings", p);
    for (const auto& e : *it) {
      if (!e.is_string()) return base::Errorf("subjectpattern: %senum: expected a list of strings", p);
      r.Enum.push_back(e.get<std::string>());
    }
  }
  if (auto err = ReadInt(v, "minLen", p, r.MinLen)) return err;
  if (auto err = ReadInt(v, "maxLen", p, r.MaxLen)) return err;
  if (auto err = ReadBool(v, "numeric", p, r.Numeric)) return err;
  if (auto err = ReadNumber(v, "min", p, r.Min)) return err;
  if (auto err = ReadNumber(v, "max", p, r.Max)) return err;
  return ReadString(v, "description", p, r.Description);
}

base::Error ReadStringMap(const json& obj, const char* key, const std::string& path,
                          std::map<std::string, std::string>& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) return base::Errorf("subjectpattern: %s%s: expected an object", path, key);
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) return base::Errorf("subjectpattern: %s%s.%s: expected a string", path, key, k);
    // Each string value is assigned under its key.
    out[k] = v.get<std::string>();
  }
  return {};
}

base::Result<DomainSpec> ReadSpec(const json& v, const std::string& path) {
  if (!v.is_object()) return base::Fail(base::Errorf("subjectpattern: %sexpected a spec object", path));
  DomainSpec s;
  if (auto err = ReadString(v, "id", path, s.ID)) return base::Fail(err);
  if (auto err = ReadString(v, "name", path, s.Name)) return base::Fail(err);
  if (auto err = ReadString(v, "domain", path, s.Domain)) return base::Fail(err);
  if (auto err = ReadString(v, "group", path, s.Group)) return base::Fail(err);
  if (auto err = ReadStringMap(v, "tags", path, s.Tags)) return base::Fail(err);
  if (auto err = ReadString(v, "pattern", path, s.Pattern)) return base::Fail(err);
  if (const auto it = v.find("attributes"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(base::Errorf("subjectpattern: %sattributes: expected an object", path));
    // The attribute name becomes part of the path, giving messages such as "spec 0:
    // attributes.id.regex: expected a string".
    for (const auto& [name, rule] : it->items()) {
      AttributeRule r;
      if (auto err = ReadRule(rule, path + "attributes." + name, r)) return base::Fail(err);
      s.Attributes[name] = std::move(r);
    }
  }
  if (auto err = ReadString(v, "description", path, s.Description)) return base::Fail(err);
  return s;
}

base::Result<json> Decode(std::string_view text) {
  // A syntax error gives a discarded value instead of an exception, and this becomes the "invalid
  // JSON" error.
  json v = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return base::Fail(base::Error::New("subjectpattern: invalid JSON"));
  return v;
}

}  // namespace

base::Result<DomainSpec> ParseSpec(std::string_view json_text) {
  // Any std::exception raised while decoding or reading is turned into an error, so ParseSpec does
  // not throw.
  try {
    auto v = Decode(json_text);
    if (!v) return base::Fail(v.error());
    return ReadSpec(*v, "");
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("subjectpattern: invalid JSON: %s", e.what()));
  }
}

base::Result<std::vector<DomainSpec>> ParseSpecs(std::string_view json_text) {
  try {
    auto v = Decode(json_text);
    if (!v) return base::Fail(v.error());
    std::vector<DomainSpec> out;
    // The text "null" yields an empty list rather than an error.
    if (v->is_null()) return out;
    if (!v->is_array()) return base::Fail(base::Error::New("subjectpattern: expected a list of specs"));
    for (std::size_t i = 0; i < v->size(); ++i) {
      // The index prefix names the failing spec, and the first failure ends the whole parse.
      auto s = ReadSpec((*v)[i], base::Sprintf("spec %d: ", i));
      if (!s) return base::Fail(s.error());
      out.push_back(std::move(*s));
    }
    return out;
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("subjectpattern: invalid JSON: %s", e.what()));
  }
}

}  // namespace subjectpattern

