#include "mcp/protocol.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/json_parse.h"
#include "jsonschema/jsonschema.h"

namespace mcp {
namespace {

// Tool calls run on this many threads; the store keeps as many connections.
constexpr int kWorkers = 4;
// Calls read but not yet started; the reader waits for room beyond this.
constexpr std::size_t kMaxQueued = 64;
// How often a reader waiting for input looks at its context.
constexpr int kPollMillis = 100;

std::atomic<std::uint64_t> g_next_session_key{1};

// JSON text of a value that came from the parser (always valid UTF-8).
std::string dump(const nlohmann::json& v) {
  base::json::Writer w;
  w.Value(v);
  return w.Take();
}

// A success response around the compact JSON text of a result.
std::string resultResponse(std::string_view id, std::string_view result) {
  base::json::Writer w;
  w.BeginObject().Key("jsonrpc").String("2.0").Key("id").Raw(id).Key("result").Raw(result).EndObject();
  return w.Take();
}

std::string toolResultJSON(const ToolResult& r) {
  base::json::Writer w;
  w.BeginObject().Key("content").BeginArray();
  for (const TextContent& c : r.content)
    w.BeginObject().Key("type").String("text").Key("text").String(c.text).EndObject();
  w.EndArray();
  if (r.structured_content) w.Key("structuredContent").Value(*r.structured_content);
  if (r.is_error) w.Key("isError").Bool(true);
  w.EndObject();
  return w.Take();
}

// How a message too deeply nested to be built is answered: by the id its top-level object
// names, found by scanning the text without building it. A message that is no object is
// answered with a null id; an object without "id" is a notification and is not answered.
struct DeepAnswer {
  bool answer = true;
  std::string id;  // JSON text; empty for null
};

DeepAnswer deepAnswer(std::string_view s) {
  auto space = [&](std::size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    return i;
  };
  // The index just past the string literal starting at s[i] (or the end of the text).
  auto skipString = [&](std::size_t i) {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') ++i;
      else if (s[i] == '"') return i + 1;
    }
    return s.size();
  };
  std::size_t i = space(0);
  if (i >= s.size() || s[i] != '{') return {};
  int depth = 0;
  while (i < s.size()) {
    const char ch = s[i];
    if (ch == '{' || ch == '[') {
      ++depth;
    } else if (ch == '}' || ch == ']') {
      --depth;
    } else if (ch == '"') {
      const std::size_t start = i;
      i = skipString(i);
      const std::size_t colon = space(i);
      if (depth != 1 || colon >= s.size() || s[colon] != ':') continue;
      const base::Result<std::string> key = base::json::DecodeString(s.substr(start, i - start));
      if (!key || *key != "id") continue;
      const std::size_t v = space(colon + 1);
      std::size_t end = v;
      if (v < s.size() && s[v] == '"') {
        end = skipString(v);
      } else {
        while (end < s.size() && s[end] != ',' && s[end] != '}' && s[end] != ']' && s[end] != ' ' && s[end] != '\t' &&
               s[end] != '\r' && s[end] != '\n')
          ++end;
      }
      const auto id = base::json::Parse(s.substr(v, end - v));
      if (id && !id->number_overflow && (id->value.is_string() || id->value.is_number())) return {true, dump(id->value)};
      return {};
    }
    ++i;
  }
  return {.answer = false};
}

constexpr std::string_view kTooLarge = "Invalid Request: message larger than 8388608 bytes";
static_assert(base::json::kMaxMessageBytes == 8388608);

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; });
}

}  // namespace

std::string ErrorResponse(std::string_view id, int code, std::string_view message) {
  base::json::Writer w;
  w.BeginObject().Key("jsonrpc").String("2.0").Key("id");
  if (id.empty()) w.Null();
  else w.Raw(id);
  w.Key("error").BeginObject().Key("code").Int(code).Key("message").String(message).EndObject();
  w.EndObject();
  return w.Take();
}

Message DecodeMessage(std::string_view text) {
  Message m;
  base::Result<base::json::Parsed> parsed = base::json::Parse(text);
  if (!parsed) {
    if (Is(parsed.error(), base::json::ErrTooLarge)) {
      m.error = ErrorResponse("", kInvalidRequest, kTooLarge);
    } else if (Is(parsed.error(), base::json::ErrTooDeep)) {
      // Refused whole, answered by the id its top level names (a notification: not at all).
      const DeepAnswer a = deepAnswer(text);
      if (a.answer)
        m.error = ErrorResponse(
            a.id, kInvalidRequest, base::Sprintf("Invalid Request: nested deeper than %d levels", base::json::kMaxDepth));
    } else {
      m.error = ErrorResponse("", kParseError, "Parse error");
    }
    return m;
  }
  nlohmann::json& msg = parsed->value;
  if (!msg.is_object()) {
    m.error = ErrorResponse("", kInvalidRequest, "Invalid Request");
    return m;
  }

  const auto id_it = msg.find("id");
  const bool has_id = id_it != msg.end();
  const bool id_ok = has_id && (id_it->is_string() || id_it->is_number());
  const std::string id = id_ok ? dump(*id_it) : std::string();
  const auto method = msg.find("method");
  if (method == msg.end()) {
    if (msg.contains("result") || msg.contains("error")) {
      m.kind = Message::Kind::Response;
      return m;
    }
    m.error = ErrorResponse(id, kInvalidRequest, "Invalid Request");
    return m;
  }
  const auto version = msg.find("jsonrpc");
  const bool well_formed = method->is_string() && version != msg.end() && *version == "2.0";
  if (!has_id) {
    // Notifications are never answered, not even when malformed.
    m.kind = Message::Kind::Notification;
    if (method->is_string()) m.method = method->get<std::string>();
    return m;
  }
  if (!id_ok || !well_formed) {
    m.error = ErrorResponse(id, kInvalidRequest, "Invalid Request");
    return m;
  }
  // The number was read as null; no handler should see that in place of what was sent.
  if (parsed->number_overflow) {
    m.error = ErrorResponse(id, kInvalidParams, "Invalid params: number out of range");
    return m;
  }
  m.kind = Message::Kind::Request;
  m.id = id;
  m.method = method->get<std::string>();
  m.body = std::move(msg);
  return m;
}

std::string_view NegotiateVersion(std::string_view requested) {
  for (std::string_view v : kProtocolVersions)
    if (v == requested) return v;
  return kProtocolVersions.front();
}

Session::Session(std::string id, Credentials credentials)
    : key_(g_next_session_key.fetch_add(1)), id_(std::move(id)), credentials_(credentials) {}

std::shared_ptr<const nlohmann::json> Session::InitializeParams() const {
  std::lock_guard lock(mu_);
  return init_params_;
}

void Session::SetInitializeParams(nlohmann::json params) {
  auto p = std::make_shared<const nlohmann::json>(std::move(params));
  std::lock_guard lock(mu_);
  init_params_ = std::move(p);
}

bool Session::Initialize(nlohmann::json params) {
  auto p = std::make_shared<const nlohmann::json>(std::move(params));
  std::lock_guard lock(mu_);
  if (init_params_ != nullptr) return false;
  init_params_ = std::move(p);
  return true;
}

struct Server::Registered {
  Tool tool;
  jsonschema::Schema schema;
};

// The state of one Run: the session, the output lock, and the calls waiting for a worker.
struct Server::Connection {
  int out = -1;
  base::Context ctx;
  std::shared_ptr<Session> session = std::make_shared<Session>();

  std::mutex out_mu;
  base::Error write_err;  // guarded by out_mu
  std::atomic<bool> broken{false};

  std::mutex mu;
  std::condition_variable work_cv, space_cv;
  std::deque<std::function<void()>> queue;
  bool closing = false;

  // Writes one message and its newline in one piece, whatever else is being written.
  void write(std::string message) {
    message += '\n';
    std::lock_guard lock(out_mu);
    if (broken.load()) return;
    std::string_view rest = message;
    while (!rest.empty()) {
      const ssize_t n = ::write(out, rest.data(), rest.size());
      if (n > 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p{out, POLLOUT, 0};
        ::poll(&p, 1, kPollMillis);
        continue;
      }
      write_err = base::Errorf("mcp: write: %s", n < 0 ? std::strerror(errno) : "no progress");
      broken.store(true);
      return;
    }
  }

  void worker() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu);
        work_cv.wait(lock, [&] { return closing || !queue.empty(); });
        if (queue.empty()) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      space_cv.notify_one();
      job();
    }
  }
};

Server::Server(Implementation impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

base::Error Server::AddTool(Tool tool) {
  if (find(tool.name) != nullptr) return base::Errorf("mcp: tool %q registered twice", tool.name);
  const nlohmann::json doc = nlohmann::json::parse(tool.input_schema, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return base::Errorf("mcp: tool %q: input schema is not a JSON object", tool.name);
  base::Result<jsonschema::Schema> schema = jsonschema::Schema::Compile(doc);
  if (!schema) return base::Errorf("mcp: tool %q: input schema: %s", tool.name, schema.error());
  tools_.push_back(std::make_unique<Registered>(Registered{std::move(tool), std::move(*schema)}));
  return {};
}

const Server::Registered* Server::find(std::string_view name) const {
  for (const auto& t : tools_)
    if (t->tool.name == name) return t.get();
  return nullptr;
}

base::Error Server::ValidateArguments(std::string_view tool, const nlohmann::json& arguments) const {
  const Registered* r = find(tool);
  if (r == nullptr) return base::Errorf("unknown tool %q", tool);
  return r->schema.Validate(arguments);
}

base::Result<ToolResult> Server::CallTool(const base::Context& ctx, std::shared_ptr<Session> session,
                                          std::string_view name, nlohmann::json arguments) const {
  const Registered* tool = find(name);
  if (tool == nullptr) return base::Fail(base::Errorf("unknown tool %q", name));
  if (arguments.is_null()) arguments = nlohmann::json::object();
  ToolResult result;
  if (base::Error bad = ValidateArguments(name, arguments)) {
    result.content.push_back({"validating \"arguments\": " + bad.text()});
    result.is_error = true;
    return result;
  }
  CallOutcome out = tool->tool.handler(ctx, CallRequest{std::move(session), tool->tool.name, std::move(arguments)});
  if (out.err) {
    result.content.push_back({out.err.text()});
    result.is_error = true;
  } else if (out.result) {
    result = std::move(*out.result);
    if (out.structured) result.structured_content = std::move(out.structured);
  }
  return result;
}

Server::Answer Server::begin(Session& session, const Message& request) const {
  const std::string& id = request.id;
  const std::string& method = request.method;
  const nlohmann::json& msg = request.body;
  const auto params_it = msg.find("params");
  const bool params_object = params_it != msg.end() && params_it->is_object();
  const bool params_absent = params_it == msg.end() || params_it->is_null();
  auto reply = [](std::string response) { return Answer{std::move(response), std::nullopt}; };

  // Before initialize the session has no credentials: a call now must neither fix its
  // authentication as missing nor run with those of an initialize that follows it.
  if (method != "initialize" && method != "ping" && !session.Initialized())
    return reply(ErrorResponse(id, kInvalidRequest, "Invalid Request: session not initialized"));

  if (method == "initialize") {
    if (!params_object) return reply(ErrorResponse(id, kInvalidParams, "Invalid params"));
    const auto v = params_it->find("protocolVersion");
    const std::string_view version = NegotiateVersion(v != params_it->end() && v->is_string()
                                                          ? std::string_view(v->get_ref<const std::string&>())
                                                          : std::string_view());
    // The session's credentials come from its one initialize: calls read since then must not
    // run with those of a later one.
    if (!session.Initialize(*params_it))
      return reply(ErrorResponse(id, kInvalidRequest, "Invalid Request: session already initialized"));
    base::json::Writer w;
    w.BeginObject().Key("protocolVersion").String(version);
    w.Key("capabilities").BeginObject().Key("tools").BeginObject().Key("listChanged").Bool(false).EndObject().EndObject();
    w.Key("serverInfo").BeginObject().Key("name").String(impl_.name).Key("version").String(impl_.version).EndObject();
    w.EndObject();
    return reply(resultResponse(id, w.str()));
  }
  if (method == "ping") return reply(resultResponse(id, "{}"));
  if (method == "tools/list") {
    if (!params_object && !params_absent) return reply(ErrorResponse(id, kInvalidParams, "Invalid params"));
    base::json::Writer w;
    w.BeginObject().Key("tools").BeginArray();
    for (const auto& t : tools_) {
      w.BeginObject().Key("name").String(t->tool.name).Key("description").String(t->tool.description);
      w.Key("inputSchema").Raw(t->tool.input_schema).EndObject();
    }
    w.EndArray().EndObject();
    return reply(resultResponse(id, w.str()));
  }
  if (method == "tools/call") {
    if (!params_object) return reply(ErrorResponse(id, kInvalidParams, "Invalid params"));
    const auto name = params_it->find("name");
    if (name == params_it->end() || !name->is_string())
      return reply(ErrorResponse(id, kInvalidParams, "Invalid params: tool name missing"));
    const std::string& tool = name->get_ref<const std::string&>();
    if (find(tool) == nullptr) return reply(ErrorResponse(id, kInvalidParams, base::Sprintf("unknown tool %q", tool)));
    const auto args_it = params_it->find("arguments");
    return Answer{{}, ToolCall{id, tool, args_it != params_it->end() ? *args_it : nlohmann::json()}};
  }
  return reply(ErrorResponse(id, kMethodNotFound, "Method not found"));
}

Server::Answer Server::Begin(Session& session, const Message& request) const {
  try {
    return begin(session, request);
  } catch (const std::exception&) {
    return Answer{ErrorResponse(request.id, kInternalError, "Internal error"), std::nullopt};
  }
}

std::string Server::Finish(const base::Context& ctx, std::shared_ptr<Session> session, ToolCall call) const {
  try {
    base::Result<ToolResult> r = CallTool(ctx, std::move(session), call.tool, std::move(call.arguments));
    if (r) return resultResponse(call.id, toolResultJSON(*r));
  } catch (...) {
  }
  return ErrorResponse(call.id, kInternalError, "Internal error");
}

std::string Server::Respond(const base::Context& ctx, const std::shared_ptr<Session>& session,
                            const Message& request) const {
  Answer a = Begin(*session, request);
  if (!a.call) return std::move(a.response);
  return Finish(ctx, session, std::move(*a.call));
}

void Server::handleLine(Connection& c, std::string_view line) const {
  if (blank(line)) return;
  const Message m = DecodeMessage(line);
  if (m.kind == Message::Kind::Invalid) {
    if (!m.error.empty()) c.write(m.error);
    return;
  }
  // Responses have nothing to match (this server sends no requests); the session needs
  // nothing from notifications/initialized, and cancellations are not acted on.
  if (m.kind != Message::Kind::Request) return;
  // Judged here, on the reader thread, so requests are taken in the order they arrived
  // whatever the workers are doing.
  Answer a = Begin(*c.session, m);
  if (!a.call) return c.write(std::move(a.response));
  auto job = [this, &c, call = std::move(*a.call)]() mutable { c.write(Finish(c.ctx, c.session, std::move(call))); };
  std::unique_lock lock(c.mu);
  while (c.queue.size() >= kMaxQueued && !c.ctx.Done()) c.space_cv.wait_for(lock, std::chrono::milliseconds(kPollMillis));
  if (c.ctx.Done()) return;
  c.queue.push_back(std::move(job));
  lock.unlock();
  c.work_cv.notify_one();
}

base::Error Server::Run(const base::Context& ctx, int in, int out) const {
  std::function<void()> cancel;
  Connection c;
  c.out = out;
  c.ctx = ctx.WithCancel(&cancel);

  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) workers.emplace_back([&c] { c.worker(); });

  base::Error outcome;
  bool cancelled = false;
  std::string buf;
  std::size_t scanned = 0;  // bytes of buf known to hold no newline
  bool discarding = false;  // inside a line too long to serve: dropping it up to its newline
  char chunk[64 * 1024];
  for (;;) {
    if (ctx.Done()) {
      outcome = ctx.Err();
      cancelled = true;
      break;
    }
    if (c.broken.load()) break;
    pollfd p{in, POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollMillis);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      outcome = base::Errorf("mcp: poll: %s", std::strerror(errno));
      break;
    }
    if (ready == 0) continue;
    const ssize_t n = ::read(in, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      outcome = base::Errorf("mcp: read: %s", std::strerror(errno));
      break;
    }
    if (n == 0) {
      // A last message without its newline still counts.
      if (!discarding) handleLine(c, buf);
      break;
    }
    std::string_view data(chunk, static_cast<std::size_t>(n));
    if (discarding) {
      const std::size_t nl = data.find('\n');
      if (nl == std::string_view::npos) continue;
      discarding = false;
      data.remove_prefix(nl + 1);
    }
    buf.append(data);
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf.find('\n', std::max(start, scanned))) != std::string::npos; start = nl + 1)
      handleLine(c, std::string_view(buf).substr(start, nl - start));
    buf.erase(0, start);
    scanned = buf.size();
    if (buf.size() > base::json::kMaxMessageBytes) {
      // Answered now, without the id it may carry: the rest of the line is never held.
      c.write(ErrorResponse("", kInvalidRequest, kTooLarge));
      buf = std::string();
      scanned = 0;
      discarding = true;
    }
  }

  {
    std::lock_guard lock(c.mu);
    if (cancelled) {
      cancel();
      c.queue.clear();
    }
    c.closing = true;
  }
  c.work_cv.notify_all();
  for (std::thread& t : workers) t.join();
  if (!outcome && c.broken.load()) {
    std::lock_guard lock(c.out_mu);
    outcome = c.write_err;
  }
  return outcome;
}

}  // namespace mcp
