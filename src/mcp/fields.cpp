/*
 * Writes the schema of one field for the field tables and turns JSON numbers into int for their
 * decoding. writeFieldSchema picks the schema type from the index in Field::Member's variant
 * order: 0 string, 1 int, 2 bool, 3 string list (which also admits null), and anything after that
 * is an open object.
 */
#include "mcp/fields.h"

#include <cmath>

namespace mcp::detail {

void writeFieldSchema(base::json::Writer& w, std::size_t type_index, std::string_view description) {
  w.BeginObject();
  switch (type_index) {
    case 0:
      w.Key("type").String("string");
      break;
    case 1:
      w.Key("type").String("integer");
      break;
    case 2:
      w.Key("type").String("boolean");
      break;
    case 3:
      w.Key("type").BeginArray().String("null").String("array").EndArray();
      w.Key("items").BeginObject().Key("type").String("string").EndObject();
      break;
    default:
      w.Key("type").String("object").Key("additionalProperties").BeginObject().EndObject();
      break;
  }
  w.Key("description").String(description).EndObject();
}

std::optional<int> saturatedInt(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i > INT_MAX) return INT_MAX;
    if (i < INT_MIN) return INT_MIN;
    return static_cast<int>(i);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // NaN, infinities and numbers with a fractional part are rejected rather than rounded.
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (d <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(d);
  }
  return std::nullopt;
}

}  // namespace mcp::detail
