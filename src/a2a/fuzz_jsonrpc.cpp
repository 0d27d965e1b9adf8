// libFuzzer target for the A2A JSON-RPC endpoint (built with -DVELL_FUZZ=ON and clang; see
// README.md): the input is the body of a POST, answered by the real endpoint and executor over
// a store in a temporary file, for a caller holding every scope. Every answer has status 200
// and one JSON-RPC response object as its body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "a2a/agent.h"
#include "authz/authz.h"
#include "base/json.h"
#include "base/json_parse.h"
#include "http/http.h"
#include "store/fuzzutil.h"
#include "store/store.h"

namespace {

using store::fuzzing::Check;

struct Fixture {
  Fixture() {
    handlers = a2a::NewHTTPHandlers(std::shared_ptr<store::Store>(store::fuzzing::ScratchStore()), "http://127.0.0.1:1/a2a",
                                    "0.18.0");
    auto p = std::make_shared<authz::Principal>();
    p->subject = "fuzz";
    p->kind = "agent";
    p->scopes = {"vell:*"};
    ctx = authz::WithPrincipal({}, p);
  }
  a2a::HTTPHandlers handlers;
  base::Context ctx;
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  http::Request req;
  req.method = "POST";
  req.target = req.path = req.raw_path = "/";
  req.headers.Set("Content-Type", "application/json");
  req.body.assign(reinterpret_cast<const char*>(data), size);
  req.remote_addr = "127.0.0.1:5000";
  req.ctx = f.ctx;
  http::Response res;
  f.handlers.jsonrpc(req, res);
  Check(res.status == 200);
  auto parsed = base::json::Parse(res.body);
  Check(parsed.has_value() && parsed->value.is_object() && parsed->value.value("jsonrpc", "") == "2.0");
  return 0;
}
