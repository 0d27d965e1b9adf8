// libFuzzer target for the MCP message handling (built with -DVELL_FUZZ=ON and clang; see
// README.md): the input is one message as a transport reads it, decoded, answered by the real
// server with its ten tools over a store in a temporary file, for a session initialized with a
// token holding every scope. A tool call goes through the schema check and the tool's own
// decoding of its arguments. Every answer must be one JSON object on one line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "authz/testutil.h"
#include "base/json.h"
#include "base/json_parse.h"
#include "mcp/mcp.h"
#include "mcp/protocol.h"
#include "store/fuzzutil.h"
#include "store/store.h"

namespace {

using store::fuzzing::Check;

void CheckAnswer(const std::string& response) {
  if (response.empty()) return;
  Check(response.find('\n') == std::string::npos);
  auto parsed = base::json::Parse(response);
  Check(parsed.has_value() && parsed->value.is_object());
}

struct Fixture {
  Fixture() {
    store = store::fuzzing::ScratchStore();
    server = mcp::NewServer(*store, "0.18.0", issuer.NewVerifier(), nullptr, nullptr, {.sessions = &sessions});
    token = issuer.Token("fuzz", "agent", {"vell:*"});
  }
  authz::testing::Issuer issuer;
  std::unique_ptr<store::Store> store;
  mcp::sessionStore sessions;
  std::unique_ptr<mcp::Server> server;
  std::string token;
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const mcp::Message m = mcp::DecodeMessage(text);
  if (m.kind == mcp::Message::Kind::Invalid) {
    CheckAnswer(m.error);
    return 0;
  }
  if (m.kind != mcp::Message::Kind::Request) return 0;

  // A fresh session, once before initialize and once after it.
  mcp::Session fresh;
  CheckAnswer(f.server->Begin(fresh, m).response);
  auto session = std::make_shared<mcp::Session>();
  session->SetInitializeParams({{"protocolVersion", "2025-06-18"}, {"_meta", {{"zul_tessel", f.token}}}});
  CheckAnswer(f.server->Respond({}, session, m));
  return 0;
}
