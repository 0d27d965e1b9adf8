// libFuzzer target for the JSON command operations (built with -DVELL_FUZZ=ON and clang; see
// README.md) over a store in a temporary file. The first byte picks the operation (the eight
// of Run and the batch append) and the surface; the rest is the command object's JSON text,
// decoded as the surfaces decode it. A success must be JSON text; an error must carry a text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "authz/authz.h"
#include "base/json.h"
#include "base/json_parse.h"
#include "jsoncmd/jsoncmd.h"
#include "store/fuzzutil.h"
#include "store/store.h"

namespace {

using store::fuzzing::Check;

struct Fixture {
  Fixture() {
    store = store::fuzzing::ScratchStore();
    principal.subject = "fuzz";
    principal.kind = "agent";
    principal.scopes = {"vell:*"};
  }
  std::unique_ptr<store::Store> store;
  authz::Principal principal;
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

constexpr std::array<std::string_view, 9> kOps = {"vell:append",    "vell:replace",  "vell:close",
                                                  "vell:query",     "vell:get",      "vell:neighbors",
                                                  "vell:traverse",  "vell:search",   "append_batch"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Fixture& f = fixture();
  const std::string_view op = kOps[data[0] % kOps.size()];
  const jsoncmd::Operations ops(*f.store, (data[0] / kOps.size()) % 2 ? jsoncmd::kNATS : jsoncmd::kA2A);
  auto parsed = base::json::Parse(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!parsed) return 0;

  const base::Result<std::string> r = op == "append_batch" ? ops.handleAppendBatch({}, parsed->value, f.principal)
                                                           : ops.Run({}, op, parsed->value, f.principal);
  if (r) {
    Check(base::json::Valid(*r));
  } else {
    Check(!r.error().text().empty());
  }
  return 0;
}
