#include "diskspace/diskspace.h"

#include <sys/statfs.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace diskspace {
namespace {

// Every error in order, one per line; the first stays recognisable as the cause.
base::Error join(const std::vector<base::Error>& errs) {
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs.front();
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += '\n';
    text += e.text();
  }
  return base::Error::Wrap(std::move(text), errs.front());
}

}  // namespace

base::Result<Space> Usage(const std::string& path) {
  struct statfs st;
  // A NUL byte would make the system measure a shorter path.
  const int rc = path.find('\0') != std::string::npos ? (errno = EINVAL, -1) : ::statfs(path.c_str(), &st);
  if (rc != 0) return base::Fail(base::Errorf("diskspace: statfs %q: %w", path, base::Error::New(base::ErrnoText(errno))));
  const auto bsize = static_cast<std::uint64_t>(st.f_bsize);
  return Space{static_cast<std::uint64_t>(st.f_bavail) * bsize, static_cast<std::uint64_t>(st.f_blocks) * bsize};
}

base::Result<double> FreePercent(const std::string& path) { return FreePercent(path, Usage); }

base::Result<double> FreePercent(const std::string& path, const StatFunc& stat) {
  const auto space = stat(path);
  if (!space) return base::Fail(space.error());
  if (space->total == 0) return base::Fail(base::Errorf("diskspace: %q reports zero total bytes", path));
  return static_cast<double>(space->available) / static_cast<double>(space->total) * 100;
}

CheckResult Check(const std::vector<std::string>& paths, double minFreePct) { return Check(paths, minFreePct, Usage); }

CheckResult Check(const std::vector<std::string>& paths, double minFreePct, const StatFunc& stat) {
  std::vector<base::Error> failures;
  CheckResult out;
  double least = 101;  // above any percentage, so the first measured path is taken
  bool measured = false;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    const auto pct = FreePercent(p, stat);
    if (!pct) {
      failures.push_back(pct.error());
      continue;
    }
    measured = true;
    if (*pct < least) {
      least = *pct;
      out.path = p;
    }
  }
  out.err = join(failures);
  if (measured) {
    out.pct = least;
    out.low = least < minFreePct;
  }
  return out;
}

}  // namespace diskspace
