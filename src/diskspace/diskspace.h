// Free space of the file systems the service writes to: how full each one is and which of a
// set of watched paths is closest to running out, for the health report.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace diskspace {

struct Space {
  std::uint64_t available = 0;  // bytes an unprivileged writer may still use
  std::uint64_t total = 0;      // bytes of the whole file system
};

// The statistics of the file system holding path (statfs). Failure:
// "diskspace: statfs %q: %w" with the system error.
base::Result<Space> Usage(const std::string& path);

// Where FreePercent and Check take their statistics from; Usage unless a test says otherwise.
using StatFunc = std::function<base::Result<Space>(const std::string& path)>;

// available / total * 100; a file system reporting no bytes at all is an error.
base::Result<double> FreePercent(const std::string& path);
base::Result<double> FreePercent(const std::string& path, const StatFunc& stat);

struct CheckResult {
  std::string path;  // the measured path with the least free space; empty when none was measured
  bool low = false;  // that path's free percentage is below the threshold
  base::Error err;   // every measurement failure, one per line; success when there was none
  double pct = 0;    // the least free percentage (0 when nothing was measured)
};

// Measures every non-empty path and reports the one with the least free space (the first of
// equals). Failures are collected; they leave the verdict to the paths that could be measured.
CheckResult Check(const std::vector<std::string>& paths, double minFreePct);
CheckResult Check(const std::vector<std::string>& paths, double minFreePct, const StatFunc& stat);

}  // namespace diskspace
