// The MCP tool server: the ten tools over the fact store, and the pipeline every call
// passes through (request id, rate limit, authentication, permission check, audit, handler,
// structured output, recovery from an unexpected exception), with the per-session
// authentication cache and the result builders the handlers share. Authentication is once per
// session from its initialize request, or, for sessions whose transport verifies every
// request (Credentials::PerRequest), the principal in the call's context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "authz/audit.h"
#include "authz/authz.h"
#include "authz/limiter.h"
#include "base/context.h"
#include "base/error.h"
#include "base/instant.h"
#include "base/json.h"
#include "mcp/inputs.h"
#include "mcp/protocol.h"
#include "store/store.h"

namespace mcp {

// ---- Session cache ----

// The outcome of authenticating one session; filled once, never changed afterwards.
struct sessionAuth {
  std::once_flag once;
  authz::PrincipalRef principal;
  base::Error err;
};

struct sessionStoreOptions {
  std::chrono::nanoseconds ttl = std::chrono::minutes(30);  // 0 or less: no sweeping
  int max_entries = 4096;                                   // 0 or less: no cap
  std::chrono::nanoseconds sweep_every = std::chrono::minutes(5);
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// Authentication outcomes by session, dropped once idle beyond the TTL (swept at most once
// per sweep interval, during calls) or evicted least recently seen first beyond the cap.
class sessionStore {
 public:
  explicit sessionStore(sessionStoreOptions opts = {});
  std::shared_ptr<sessionAuth> getOrCreate(std::uint64_t session_key);
  std::size_t size() const;
  bool contains(std::uint64_t session_key) const;

 private:
  struct entry {
    std::shared_ptr<sessionAuth> auth;
    std::chrono::system_clock::time_point last_seen;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, entry> entries_;
  const sessionStoreOptions opts_;
  std::chrono::system_clock::time_point last_sweep_{};
};

// The cache every server of the process shares.
sessionStore& processSessions();

// The session's principal, verified at most once per cache entry from the token in the
// initialize request's "_meta" key "zul_tessel" or, when that carries none, from fallback.
base::Result<authz::PrincipalRef> authenticate(const base::Context& ctx, const Session* session,
                                               const authz::Verifier* verifier, sessionStore& sessions,
                                               std::string_view fallback = {});

// The principal the pipeline put into the context.
base::Result<authz::PrincipalRef> principalFromCtx(const base::Context& ctx);

// ---- Result builders ----

ToolResult mcpError(std::string text);
// One text block: the compact JSON text indented two spaces per level.
ToolResult mcpJSON(std::string_view compact_json);
// The same, from a writer filling in the value.
template <class F>
ToolResult mcpJSONOf(F&& write, base::json::Escape escape = base::json::Escape::Plain) {
  base::json::Writer w(escape);
  write(w);
  return mcpJSON(w.str());
}
ToolResult authErrorResult(const base::Error& err);
// Internal storage errors are logged and answered only with the request id; any other
// store error with its own text.
ToolResult storeErrResult(const base::Context& ctx, const base::Error& err);

// ---- Handlers ----

template <class In>
using toolHandler = std::function<base::Result<ToolResult>(const base::Context&, store::Store&, const In&)>;

base::Result<ToolResult> handleAppend(const base::Context& ctx, store::Store& s, const AppendInput& in);
base::Result<ToolResult> handleReplace(const base::Context& ctx, store::Store& s, const ReplaceInput& in);
base::Result<ToolResult> handleQuery(const base::Context& ctx, store::Store& s, const QueryInput& in);
base::Result<ToolResult> handleGet(const base::Context& ctx, store::Store& s, const GetInput& in);
base::Result<ToolResult> handleClose(const base::Context& ctx, store::Store& s, const CloseInput& in);
base::Result<ToolResult> handleNeighbors(const base::Context& ctx, store::Store& s, const NeighborsInput& in);
base::Result<ToolResult> handleTraverse(const base::Context& ctx, store::Store& s, const TraverseInput& in);
base::Result<ToolResult> handleSearch(const base::Context& ctx, store::Store& s, const SearchInput& in);
base::Result<ToolResult> handleMetrics(const base::Context& ctx, store::Store& s);
base::Result<ToolResult> handleAuditQuery(const base::Context& ctx, const authz::AuditSink* sink,
                                          const AuditQueryInput& in);

// An empty text gives no instant; otherwise an RFC 3339 instant (with or without a fraction)
// keeping its offset, or "invalid timestamp for <field>: expected RFC3339".
base::Result<std::optional<base::Instant>> parseRFC3339(std::string_view text, std::string_view field);

// ---- Pipeline and server ----

// What the pipeline of every tool shares.
struct pipelineDeps {
  store::Store* store = nullptr;
  std::shared_ptr<const authz::Verifier> verifier;
  std::shared_ptr<authz::Limiter> limiter;  // null: no rate limiting
  sessionStore* sessions = nullptr;
  std::string fallback_tessel;  // used by sessions that present no token; never logged
};

// Runs one call through the pipeline; call runs the handler with the pipeline's context. A
// call whose context carries a request id (that of its HTTP request) keeps it; others get a
// fresh one.
CallOutcome runPipeline(std::string_view op, const pipelineDeps& deps, const base::Context& ctx,
                        const CallRequest& req,
                        const std::function<base::Result<ToolResult>(const base::Context&)>& call);

template <class In>
using typedHandler = std::function<CallOutcome(const base::Context&, const CallRequest&, const In&)>;

template <class In>
typedHandler<In> wrapHandler(std::string op, std::shared_ptr<const pipelineDeps> deps, toolHandler<In> handler) {
  return [op = std::move(op), deps = std::move(deps), handler = std::move(handler)](
             const base::Context& ctx, const CallRequest& req, const In& in) {
    return runPipeline(op, *deps, ctx, req,
                       [&](const base::Context& c) { return handler(c, *deps->store, in); });
  };
}

// The protocol-level tool: the table's schema, the table's decoder, then the typed handler.
template <class In>
Tool makeTool(std::string name, std::string description, std::span<const Field<In>> fields,
              typedHandler<In> handler) {
  return Tool{std::move(name), std::move(description), InputSchema(fields),
              [fields, handler = std::move(handler)](const base::Context& ctx, const CallRequest& req) {
                base::Result<In> in = Decode(fields, req.arguments);
                if (!in) return CallOutcome{.err = in.error()};
                return handler(ctx, req, *in);
              }};
}

struct ServerOptions {
  // The token of sessions whose initialize request carries none (VELL_MCP_TESSEL).
  std::string fallback_tessel;
  // The authentication cache; the process-wide one when null.
  sessionStore* sessions = nullptr;
};

// The server with the ten tools registered, in table order. store must outlive it; sink
// and limiter may be null.
std::unique_ptr<Server> NewServer(store::Store& store, std::string version,
                                  std::shared_ptr<const authz::Verifier> verifier,
                                  std::shared_ptr<authz::AuditSink> sink, std::shared_ptr<authz::Limiter> limiter,
                                  ServerOptions opts = {});

}  // namespace mcp
