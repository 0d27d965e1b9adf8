// Durations written as a signed sequence of decimal numbers with units, like "300ms",
// "-1.5h" or "2h45m". Units: ns, us (or µs), ms, s, m, h. A bare "0" is accepted; any other
// number needs a unit.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace base {

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace base
