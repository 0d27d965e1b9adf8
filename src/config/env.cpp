#include <charconv>
#include <cstdlib>
#include <string_view>

#include "config/config.h"
#include "log/log.h"

namespace config {
namespace {

// A decimal float, "inf" or "nan", with an optional sign; the whole text must be used and
// the value must be in range.
bool parseFloat(std::string_view text, double& out) {
  std::string_view digits = text;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return false;  // from_chars would take "+-1"
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  out = v;
  return true;
}

}  // namespace

double envFloat(const char* name, double fallback) {
  const char* raw = std::getenv(name);
  const std::string_view text = raw != nullptr ? raw : "";
  if (text.empty()) return fallback;
  double v = 0;
  if (!parseFloat(text, v)) {
    logging::Default().Warn("ignoring unparseable env value", {{"key", name}, {"value", text}, {"using", fallback}});
    return fallback;
  }
  return v;
}

}  // namespace config
