#include "a2a/agent.h"

#include <nlohmann/json.hpp>

#include "a2a/card.h"
#include "a2a/jsonrpc.h"
#include "authz/authz.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_parse.h"
#include "reqid/reqid.h"
#include "surface/surface.h"

namespace a2a {
namespace {

constexpr std::string_view kChannel = "a2a";

struct Action {
  std::string_view action;
  std::string_view op;
};
constexpr Action kActions[] = {{"append", "vell:append"},       {"replace", "vell:replace"}, {"close", "vell:close"},
                               {"query", "vell:query"},         {"get", "vell:get"},         {"neighbors", "vell:neighbors"},
                               {"traverse", "vell:traverse"},   {"search", "vell:search"}};

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string extractText(const Message& m) {
  std::string out;
  bool first = true;
  for (const Part& p : m.parts) {
    if (p.kind != PartKind::Text) continue;
    if (!first) out += '\n';
    out += p.text;
    first = false;
  }
  return out;
}

vellExecutor::vellExecutor(std::shared_ptr<store::Store> s) : store_(std::move(s)), ops_(*store_, jsoncmd::kA2A) {}

base::Result<std::string> vellExecutor::processCommand(const base::Context& ctx, std::string_view text) const {
  base::Result<authz::PrincipalRef> p = surface::PrincipalFrom(ctx);
  if (!p) return base::Fail(p.error());

  base::Result<base::json::Parsed> parsed = base::json::Parse(trim(text));
  if (!parsed || !(parsed->value.is_object() || parsed->value.is_null())) {
    return base::Fail(base::Error::New(
        "expected JSON command with \"action\" field, e.g. {\"action\":\"query\",\"subject\":\"tom\"}"));
  }
  const nlohmann::json& cmd = parsed->value;
  std::string action;
  if (cmd.is_object()) {
    auto it = cmd.find("action");
    if (it != cmd.end() && it->is_string()) action = it->get<std::string>();
  }
  std::string_view op;
  for (const Action& a : kActions)
    if (a.action == action) op = a.op;
  if (op.empty()) {
    return base::Fail(base::Errorf(
        "unknown action %q — supported: append, replace, query, get, close, neighbors, traverse, search", action));
  }
  if (base::Error denied = surface::Authorize(ctx, kChannel, op, **p)) return base::Fail(denied);
  return ops_.Run(ctx, op, cmd, **p);
}

base::Error vellExecutor::Execute(const base::Context& in_ctx, const RequestContext& rc, EventQueue& queue) {
  base::Context ctx = in_ctx;
  if (reqid::FromContext(ctx).empty()) ctx = reqid::WithID(ctx, reqid::New());
  const std::string text = extractText(rc.message);
  if (base::Error err = queue.WriteStatus(TaskState::Working, std::nullopt, false))
    return base::Errorf("write working state: %w", err);

  base::Result<std::string> result = processCommand(ctx, text);
  if (!result) {
    const std::string shown = surface::StoreErrorText(ctx, result.error(), "a2a.store.internal");
    if (base::Error err = queue.WriteStatus(TaskState::Failed, AgentTextMessage("Error: " + shown), true))
      return base::Errorf("write failed state: %w", err);
    return {};
  }
  if (base::Error err = queue.WriteArtifact({TextPart(std::move(*result))}))
    return base::Errorf("write artifact: %w", err);
  return queue.WriteStatus(TaskState::Completed, std::nullopt, true);
}

base::Error vellExecutor::Cancel(const base::Context&, const RequestContext&, EventQueue& queue) {
  return queue.WriteStatus(TaskState::Canceled, std::nullopt, true);
}

HTTPHandlers NewHTTPHandlers(std::shared_ptr<store::Store> s, std::string url, std::string version) {
  JSONRPCOptions opts;
  opts.owner = [](const base::Context& ctx) {
    authz::PrincipalRef p = authz::PrincipalFromContext(ctx);
    return p != nullptr ? p->Actor() : std::string();
  };
  return {NewCardHandler(AgentCard(std::move(url), std::move(version))),
          NewJSONRPCHandler(std::make_shared<vellExecutor>(std::move(s)), std::move(opts))};
}

}  // namespace a2a
