// libFuzzer target for contract validation (built with -DVELL_FUZZ=ON and clang; see README.md).
// The input is checked as a payload against every contract built into the program. A payload
// that parses must get the same verdict when it arrives written out by our own writer: the
// verdict depends on the value, never on how its text was spelled.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_parse.h"
#include "schemas/schemas.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string ErrText(const base::Error& err) { return err ? err.text() : std::string(); }

const schemas::Registry& registry() {
  static const std::shared_ptr<const schemas::Registry> reg = [] {
    auto r = schemas::Load();
    Check(r.has_value());
    return *r;
  }();
  return *reg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::string> ids = registry().IDs();
  Check(ids.size() == 7);
  const std::string_view payload(reinterpret_cast<const char*>(data), size);

  std::string rewritten;
  if (auto parsed = base::json::Parse(payload); parsed && !parsed->number_overflow && !payload.empty()) {
    base::json::Writer w;
    w.Value(parsed->value);
    rewritten = w.Take();
  }
  for (const std::string& id : ids) {
    const base::Error err = registry().Validate(id, payload);
    if (!rewritten.empty()) Check(ErrText(err) == ErrText(registry().Validate(id, rewritten)));
  }
  Check(!registry().Validate("no.such-id", payload).ok());
  return 0;
}
