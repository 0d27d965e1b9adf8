// Inputs shared by the benchmarks.
#pragma once

#include <string>

#include "quad/quad.h"

namespace bench {

// A temperature reading of one of 500 sensors, as an agent would append it.
inline quad::AppendInput SensorReading(int i, std::string actor, std::string channel) {
  quad::AppendInput in;
  in.subject = "sensor:temp-" + std::to_string(i % 500);
  in.predicate = "currentValue";
  in.object = std::to_string(20 + i % 10) + ".5";
  in.ctx.layer = "state";
  in.ctx.provenance = {std::move(actor), "ai", std::move(channel), "benchmark"};
  return in;
}

}  // namespace bench
