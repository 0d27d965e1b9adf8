#include "a2a/jsonrpc.h"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/json_parse.h"

namespace a2a {
namespace {

using Json = nlohmann::json;

struct RPCError {
  int code;
  std::string message;
};

using Answer = std::expected<Task, RPCError>;

std::unexpected<RPCError> rpcError(int code, std::string message) {
  return std::unexpected<RPCError>(RPCError{code, std::move(message)});
}

std::unexpected<RPCError> invalidParams(std::string message) { return rpcError(kInvalidParams, std::move(message)); }

std::unexpected<RPCError> taskNotFound(std::string_view id) {
  return rpcError(kTaskNotFound, base::Sprintf("Task not found: %s", id));
}

std::unexpected<RPCError> taskNotCancelable(std::string_view id) {
  return rpcError(kTaskNotCancelable, base::Sprintf("Task not cancelable: %s", id));
}

const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

bool isJSONMediaType(std::string_view value) {
  std::string_view type = value.substr(0, value.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return http::EqualFold(type, "application/json");
}

// "historyLength" of obj: none when absent; a count of the most recent messages to keep, where
// 0 keeps them all.
std::expected<std::optional<std::size_t>, RPCError> readHistoryLength(const Json& obj) {
  const Json* v = member(obj, "historyLength");
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    return static_cast<std::size_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::size_t>::max()));
  }
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n < 0) return invalidParams("historyLength must be non-negative");
    return static_cast<std::size_t>(n);
  }
  return invalidParams("historyLength must be a valid integer");
}

// The task as answered: its history cut to the last n messages when n is given and not 0.
Task trimHistory(Task t, std::optional<std::size_t> n) {
  if (n && *n > 0 && t.history.size() > *n)
    t.history.erase(t.history.begin(), t.history.end() - static_cast<std::ptrdiff_t>(*n));
  return t;
}

std::expected<std::string, RPCError> readTaskID(const Json& params) {
  const Json* v = member(params, "id");
  if (v == nullptr) return invalidParams("id is required");
  if (!v->is_string()) return invalidParams("id must be a string");
  const std::string& id = v->get_ref<const std::string&>();
  if (id.empty()) return invalidParams("id is required");
  return id;
}

class Service {
 public:
  Service(std::shared_ptr<Executor> executor, JSONRPCOptions opts)
      : executor_(std::move(executor)), owner_(std::move(opts.owner)), store_(std::move(opts.tasks)) {}

  void Serve(http::Request& req, http::Response& res) {
    if (req.path != "/") {
      http::ReplyError(res, 404, "not found");
      return;
    }
    if (req.method != "POST") {
      res.headers.Set("Allow", "POST");
      http::ReplyError(res, 405, "method not allowed");
      return;
    }
    if (!isJSONMediaType(req.headers.Get("Content-Type"))) {
      http::ReplyError(res, 415, "unsupported media type");
      return;
    }
    Json id;  // null until the request's own id is read
    auto parsed = base::json::Parse(req.body);
    if (!parsed) {
      const bool syntax = Is(parsed.error(), base::json::ErrSyntax);
      reply(res, id, rpcError(kParseError, syntax ? "Invalid JSON payload." : parsed.error().text()));
      return;
    }
    const Json& msg = parsed->value;
    if (!msg.is_object()) {
      reply(res, id, rpcError(kInvalidRequest, "Invalid JSON-RPC Request."));
      return;
    }
    if (auto it = msg.find("id"); it != msg.end()) {
      if (!it->is_string() && !it->is_number_integer() && !it->is_null()) {
        reply(res, id, rpcError(kInvalidRequest, "Invalid JSON-RPC Request."));
        return;
      }
      id = *it;
    }
    const Json* version = member(msg, "jsonrpc");
    const Json* method = member(msg, "method");
    if (version == nullptr || *version != "2.0" || method == nullptr || !method->is_string() ||
        method->get_ref<const std::string&>().empty()) {
      reply(res, id, rpcError(kInvalidRequest, "Invalid JSON-RPC Request."));
      return;
    }
    const Json* params = member(msg, "params");
    reply(res, id, call(req, method->get_ref<const std::string&>(), params, parsed->number_overflow));
  }

 private:
  Answer call(const http::Request& req, const std::string& method, const Json* params, bool overflow) {
    const bool send = method == "message/send", get = method == "tasks/get", cancel = method == "tasks/cancel";
    const bool streaming = method == "message/stream" || method == "tasks/resubscribe";
    const bool push = method == "tasks/pushNotificationConfig/set" || method == "tasks/pushNotificationConfig/get" ||
                      method == "tasks/pushNotificationConfig/list" ||
                      method == "tasks/pushNotificationConfig/delete";
    const bool card = method == "agent/getAuthenticatedExtendedCard";
    if (!send && !get && !cancel && !streaming && !push && !card)
      return rpcError(kMethodNotFound, base::Sprintf("Method not found: %s", method));
    if (card) return rpcError(kAuthenticatedExtendedCardNotConfigured, "Extended card not configured.");
    if (params == nullptr || !params->is_object()) return invalidParams("Invalid method parameters.");
    for (const auto& [key, value] : params->items())
      if (key.empty()) return invalidParams("Invalid method parameters.");
    if (overflow) return invalidParams("Invalid method parameters: a number is out of range.");
    if (streaming)
      return rpcError(kUnsupportedOperation,
                      base::Sprintf("Unsupported operation: Method %s requires streaming capability.", method));
    if (push) return rpcError(kPushNotificationNotSupported, "Push Notification is not supported");
    const std::string owner = owner_ ? owner_(req.ctx) : std::string();
    if (send) return sendMessage(req.ctx, owner, *params);
    if (get) return getTask(owner, *params);
    return cancelTask(req.ctx, owner, *params);
  }

  Answer sendMessage(const base::Context& ctx, const std::string& owner, const Json& params) {
    const Json* m = member(params, "message");
    if (m == nullptr) return invalidParams("message is required");
    auto decoded = DecodeMessage(*m, "message");
    if (!decoded) return invalidParams(decoded.error().text());
    Message message = std::move(*decoded);
    if (message.role != Role::User) return invalidParams("message.role must be \"user\"");
    if (message.parts.empty()) return invalidParams("message.parts must not be empty");
    std::optional<std::size_t> history_length;
    if (const Json* config = member(params, "configuration")) {
      if (!config->is_object()) return invalidParams("configuration must be an object");
      auto n = readHistoryLength(*config);
      if (!n) return std::unexpected(n.error());
      history_length = *n;
    }
    if (const Json* metadata = member(params, "metadata"); metadata != nullptr && !metadata->is_object())
      return invalidParams("metadata must be an object");

    RequestContext rc;
    if (!message.task_id.empty()) {
      // A message continuing a task joins its history, unless the task is over.
      std::optional<RPCError> refused;
      base::Error err = store_.Update(owner, message.task_id, [&](Task& t) -> base::Error {
        if (IsTerminal(t.status.state)) {
          refused = RPCError{kInvalidRequest,
                             base::Sprintf("Task %s is in a terminal state (%s) and cannot be modified.", t.id,
                                           StateName(t.status.state))};
          return ErrQueueClosed;
        }
        if (message.context_id.empty()) message.context_id = t.context_id;
        t.history.push_back(message);
        rc.task = t;
        return {};
      });
      if (refused) return std::unexpected(*refused);
      if (err) return taskNotFound(message.task_id);
      rc.task_id = rc.task->id;
      rc.context_id = rc.task->context_id;
    } else {
      rc.task_id = NewID();
      rc.context_id = message.context_id.empty() ? NewID() : message.context_id;
      message.task_id = rc.task_id;
      message.context_id = rc.context_id;
      Task t;
      t.id = rc.task_id;
      t.context_id = rc.context_id;
      t.status = TaskStatus{TaskState::Submitted, std::nullopt, store_.Now()};
      t.history.push_back(message);
      if (base::Error err = store_.Create(owner, std::move(t))) return rpcError(kInternalError, err.text());
    }
    rc.message = std::move(message);

    TaskEventQueue queue(store_, owner, rc.task_id);
    base::Error err = executor_->Execute(ctx, rc, queue);
    std::optional<Task> after = store_.Get(owner, rc.task_id);
    // An executor that was only late for a task canceled meanwhile has not failed.
    if (err && !(Is(err, ErrQueueClosed) && after && IsTerminal(after->status.state))) {
      // The task must not stay in progress after its executor broke off.
      (void)store_.Update(owner, rc.task_id, [&](Task& t) -> base::Error {
        if (IsTerminal(t.status.state)) return ErrQueueClosed;
        Message note = AgentTextMessage("Agent execution error: " + err.text());
        note.task_id = t.id;
        note.context_id = t.context_id;
        t.history.push_back(note);
        t.status = TaskStatus{TaskState::Failed, std::move(note), store_.Now()};
        return {};
      });
      return rpcError(kInternalError, err.text());
    }
    if (!after) return rpcError(kInternalError, base::Sprintf("Task %s not found after execution.", rc.task_id));
    return trimHistory(std::move(*after), history_length);
  }

  Answer getTask(const std::string& owner, const Json& params) {
    auto id = readTaskID(params);
    if (!id) return std::unexpected(id.error());
    auto n = readHistoryLength(params);
    if (!n) return std::unexpected(n.error());
    std::optional<Task> t = store_.Get(owner, *id);
    if (!t) return taskNotFound(*id);
    return trimHistory(std::move(*t), *n);
  }

  Answer cancelTask(const base::Context& ctx, const std::string& owner, const Json& params) {
    auto id = readTaskID(params);
    if (!id) return std::unexpected(id.error());
    std::optional<Task> t = store_.Get(owner, *id);
    if (!t) return taskNotFound(*id);
    if (IsTerminal(t->status.state)) return taskNotCancelable(*id);
    RequestContext rc{t->id, t->context_id, Message{}, std::move(t)};
    TaskEventQueue queue(store_, owner, rc.task_id);
    base::Error err = executor_->Cancel(ctx, rc, queue);
    if (err && !Is(err, ErrQueueClosed)) return rpcError(kInternalError, err.text());
    std::optional<Task> after = store_.Get(owner, *id);
    if (!after) return taskNotFound(*id);
    if (after->status.state != TaskState::Canceled) return taskNotCancelable(*id);
    return std::move(*after);
  }

  static void reply(http::Response& res, const Json& id, const Answer& answer) {
    base::json::Writer w;
    w.BeginObject().Key("jsonrpc").String("2.0").Key("id").Value(id);
    if (answer) {
      w.Key("result");
      WriteTask(w, *answer);
    } else {
      w.Key("error").BeginObject().Key("code").Int(answer.error().code);
      w.Key("message").String(answer.error().message).EndObject();
    }
    w.EndObject();
    http::ReplyJSON(res, 200, w.Take());
  }

  const std::shared_ptr<Executor> executor_;
  const std::function<std::string(const base::Context&)> owner_;
  TaskStore store_;
};

}  // namespace

http::Handler NewJSONRPCHandler(std::shared_ptr<Executor> executor, JSONRPCOptions opts) {
  auto service = std::make_shared<Service>(std::move(executor), std::move(opts));
  return [service](http::Request& req, http::Response& res) { service->Serve(req, res); };
}

}  // namespace a2a
