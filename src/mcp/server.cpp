#include <exception>
#include <nlohmann/json.hpp>
#include <typeinfo>

#include "base/format.h"
#include "mcp/mcp.h"
#include "reqid/reqid.h"
#include "surface/surface.h"

namespace mcp {

// ---- Session cache ----

sessionStore::sessionStore(sessionStoreOptions opts) : opts_(std::move(opts)) {}

std::shared_ptr<sessionAuth> sessionStore::getOrCreate(std::uint64_t session_key) {
  std::lock_guard lock(mu_);
  const auto now = opts_.now();
  if (opts_.ttl.count() > 0 && now - last_sweep_ >= opts_.sweep_every) {
    last_sweep_ = now;
    std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.last_seen > opts_.ttl; });
  }
  auto [it, created] = entries_.try_emplace(session_key);
  if (created) it->second.auth = std::make_shared<sessionAuth>();
  it->second.last_seen = now;
  std::shared_ptr<sessionAuth> auth = it->second.auth;
  if (created && opts_.max_entries > 0) {
    while (entries_.size() > static_cast<std::size_t>(opts_.max_entries)) {
      auto oldest = entries_.begin();
      for (auto e = entries_.begin(); e != entries_.end(); ++e)
        if (e->second.last_seen < oldest->second.last_seen) oldest = e;
      entries_.erase(oldest);
    }
  }
  return auth;
}

std::size_t sessionStore::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool sessionStore::contains(std::uint64_t session_key) const {
  std::lock_guard lock(mu_);
  return entries_.contains(session_key);
}

sessionStore& processSessions() {
  static sessionStore sessions;
  return sessions;
}

base::Result<authz::PrincipalRef> authenticate(const base::Context& ctx, const Session* session,
                                               const authz::Verifier* verifier, sessionStore& sessions,
                                               std::string_view fallback) {
  std::shared_ptr<sessionAuth> auth = sessions.getOrCreate(session != nullptr ? session->Key() : 0);
  std::call_once(auth->once, [&] {
    const std::shared_ptr<const nlohmann::json> params =
        session != nullptr ? session->InitializeParams() : nullptr;
    if (params == nullptr) {
      auth->err = base::Error::New("mcp: no initialize params on session");
      return;
    }
    std::string token;
    if (params->is_object()) {
      const auto meta = params->find("_meta");
      if (meta != params->end() && meta->is_object()) {
        const auto t = meta->find("zul_tessel");
        if (t != meta->end() && t->is_string()) token = t->get<std::string>();
      }
    }
    if (token.empty()) token = fallback;
    if (token.empty()) {
      auth->err = authz::ErrUnauthenticated;
      return;
    }
    if (verifier == nullptr) {
      auth->err = authz::ErrNotConfigured;
      return;
    }
    base::Result<authz::PrincipalRef> p = verifier->Verify(ctx, token);
    if (p && *p != nullptr) auth->principal = *p;
    else auth->err = p ? authz::ErrUnauthenticated : p.error();
  });
  if (auth->err) return base::Fail(auth->err);
  return auth->principal;
}

base::Result<authz::PrincipalRef> principalFromCtx(const base::Context& ctx) { return surface::PrincipalFrom(ctx); }

// ---- Result builders ----

ToolResult mcpError(std::string text) {
  ToolResult r;
  r.content.push_back({std::move(text)});
  r.is_error = true;
  return r;
}

ToolResult mcpJSON(std::string_view compact_json) {
  ToolResult r;
  r.content.push_back({base::json::Indent(compact_json, "  ")});
  return r;
}

ToolResult authErrorResult(const base::Error& err) { return mcpError(authz::classifyVerifyError(err).code); }

ToolResult storeErrResult(const base::Context& ctx, const base::Error& err) {
  return mcpError(surface::StoreErrorText(ctx, err, "mcp.store.internal"));
}

// ---- Pipeline ----

namespace {

// The caller of one call: verified by the transport for this very request, or once for the
// session from its initialize request.
base::Result<authz::PrincipalRef> authenticateCall(const base::Context& ctx, const pipelineDeps& deps,
                                                   const CallRequest& req) {
  if (req.session != nullptr && req.session->CredentialsFrom() == Credentials::PerRequest) {
    authz::PrincipalRef p = authz::PrincipalFromContext(ctx);
    if (p == nullptr) return base::Fail(authz::ErrUnauthenticated);
    return p;
  }
  sessionStore& sessions = deps.sessions != nullptr ? *deps.sessions : processSessions();
  return authenticate(ctx, req.session.get(), deps.verifier.get(), sessions, deps.fallback_tessel);
}

// The steps between the request id and the exit step; actor is filled once known.
CallOutcome pipelineSteps(std::string_view op, const pipelineDeps& deps, base::Context ctx, const CallRequest& req,
                          const std::function<base::Result<ToolResult>(const base::Context&)>& call,
                          std::string& actor) {
  if (deps.limiter != nullptr) {
    const std::string key = req.session != nullptr ? req.session->ID() : "unknown";
    if (!deps.limiter->Allow(key)) return {mcpError("rate limited")};
  }

  base::Result<authz::PrincipalRef> p = authenticateCall(ctx, deps, req);
  if (!p) {
    authz::LogVerifyFailed(ctx, "mcp", authz::classifyVerifyError(p.error()).code, p.error());
    return {authErrorResult(p.error())};
  }
  const authz::Principal& principal = **p;
  actor = principal.Actor();

  if (base::Error denied = surface::Authorize(ctx, "mcp", op, principal)) return {mcpError(denied.text())};
  ctx = authz::WithPrincipal(ctx, *p);

  base::Result<ToolResult> result = call(ctx);
  CallOutcome out;
  if (!result) {
    out.err = result.error();
    return out;
  }
  out.result = std::move(*result);
  if (!out.result->content.empty()) {
    nlohmann::json parsed = nlohmann::json::parse(out.result->content.front().text, nullptr, false);
    if (!parsed.is_discarded()) out.structured = std::move(parsed);
  }
  return out;
}

}  // namespace

CallOutcome runPipeline(std::string_view op, const pipelineDeps& deps, const base::Context& ctx,
                        const CallRequest& req,
                        const std::function<base::Result<ToolResult>(const base::Context&)>& call) {
  const auto start = std::chrono::steady_clock::now();
  // A call that came in an HTTP request keeps that request's id, so the id its caller sees in
  // "X-Request-Id" is the one in the call's log lines, audit records and error texts.
  const base::Context rctx = reqid::FromContext(ctx).empty() ? reqid::WithID(ctx, reqid::New()) : ctx;
  const logging::Logger log = reqid::Logger(rctx).With({{"tool", req.name}, {"op", std::string(op)}});
  std::string actor;
  CallOutcome out;
  try {
    out = pipelineSteps(op, deps, rctx, req, call, actor);
  } catch (const std::exception& e) {
    log.Error("mcp.tool.panic", {{"panic", std::string(e.what())}, {"principal", actor}});
    out = CallOutcome{mcpError("Internal error")};
  } catch (...) {
    log.Error("mcp.tool.panic", {{"panic", "unknown exception"}, {"principal", actor}});
    out = CallOutcome{mcpError("Internal error")};
  }
  const bool failed = out.result.has_value() && out.result->is_error;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log.Info("mcp.tool", {{"status", failed ? "error" : "ok"}, {"duration_ms", ms.count()}, {"principal", actor}});
  return out;
}

// ---- Server ----

namespace {

template <class In>
void add(Server& server, const std::shared_ptr<const pipelineDeps>& deps, std::string name, std::string op,
         std::string description, std::span<const Field<In>> fields, toolHandler<In> handler) {
  base::Error err = server.AddTool(
      makeTool<In>(std::move(name), std::move(description), fields, wrapHandler<In>(std::move(op), deps, std::move(handler))));
  // The ten schemas are fixed at build time; a failure here is a programming error.
  if (err) throw std::logic_error(err.text());
}

}  // namespace

std::unique_ptr<Server> NewServer(store::Store& store, std::string version,
                                  std::shared_ptr<const authz::Verifier> verifier,
                                  std::shared_ptr<authz::AuditSink> sink, std::shared_ptr<authz::Limiter> limiter,
                                  ServerOptions opts) {
  auto deps = std::make_shared<pipelineDeps>();
  deps->store = &store;
  deps->verifier = std::move(verifier);
  deps->limiter = std::move(limiter);
  deps->sessions = opts.sessions;
  deps->fallback_tessel = std::move(opts.fallback_tessel);

  auto server = std::make_unique<Server>(Implementation{"zul-vell", std::move(version)});
  Server& s = *server;
  add<AppendInput>(s, deps, "vell_append", "vell:append",
                   "Append a new quad (subject-predicate-object with context) to the knowledge store. Every quad "
                   "requires a layer (schema/structure/state/meta/authz). Actor and source are derived from the "
                   "authenticated tessel \u2014 do not include them in input. Returns the stored quad with its "
                   "assigned ULID.",
                   kAppendFields, handleAppend);
  add<ReplaceInput>(s, deps, "vell_replace", "vell:replace",
                    "Atomically close an existing quad and assert a new one in a single transaction. The new quad's "
                    "valid_from equals the old quad's valid_to to the nanosecond \u2014 no observable gap for "
                    "concurrent readers. Actor and source are derived from the authenticated tessel \u2014 do not "
                    "include them in input. Use this when updating a value (e.g. sensor reading changes).",
                    kReplaceFields, handleReplace);
  add<QueryInput>(s, deps, "vell_query", "vell:query",
                  "Search quads by any combination of subject, predicate, object, and layer. Supports temporal "
                  "point-in-time queries with valid_at. Returns matching quads with total_count.",
                  kQueryFields, handleQuery);
  add<GetInput>(s, deps, "vell_get", "vell:get",
                "Retrieve a specific quad by its ULID. Returns the complete quad including context and provenance.",
                kGetFields, handleGet);
  add<CloseInput>(s, deps, "vell_close", "vell:close",
                  "Close a quad by setting its valid_to timestamp. The quad remains in history but is excluded from "
                  "default queries. closed_by is derived from the authenticated tessel \u2014 do not include it in "
                  "input.",
                  kCloseFields, handleClose);
  add<NeighborsInput>(s, deps, "vell_neighbors", "vell:neighbors",
                      "Find all entities directly connected to a given entity. Supports outbound (entity as "
                      "subject), inbound (entity as object), or both. Use this to explore the knowledge graph.",
                      kNeighborsFields, handleNeighbors);
  add<TraverseInput>(s, deps, "vell_traverse", "vell:traverse",
                     "Traverse the knowledge graph starting from an entity. Walks N levels deep using BFS, "
                     "collecting all connected entities and their properties. Use this to get a complete subgraph: "
                     "e.g. class \u2192 pupils \u2192 their names and genders in one call.",
                     kTraverseFields, handleTraverse);
  add<MetricsInput>(s, deps, "vell_metrics", "vell:metrics",
                    "Return this instance's operation counters (appends, closes, replaces, queries, gets) and uptime "
                    "\u2014 the same snapshot published on the sys.metrics heartbeat. Read-only; requires vell:read "
                    "scope.",
                    kMetricsFields,
                    [](const base::Context& ctx, store::Store& st, const MetricsInput&) { return handleMetrics(ctx, st); });
  add<AuditQueryInput>(
      s, deps, "vell_audit_query", "vell:audit_query",
      "Query the recent authn/authz audit trail (allow/deny decisions with principal, op, channel, reason). Filter "
      "by principal, op, decision, channel, or event; newest first. Read-only; requires vell:read scope.",
      kAuditQueryFields,
      [sink = std::move(sink)](const base::Context& ctx, store::Store&, const AuditQueryInput& in) {
        return handleAuditQuery(ctx, sink.get(), in);
      });
  add<SearchInput>(s, deps, "vell_search", "vell:search",
                   "Find quads by the words they contain, when you do not know the exact subject, predicate or "
                   "object (e.g. what is known about \"hvac\" or \"room 101\"). Every word of text (at least 3 "
                   "characters) must occur, in any letter case, in the subject, predicate or object, whole or as "
                   "part of a longer word. Returns the matching quads best match first, with total_count (the "
                   "number returned); current facts unless valid_at or include_closed is given. To filter by an "
                   "exact subject, predicate, object or layer, use vell_query instead.",
                   kSearchFields, handleSearch);
  return server;
}

}  // namespace mcp
