// The service as an A2A agent: its card, and an executor that runs each message's text as one
// JSON command (append, replace, close, query, get, neighbors, traverse, search) for the caller the
// bearer middleware authenticated, answering with a completed task holding the result or a
// failed one holding the error.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "a2a/executor.h"
#include "a2a/types.h"
#include "base/context.h"
#include "base/error.h"
#include "http/http.h"
#include "jsoncmd/jsoncmd.h"

namespace store {
class Store;
}

namespace a2a {

// The texts of the message's text parts, in order, joined with a line feed.
std::string extractText(const Message& m);

class vellExecutor : public Executor {
 public:
  explicit vellExecutor(std::shared_ptr<store::Store> s);

  base::Error Execute(const base::Context& ctx, const RequestContext& rc, EventQueue& queue) override;
  base::Error Cancel(const base::Context& ctx, const RequestContext& rc, EventQueue& queue) override;

  // Decodes text as a JSON command, checks and audits its operation for the context's
  // principal, and runs it: the result text or the error to show.
  base::Result<std::string> processCommand(const base::Context& ctx, std::string_view text) const;

 private:
  std::shared_ptr<store::Store> store_;
  jsoncmd::Operations ops_;
};

struct HTTPHandlers {
  http::Handler card;     // the agent card
  http::Handler jsonrpc;  // the JSON-RPC endpoint, mounted with its prefix stripped
};

// The card at url with the program's version, and the endpoint over a vellExecutor; the tasks
// a caller creates belong to the caller's actor.
HTTPHandlers NewHTTPHandlers(std::shared_ptr<store::Store> s, std::string url, std::string version);

}  // namespace a2a
