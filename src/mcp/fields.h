// Input records of the tools, described once: a field table per record lists each field's
// JSON key, member, whether it is required and its description. The same table yields the
// input schema published for the tool and decodes the call's arguments into the record, so
// the two cannot disagree.
#pragma once

#include <climits>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"

namespace mcp {

template <class In>
struct Field {
  // The member's type decides the schema type: string, integer, boolean, an array of strings
  // that may also be null, or an object with any members.
  using Member = std::variant<std::string In::*, int In::*, bool In::*, std::vector<std::string> In::*,
                              std::optional<nlohmann::json> In::*>;
  std::string_view key;
  Member member;
  bool required;
  std::string_view description;
};

namespace detail {
void writeFieldSchema(base::json::Writer& w, std::size_t type_index, std::string_view description);
// The integer of a JSON number with an integral value, saturated to the range of int.
std::optional<int> saturatedInt(const nlohmann::json& v);
}  // namespace detail

// The published input schema: an object whose properties follow the table's order, whose
// required list names the required keys in that order, and that admits no other key.
template <class In>
std::string InputSchema(std::span<const Field<In>> fields) {
  base::json::Writer w;
  w.BeginObject().Key("type").String("object").Key("properties").BeginObject();
  for (const Field<In>& f : fields) {
    w.Key(f.key);
    detail::writeFieldSchema(w, f.member.index(), f.description);
  }
  w.EndObject();
  bool any_required = false;
  for (const Field<In>& f : fields) any_required = any_required || f.required;
  if (any_required) {
    w.Key("required").BeginArray();
    for (const Field<In>& f : fields)
      if (f.required) w.String(f.key);
    w.EndArray();
  }
  w.Key("additionalProperties").Bool(false).EndObject();
  return w.Take();
}

template <class In>
base::Result<In> decodeFields(std::span<const Field<In>> fields, const nlohmann::json& args, In& in);

// Fills a record from arguments that passed the schema. Keys the table does not know are
// ignored, missing keys and nulls leave the field empty; a value of the wrong type is an error.
template <class In>
base::Result<In> Decode(std::span<const Field<In>> fields, const nlohmann::json& args) {
  In in{};
  if (args.is_null()) return in;
  if (!args.is_object()) return base::Fail(base::Error::New("decoding \"arguments\": not an object"));
  if constexpr (std::is_empty_v<In>) {
    return in;  // a record without fields
  } else {
    return decodeFields(fields, args, in);
  }
}

template <class In>
base::Result<In> decodeFields(std::span<const Field<In>> fields, const nlohmann::json& args, In& in) {
  for (const Field<In>& f : fields) {
    const auto it = args.find(std::string(f.key));
    if (it == args.end() || it->is_null()) continue;
    const nlohmann::json& v = *it;
    bool ok = true;
    std::visit(
        [&](auto member) {
          using T = std::remove_reference_t<decltype(in.*member)>;
          if constexpr (std::is_same_v<T, std::string>) {
            ok = v.is_string();
            if (ok) in.*member = v.template get<std::string>();
          } else if constexpr (std::is_same_v<T, int>) {
            const std::optional<int> n = detail::saturatedInt(v);
            ok = n.has_value();
            if (ok) in.*member = *n;
          } else if constexpr (std::is_same_v<T, bool>) {
            ok = v.is_boolean();
            if (ok) in.*member = v.template get<bool>();
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            ok = v.is_array();
            for (const auto& e : v) ok = ok && e.is_string();
            if (ok) in.*member = v.template get<std::vector<std::string>>();
          } else {
            ok = v.is_object();
            if (ok) in.*member = v;
          }
        },
        f.member);
    if (!ok) return base::Fail(base::Errorf("decoding \"arguments\": %q has the wrong type", f.key));
  }
  return in;
}

}  // namespace mcp
