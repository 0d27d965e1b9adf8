#include "a2a/jsonrpc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/json_parse.h"

namespace a2a {
namespace {

using Json = nlohmann::json;

const base::ContextKey<std::string> kCaller{"caller"};

Json parse(std::string_view text) {
  auto p = base::json::Parse(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p ? p->value : Json();
}

// An executor whose behaviour each test scripts; it records what it was called with.
struct FakeExecutor : Executor {
  using Step = std::function<base::Error(const RequestContext&, EventQueue&)>;
  Step execute = [](const RequestContext&, EventQueue&) { return base::Error{}; };
  Step cancel = [](const RequestContext&, EventQueue& q) { return q.WriteStatus(TaskState::Canceled, std::nullopt, true); };
  std::vector<RequestContext> seen;
  std::vector<std::string> callers;
  std::atomic<int> calls{0};

  base::Error Execute(const base::Context& ctx, const RequestContext& rc, EventQueue& q) override {
    ++calls;
    seen.push_back(rc);
    callers.push_back(*ctx.Value(kCaller));
    return execute(rc, q);
  }
  base::Error Cancel(const base::Context& ctx, const RequestContext& rc, EventQueue& q) override {
    ++calls;
    seen.push_back(rc);
    callers.push_back(*ctx.Value(kCaller));
    return cancel(rc, q);
  }
};

// Writes working, an artifact holding the message's text, then completed.
base::Error complete(const RequestContext& rc, EventQueue& q) {
  if (base::Error err = q.WriteStatus(TaskState::Working, std::nullopt, false)) return err;
  if (base::Error err = q.WriteArtifact({TextPart("result of " + rc.message.parts[0].text)})) return err;
  return q.WriteStatus(TaskState::Completed, std::nullopt, true);
}

class JSONRPCTest : public ::testing::Test {
 protected:
  JSONRPCTest() {
    JSONRPCOptions opts;
    opts.owner = [](const base::Context& ctx) { return *ctx.Value(kCaller); };
    opts.tasks.now = [this] { return now_; };
    handler_ = NewJSONRPCHandler(exec_, std::move(opts));
  }

  http::Response Do(std::string body, std::string caller = "alice", std::string content_type = "application/json",
                    std::string method = "POST", std::string path = "/") {
    http::Request req;
    req.method = std::move(method);
    req.target = req.path = req.raw_path = std::move(path);
    if (!content_type.empty()) req.headers.Set("Content-Type", std::move(content_type));
    req.body = std::move(body);
    req.ctx = base::Context().WithValue(kCaller, std::move(caller));
    http::Response res;
    handler_(req, res);
    return res;
  }

  // A JSON-RPC call that must be answered 200; the whole response object.
  Json Call(std::string_view method, std::string_view params, std::string caller = "alice") {
    http::Response res = Do(base::Sprintf(R"({"jsonrpc":"2.0","id":1,"method":"%s","params":%s})", method, params),
                            std::move(caller));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
    return parse(res.body);
  }

  // The result of a call that must succeed, decoded as a task.
  Task CallTask(std::string_view method, std::string_view params, std::string caller = "alice") {
    Json r = Call(method, params, std::move(caller));
    EXPECT_TRUE(r.contains("result")) << r.dump();
    if (!r.contains("result")) return {};
    EXPECT_EQ(r["result"]["kind"], "task");
    auto t = DecodeTask(r["result"], "result");
    EXPECT_TRUE(t) << t.error().text();
    return t ? *t : Task{};
  }

  // The error of a call that must fail: {code, message}.
  std::pair<int, std::string> CallError(std::string_view method, std::string_view params, std::string caller = "alice") {
    Json r = Call(method, params, std::move(caller));
    EXPECT_TRUE(r.contains("error")) << r.dump();
    if (!r.contains("error")) return {0, ""};
    EXPECT_EQ(r["id"], 1);
    return {r["error"]["code"].get<int>(), r["error"]["message"].get<std::string>()};
  }

  static std::string Send(std::string_view text, std::string_view extra_message = "", std::string_view extra = "") {
    base::json::Writer w;
    w.String(text);
    return base::Sprintf(
        R"({"message":{"kind":"message","role":"user","messageId":"m-1","parts":[{"kind":"text","text":%s}]%s}%s})",
        w.str(), extra_message, extra);
  }

  base::Instant now_ = base::Instant::FromUnix(1700000000);
  std::shared_ptr<FakeExecutor> exec_ = std::make_shared<FakeExecutor>();
  http::Handler handler_;
};

TEST_F(JSONRPCTest, SendCompletesWithArtifactAndHistory) {
  exec_->execute = complete;
  Json r = Call("message/send", Send(R"({"action":"query"})"));
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["jsonrpc"], "2.0");
  EXPECT_EQ(r["id"], 1);
  const Json& result = r["result"];
  EXPECT_EQ(result["kind"], "task");
  EXPECT_EQ(result["status"], parse(R"({"state":"completed","timestamp":"2023-11-14T22:13:20Z"})"));
  auto t = DecodeTask(result, "result");
  ASSERT_TRUE(t) << t.error().text();

  EXPECT_EQ(t->id.size(), 36u);
  EXPECT_EQ(t->context_id.size(), 36u);
  EXPECT_NE(t->id, t->context_id);
  ASSERT_EQ(t->artifacts.size(), 1u);
  EXPECT_EQ(t->artifacts[0].parts[0].text, R"(result of {"action":"query"})");
  EXPECT_FALSE(t->artifacts[0].artifact_id.empty());
  ASSERT_EQ(t->history.size(), 1u);
  EXPECT_EQ(t->history[0].message_id, "m-1");
  EXPECT_EQ(t->history[0].role, Role::User);
  EXPECT_EQ(t->history[0].task_id, t->id);
  EXPECT_EQ(t->history[0].context_id, t->context_id);

  // The executor ran once, with the request's context and the task's identity.
  ASSERT_EQ(exec_->seen.size(), 1u);
  EXPECT_EQ(exec_->callers[0], "alice");
  EXPECT_EQ(exec_->seen[0].task_id, t->id);
  EXPECT_EQ(exec_->seen[0].context_id, t->context_id);
  EXPECT_EQ(exec_->seen[0].message.task_id, t->id);
  EXPECT_FALSE(exec_->seen[0].task);

  // The task stays readable by its owner.
  Task again = CallTask("tasks/get", base::Sprintf(R"({"id":"%s"})", t->id));
  EXPECT_EQ(MarshalTask(again), MarshalTask(*t));
}

TEST_F(JSONRPCTest, SendKeepsTheCallersContextID) {
  Task t = CallTask("message/send", Send("x", R"(,"contextId":"conversation-7")"));
  EXPECT_EQ(t.context_id, "conversation-7");
  EXPECT_EQ(t.status.state, TaskState::Submitted) << "an executor that writes nothing leaves the task as created";
}

TEST_F(JSONRPCTest, FailedTaskCarriesTheAgentMessage) {
  exec_->execute = [](const RequestContext&, EventQueue& q) {
    if (base::Error err = q.WriteStatus(TaskState::Working, std::nullopt, false)) return err;
    return q.WriteStatus(TaskState::Failed, AgentTextMessage("Error: unknown action \"delete\""), true);
  };
  Task t = CallTask("message/send", Send(R"({"action":"delete"})"));
  EXPECT_EQ(t.status.state, TaskState::Failed);
  ASSERT_TRUE(t.status.message);
  EXPECT_EQ(t.status.message->role, Role::Agent);
  EXPECT_EQ(t.status.message->parts[0].text, "Error: unknown action \"delete\"");
  EXPECT_EQ(t.status.message->task_id, t.id);
  EXPECT_TRUE(t.artifacts.empty());
  ASSERT_EQ(t.history.size(), 2u);
  EXPECT_EQ(t.history[1].message_id, t.status.message->message_id);
}

TEST_F(JSONRPCTest, ExecuteErrorIsAnInternalErrorAndFailsTheTask) {
  exec_->execute = [](const RequestContext&, EventQueue& q) {
    if (base::Error err = q.WriteStatus(TaskState::Working, std::nullopt, false)) return err;
    return base::Errorf("write artifact: %w", base::Error::New("disk full"));
  };
  EXPECT_EQ(CallError("message/send", Send("x")), std::make_pair(kInternalError, std::string("write artifact: disk full")));
  // The task does not stay in progress.
  Task t = CallTask("tasks/get", base::Sprintf(R"({"id":"%s"})", exec_->seen[0].task_id));
  EXPECT_EQ(t.status.state, TaskState::Failed);
  EXPECT_EQ(t.status.message->parts[0].text, "Agent execution error: write artifact: disk full");
}

TEST_F(JSONRPCTest, HistoryLengthKeepsTheMostRecentMessages) {
  exec_->execute = [](const RequestContext&, EventQueue& q) {
    for (const char* text : {"one", "two"})
      if (base::Error err = q.WriteStatus(TaskState::Working, AgentTextMessage(text), false)) return err;
    return q.WriteStatus(TaskState::Completed, AgentTextMessage("three"), true);
  };
  Task sent = CallTask("message/send", Send("zero", "", R"(,"configuration":{"historyLength":1})"));
  ASSERT_EQ(sent.history.size(), 1u);
  EXPECT_EQ(sent.history[0].parts[0].text, "three");

  struct Case {
    const char* length;  // "" for none
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"", {"zero", "one", "two", "three"}},
      {"0", {"zero", "one", "two", "three"}},
      {"2", {"two", "three"}},
      {"10", {"zero", "one", "two", "three"}},
  };
  for (const Case& c : cases) {
    std::string params = *c.length ? base::Sprintf(R"({"id":"%s","historyLength":%s})", sent.id, c.length)
                                   : base::Sprintf(R"({"id":"%s"})", sent.id);
    Task t = CallTask("tasks/get", params);
    std::vector<std::string> texts;
    for (const Message& m : t.history) texts.push_back(m.parts[0].text);
    EXPECT_EQ(texts, c.texts) << params;
  }
  EXPECT_EQ(CallError("tasks/get", base::Sprintf(R"({"id":"%s","historyLength":-1})", sent.id)).first, kInvalidParams);
  EXPECT_EQ(CallError("tasks/get", base::Sprintf(R"({"id":"%s","historyLength":"2"})", sent.id)).first, kInvalidParams);
}

TEST_F(JSONRPCTest, AnotherOwnersTaskDoesNotExist) {
  exec_->execute = complete;
  Task t = CallTask("message/send", Send("x"));
  const std::string id_params = base::Sprintf(R"({"id":"%s"})", t.id);
  const auto not_found = std::make_pair(kTaskNotFound, "Task not found: " + t.id);
  EXPECT_EQ(CallError("tasks/get", id_params, "bob"), not_found);
  EXPECT_EQ(CallError("tasks/cancel", id_params, "bob"), not_found);
  EXPECT_EQ(CallError("message/send", Send("y", base::Sprintf(R"(,"taskId":"%s")", t.id)), "bob"), not_found);
  EXPECT_EQ(CallError("tasks/get", R"({"id":"no-such-task"})"), std::make_pair(kTaskNotFound, std::string("Task not found: no-such-task")));
  EXPECT_EQ(exec_->calls, 1);
}

TEST_F(JSONRPCTest, CancelOfAFinishedTaskIsRefused) {
  exec_->execute = complete;
  Task t = CallTask("message/send", Send("x"));
  EXPECT_EQ(CallError("tasks/cancel", base::Sprintf(R"({"id":"%s"})", t.id)),
            std::make_pair(kTaskNotCancelable, "Task not cancelable: " + t.id));
  EXPECT_EQ(exec_->calls, 1) << "the executor is not asked";
}

TEST_F(JSONRPCTest, CancelOfAWorkingTask) {
  exec_->execute = [](const RequestContext&, EventQueue& q) {
    return q.WriteStatus(TaskState::Working, std::nullopt, false);
  };
  Task t = CallTask("message/send", Send("x"));
  EXPECT_EQ(t.status.state, TaskState::Working);

  now_ = now_.Add(std::chrono::seconds(5));
  Task canceled = CallTask("tasks/cancel", base::Sprintf(R"({"id":"%s"})", t.id), "alice");
  EXPECT_EQ(canceled.status.state, TaskState::Canceled);
  EXPECT_EQ(canceled.status.timestamp, now_);
  ASSERT_EQ(exec_->seen.size(), 2u);
  EXPECT_EQ(exec_->seen[1].task_id, t.id);
  ASSERT_TRUE(exec_->seen[1].task);
  EXPECT_EQ(exec_->seen[1].task->status.state, TaskState::Working);
  EXPECT_EQ(exec_->callers[1], "alice");
}

TEST_F(JSONRPCTest, CancelThatDoesNotCancel) {
  exec_->execute = [](const RequestContext&, EventQueue& q) {
    return q.WriteStatus(TaskState::Working, std::nullopt, false);
  };
  Task t = CallTask("message/send", Send("x"));
  exec_->cancel = [](const RequestContext&, EventQueue&) { return base::Error{}; };
  EXPECT_EQ(CallError("tasks/cancel", base::Sprintf(R"({"id":"%s"})", t.id)).first, kTaskNotCancelable);
  exec_->cancel = [](const RequestContext&, EventQueue&) { return base::Error::New("write failed"); };
  EXPECT_EQ(CallError("tasks/cancel", base::Sprintf(R"({"id":"%s"})", t.id)),
            std::make_pair(kInternalError, std::string("write failed")));
}

TEST_F(JSONRPCTest, MessageContinuesAnOpenTaskOnly) {
  exec_->execute = [](const RequestContext& rc, EventQueue& q) {
    const bool first = !rc.task;
    return q.WriteStatus(first ? TaskState::InputRequired : TaskState::Completed, std::nullopt, true);
  };
  Task t = CallTask("message/send", Send("first"));
  EXPECT_EQ(t.status.state, TaskState::InputRequired);

  const std::string more = base::Sprintf(R"(,"messageId":"m-2","taskId":"%s")", t.id);
  Task done = CallTask("message/send",
                       base::Sprintf(R"({"message":{"kind":"message","role":"user","parts":[{"kind":"text","text":"second"}]%s}})", more));
  EXPECT_EQ(done.id, t.id);
  EXPECT_EQ(done.context_id, t.context_id);
  EXPECT_EQ(done.status.state, TaskState::Completed);
  ASSERT_EQ(done.history.size(), 2u);
  EXPECT_EQ(done.history[1].parts[0].text, "second");
  ASSERT_TRUE(exec_->seen[1].task);
  EXPECT_EQ(exec_->seen[1].task->history.size(), 2u);
  EXPECT_EQ(exec_->seen[1].message.context_id, t.context_id);

  EXPECT_EQ(CallError("message/send", Send("third", base::Sprintf(R"(,"taskId":"%s")", t.id))),
            std::make_pair(kInvalidRequest,
                           base::Sprintf("Task %s is in a terminal state (completed) and cannot be modified.", t.id)));
  EXPECT_EQ(CallError("message/send", Send("x", R"(,"taskId":"nope")")).first, kTaskNotFound);
  EXPECT_EQ(exec_->calls, 2);
}

TEST_F(JSONRPCTest, MethodsNotOffered) {
  struct Case {
    const char* method;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"message/stream", kUnsupportedOperation, "Unsupported operation: Method message/stream requires streaming capability."},
      {"tasks/resubscribe", kUnsupportedOperation, "Unsupported operation: Method tasks/resubscribe requires streaming capability."},
      {"tasks/pushNotificationConfig/set", kPushNotificationNotSupported, "Push Notification is not supported"},
      {"tasks/pushNotificationConfig/get", kPushNotificationNotSupported, "Push Notification is not supported"},
      {"tasks/pushNotificationConfig/list", kPushNotificationNotSupported, "Push Notification is not supported"},
      {"tasks/pushNotificationConfig/delete", kPushNotificationNotSupported, "Push Notification is not supported"},
      {"agent/getAuthenticatedExtendedCard", kAuthenticatedExtendedCardNotConfigured, "Extended card not configured."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CallError(c.method, Send("x")), std::make_pair(c.code, std::string(c.message))) << c.method;
  EXPECT_EQ(exec_->calls, 0);
}

TEST_F(JSONRPCTest, MalformedRequests) {
  struct Case {
    std::string body;
    int code;
    const char* id;  // the answer's id as JSON text
  };
  const std::string ok_msg = Send("x");
  const Case cases[] = {
      // Not JSON, or not a request.
      {R"({"jsonrpc":"2.0","id":1,)", kParseError, "null"},
      {"", kParseError, "null"},
      {std::string(200, '[') + std::string(200, ']'), kParseError, "null"},
      {"[]", kInvalidRequest, "null"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"tasks/get","params":{"id":"x"}}])", kInvalidRequest, "null"},
      {"42", kInvalidRequest, "null"},
      {R"({"jsonrpc":"1.0","id":5,"method":"tasks/get","params":{"id":"x"}})", kInvalidRequest, "5"},
      {R"({"id":"a","method":"tasks/get","params":{"id":"x"}})", kInvalidRequest, R"("a")"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"tasks/get","params":{"id":"x"}})", kInvalidRequest, "null"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"tasks/get","params":{"id":"x"}})", kInvalidRequest, "null"},
      {R"({"jsonrpc":"2.0","id":7})", kInvalidRequest, "7"},
      {R"({"jsonrpc":"2.0","id":7,"method":3})", kInvalidRequest, "7"},
      // Unknown methods.
      {R"({"jsonrpc":"2.0","id":7,"method":"tasks/list","params":{}})", kMethodNotFound, "7"},
      {R"({"jsonrpc":"2.0","id":"s","method":"message/send/"})", kMethodNotFound, R"("s")"},
      // Bad parameters.
      {R"({"jsonrpc":"2.0","id":8,"method":"message/send"})", kInvalidParams, "8"},
      {R"({"jsonrpc":"2.0","id":8,"method":"message/send","params":[]})", kInvalidParams, "8"},
      {R"({"jsonrpc":"2.0","id":8,"method":"message/send","params":{}})", kInvalidParams, "8"},
      {R"({"jsonrpc":"2.0","id":8,"method":"message/send","params":{"message":{"kind":"message","role":"agent","messageId":"m","parts":[{"kind":"text","text":"x"}]}}})",
       kInvalidParams, "8"},
      {R"({"jsonrpc":"2.0","id":8,"method":"message/send","params":{"message":{"kind":"message","role":"user","messageId":"m","parts":[]}}})",
       kInvalidParams, "8"},
      {R"({"jsonrpc":"2.0","id":8,"method":"message/send","params":{"message":{"kind":"message","role":"user","parts":[{"kind":"text","text":"x"}]}}})",
       kInvalidParams, "8"},
      {R"({"jsonrpc":"2.0","id":8,"method":"message/send","params":{"message":{"role":"user","messageId":"m","parts":[{"kind":"text","text":"x"}]}}})",
       kInvalidParams, "8"},
      {R"({"jsonrpc":"2.0","id":8,"method":"message/send","params":)" + Send("x", "", R"(,"configuration":[])") + "}",
       kInvalidParams, "8"},
      {R"({"jsonrpc":"2.0","id":8,"method":"message/send","params":)" + Send("x", "", R"(,"metadata":"m")") + "}",
       kInvalidParams, "8"},
      {R"({"jsonrpc":"2.0","id":8,"method":"message/send","params":)" + Send("x", "", R"(,"size":1e400)") + "}",
       kInvalidParams, "8"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tasks/get","params":{"id":7}})", kInvalidParams, "9"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tasks/cancel","params":{}})", kInvalidParams, "9"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tasks/get","params":{"id":"x","historyLength":1e400}})", kInvalidParams, "9"},
  };
  for (const Case& c : cases) {
    http::Response res = Do(c.body);
    EXPECT_EQ(res.status, 200) << c.body;
    Json r = parse(res.body);
    EXPECT_EQ(r["jsonrpc"], "2.0") << c.body;
    EXPECT_EQ(r["error"]["code"], c.code) << c.body << " -> " << res.body;
    EXPECT_TRUE(r["error"]["message"].is_string()) << c.body;
    EXPECT_EQ(r["id"], parse(c.id)) << c.body;
  }
  EXPECT_EQ(exec_->calls, 0);

  Json r = parse(Do(R"({"jsonrpc":"2.0","id":8,"method":"message/send","params":{"message":{"kind":"message","role":"user","parts":[{"kind":"text","text":"x"}]}}})").body);
  EXPECT_EQ(r["error"]["message"], "message.messageId is required");
  r = parse(Do(R"({"jsonrpc":"2.0","id":7,"method":"tasks/list","params":{}})").body);
  EXPECT_EQ(r["error"]["message"], "Method not found: tasks/list");
  r = parse(Do("{").body);
  EXPECT_EQ(r["error"]["message"], "Invalid JSON payload.");
}

TEST_F(JSONRPCTest, NotificationIsRunAndAnsweredWithNullID) {
  exec_->execute = complete;
  http::Response res = Do(R"({"jsonrpc":"2.0","method":"message/send","params":)" + Send("x") + "}");
  EXPECT_EQ(res.status, 200);
  Json r = parse(res.body);
  EXPECT_TRUE(r.contains("id"));
  EXPECT_TRUE(r["id"].is_null());
  EXPECT_EQ(r["result"]["status"]["state"], "completed");
  EXPECT_EQ(exec_->calls, 1);
}

TEST_F(JSONRPCTest, HTTPLevelRefusals) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tasks/get","params":{"id":"x"}})";
  for (const char* type : {"text/plain", "application/jsonx", "application/x-www-form-urlencoded", ""}) {
    http::Response res = Do(body, "alice", type);
    EXPECT_EQ(res.status, 415) << type;
    EXPECT_EQ(res.body, R"({"error":"unsupported media type"})");
  }
  for (const char* type : {"application/json; charset=utf-8", "Application/JSON", " application/json ;charset=UTF-8"})
    EXPECT_EQ(parse(Do(body, "alice", type).body)["error"]["code"], kTaskNotFound) << type;

  http::Response get = Do(body, "alice", "application/json", "GET");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.headers.Get("Allow"), "POST");
  EXPECT_EQ(get.body, R"({"error":"method not allowed"})");

  http::Response other = Do(body, "alice", "application/json", "POST", "/tasks");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, R"({"error":"not found"})");
}

}  // namespace
}  // namespace a2a
