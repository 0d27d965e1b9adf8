// The protocol layer on scripted input streams: framing, the JSON-RPC error answers, the
// handshake, tool listing and calls, concurrency and the ways a run ends.
#include "base/json_parse.h"
#include "mcp/protocol.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <map>
#include <set>

#include "mcp/fields.h"
#include "mcp/testutil.h"

namespace mcp {
namespace {

using testing::Serve;

struct EchoIn {
  std::string text;
  int n = 0;
};
const std::array<Field<EchoIn>, 2> kEchoFields{{
    {"text", &EchoIn::text, true, "Text to echo"},
    {"n", &EchoIn::n, false, "A number"},
}};

// A barrier the "wide" tool's calls meet at, proving they run at the same time.
struct Meeting {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool Meet(int want) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= want; });
  }
};

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.AddTool(Tool{"echo", "Echoes its text.", InputSchema<EchoIn>(kEchoFields),
                                      [this](const base::Context&, const CallRequest& req) {
                                        ++echo_calls_;
                                        auto in = Decode<EchoIn>(kEchoFields, req.arguments);
                                        ToolResult r;
                                        r.content.push_back({in->text});
                                        return CallOutcome{r, nlohmann::json{{"n", in->n}}, {}};
                                      }}));
    ASSERT_FALSE(server_.AddTool(Tool{"fail", "Fails.", R"({"type":"object"})",
                                      [](const base::Context&, const CallRequest&) {
                                        return CallOutcome{.err = base::Error::New("marshal result: boom")};
                                      }}));
  }
  static std::string Call(int id, std::string_view name, std::string_view args) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
           std::string(name) + "\"" + (args.empty() ? "" : R"(,"arguments":)" + std::string(args)) + "}}\n";
  }

  static constexpr std::string_view kInit =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"t","version":"1"}}})"
      "\n";
  // Serves the script after an initialize request, whose answer is checked and left out.
  testing::Transcript ServeInitialized(const std::string& script, const base::Context& ctx = {},
                                       bool keep_open = false) {
    testing::Transcript t = Serve(server_, std::string(kInit) + script, ctx, keep_open);
    EXPECT_FALSE(t.lines.empty());
    if (!t.lines.empty()) {
      EXPECT_TRUE(t.lines.front().starts_with(R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion")")) << t.lines.front();
      t.lines.erase(t.lines.begin());
    }
    return t;
  }
  // The answers by their id's JSON text ("null" for those without one), in output order.
  static std::map<std::string, std::vector<nlohmann::json>> ByID(const testing::Transcript& t) {
    std::map<std::string, std::vector<nlohmann::json>> out;
    for (const std::string& l : t.lines) {
      auto msg = nlohmann::json::parse(l, nullptr, false);
      EXPECT_FALSE(msg.is_discarded()) << l.substr(0, 80);
      if (!msg.is_discarded()) out[msg["id"].dump()].push_back(msg);
    }
    return out;
  }

  Server server_{Implementation{"zul-vell", "9.9.9"}};
  std::atomic<int> echo_calls_{0};
};

TEST_F(ProtocolTest, ScriptedSession) {
  const std::string script =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      "\n"
      "this is not json\n"
      R"({"jsonrpc":"2.0","id":"two","method":"ping"})"
      "\r\n"
      R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})"
      "\n"
      R"({"jsonrpc":"2.0","method":"no/such/notification"})"
      "\n"
      R"({"jsonrpc":"2.0","id":99,"result":{}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"ping"})";  // the last line has no newline
  testing::Transcript t = Serve(server_, script);
  EXPECT_FALSE(t.err) << t.err.text();
  EXPECT_EQ(t.lines, (std::vector<std::string>{
                         R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"zul-vell","version":"9.9.9"}}})",
                         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})",
                         R"({"jsonrpc":"2.0","id":"two","result":{}})",
                         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}})",
                         R"({"jsonrpc":"2.0","id":4,"result":{}})",
                     }));
}

TEST_F(ProtocolTest, MalformedRequests) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {"[]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"42", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":7})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":3})", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"initialize"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Invalid params"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"arguments":{}}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Invalid params: tool name missing"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"vell_nope"}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"unknown tool \"vell_nope\""}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":"x"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Invalid params"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"},)",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
  };
  for (const Case& c : cases) {
    testing::Transcript t = ServeInitialized(c.line + "\n");
    EXPECT_EQ(t.lines, std::vector<std::string>{c.want}) << c.line;
  }
}

TEST_F(ProtocolTest, NegotiatesTheProtocolVersion) {
  struct Case {
    std::string asked, answered;
  } cases[] = {
      {R"("2025-11-25")", "2025-11-25"}, {R"("2025-06-18")", "2025-06-18"}, {R"("2025-03-26")", "2025-03-26"},
      {R"("2024-11-05")", "2024-11-05"}, {R"("2030-01-01")", "2025-11-25"}, {"7", "2025-11-25"},
  };
  for (const Case& c : cases) {
    testing::Transcript t =
        Serve(server_, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)" + c.asked + "}}\n");
    ASSERT_EQ(t.lines.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(t.lines[0])["result"]["protocolVersion"], c.answered) << c.asked;
  }
}

TEST_F(ProtocolTest, ListsToolsInOrderWithTheirSchemas) {
  testing::Transcript t = ServeInitialized(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})"
                                           "\n");
  ASSERT_EQ(t.lines.size(), 1u);
  EXPECT_EQ(t.lines[0],
            R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"
            R"({"name":"echo","description":"Echoes its text.","inputSchema":{"type":"object","properties":{"text":{"type":"string","description":"Text to echo"},"n":{"type":"integer","description":"A number"}},"required":["text"],"additionalProperties":false}},)"
            R"({"name":"fail","description":"Fails.","inputSchema":{"type":"object"}}]}})");
}

TEST_F(ProtocolTest, ArgumentsAreCheckedAgainstTheSchemaBeforeTheHandler) {
  const std::string script = Call(1, "echo", R"({"text":"hi","n":3})") + Call(2, "echo", R"({"text":"hi","who":"me"})") +
                             Call(3, "echo", R"({"text":5})") + Call(4, "echo", "") + Call(5, "echo", "[1]") +
                             Call(6, "fail", "");
  testing::Transcript t = ServeInitialized(script);
  ASSERT_EQ(t.lines.size(), 6u);
  std::map<int, nlohmann::json> results;
  for (const std::string& l : t.lines) {
    auto msg = nlohmann::json::parse(l);
    results[msg["id"].get<int>()] = msg["result"];
  }
  EXPECT_EQ(results[1], nlohmann::json::parse(R"({"content":[{"type":"text","text":"hi"}],"structuredContent":{"n":3}})"));
  EXPECT_EQ(results[2]["isError"], true);
  EXPECT_EQ(results[2]["content"][0]["text"],
            "validating \"arguments\": Object contains a property that could not be validated using 'properties' or "
            "'additionalProperties' constraints: 'who'.");
  EXPECT_EQ(results[3]["content"][0]["text"], "validating \"arguments\": /text: Value type not permitted by 'type' constraint.");
  EXPECT_EQ(results[4]["content"][0]["text"], "validating \"arguments\": Missing required property 'text'.");
  EXPECT_TRUE(results[5]["content"][0]["text"].get<std::string>().starts_with("validating \"arguments\": "));
  EXPECT_EQ(results[6], nlohmann::json::parse(R"({"content":[{"type":"text","text":"marshal result: boom"}],"isError":true})"));
  EXPECT_EQ(echo_calls_, 1);
}

TEST_F(ProtocolTest, HostileMessagesGetClearAnswersAndTheSessionGoesOn) {
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  const std::string script =
      Call(1, "echo", R"({"text":"a\ud800b\udc00"})") +                           // lone surrogates
      Call(2, "echo", "{\"text\":\"c\xff\"}") +                                    // invalid UTF-8
      R"({"jsonrpc":"2.0","id":3,"method":"ping"})" + '\0' + "junk\n" +  // a NUL inside the line
      R"({"jsonrpc":"2.0","id":4,"method":"ping"})" "\n" +
      Call(5, "echo", R"({"text":"x","n":1e400})") +                                   // a number beyond any type
      Call(6, "echo", R"({"text":"x","n":1.0})") +                                     // an integer written as 1.0
      Call(7, "echo", R"({"text":"x","n":1.5})") +                                     // not an integer
      Call(8, "echo", R"({"text":"x","n":)" + deep + "}") +                            // nested too deep
      R"({"jsonrpc":"2.0","method":"notifications/x","params":)" + deep + "}\n" +   // not answered
      deep + "\n" + R"({"jsonrpc":"2.0","id":9,"method":"ping"})" "\n";
  auto answers = ByID(ServeInitialized(script));
  auto only = [&](std::string_view id) {
    const auto& v = answers[std::string(id)];
    EXPECT_EQ(v.size(), 1u) << id;
    return v.empty() ? nlohmann::json() : v.front();
  };
  EXPECT_EQ(only("1")["result"]["content"][0]["text"], "a\ufffdb\ufffd");
  EXPECT_EQ(only("2")["result"]["content"][0]["text"], "c\ufffd");
  EXPECT_EQ(only("4")["result"], nlohmann::json::object());
  EXPECT_EQ(only("5")["error"], nlohmann::json::parse(R"({"code":-32602,"message":"Invalid params: number out of range"})"));
  EXPECT_EQ(only("6")["result"]["structuredContent"], nlohmann::json::parse(R"({"n":1})"));
  EXPECT_EQ(only("7")["result"]["content"][0]["text"],
            "validating \"arguments\": /n: Value type not permitted by 'type' constraint.");
  EXPECT_EQ(only("8")["error"],
            nlohmann::json::parse(R"({"code":-32600,"message":"Invalid Request: nested deeper than 128 levels"})"));
  EXPECT_EQ(only("9")["result"], nlohmann::json::object());
  const auto& unnamed = answers["null"];
  ASSERT_EQ(unnamed.size(), 2u);
  EXPECT_EQ(unnamed[0]["error"], nlohmann::json::parse(R"({"code":-32700,"message":"Parse error"})"));
  EXPECT_EQ(unnamed[1]["error"]["message"], "Invalid Request: nested deeper than 128 levels");
  EXPECT_FALSE(answers.contains("3"));
  EXPECT_EQ(answers.size(), 9u);
  EXPECT_EQ(echo_calls_, 3);
}

TEST_F(ProtocolTest, AnOversizedLineIsRefusedAndSkipped) {
  // A ping padded to exactly n bytes.
  auto ping = [](int id, std::size_t n) {
    std::string l = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping","params":{"p":")";
    l += std::string(n - l.size() - 3, 'x') + "\"}}";
    return l;
  };
  constexpr std::size_t kMax = base::json::kMaxMessageBytes;
  const std::string script = ping(1, kMax) + "\n" + ping(2, kMax + 1) + "\n" + ping(3, 3 * kMax) + "\n" +
                             R"({"jsonrpc":"2.0","id":4,"method":"ping"})" "\n" + ping(5, 2 * kMax);
  testing::Transcript t = Serve(server_, script);
  EXPECT_FALSE(t.err) << t.err.text();
  const std::string too_large =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: message larger than 8388608 bytes"}})";
  EXPECT_EQ(t.lines, (std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{}})", too_large, too_large,
                                               R"({"jsonrpc":"2.0","id":4,"result":{}})", too_large}));
}

TEST_F(ProtocolTest, RequestsBeforeInitializeAreRefused) {
  std::vector<std::string> seen;  // the client name each call saw, in call order
  std::mutex mu;
  ASSERT_FALSE(server_.AddTool(Tool{"who", "Names the client.", R"({"type":"object"})",
                                    [&](const base::Context&, const CallRequest& req) {
                                      auto params = req.session->InitializeParams();
                                      std::lock_guard lock(mu);
                                      seen.push_back(params ? params->value("/clientInfo/name"_json_pointer, "?") : "none");
                                      return CallOutcome{ToolResult{{{"ok"}}}, {}, {}};
                                    }}));
  auto init = [](int id, std::string_view params) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"initialize")" +
           (params.empty() ? "" : R"(,"params":)" + std::string(params)) + "}\n";
  };
  const std::string script =
      Call(1, "who", "{}") + R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n" +
      R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})" "\n" + R"({"jsonrpc":"2.0","id":4,"method":"ping"})" "\n" +
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n" +
      init(5, "") +  // a failed initialize leaves the session as it was
      Call(6, "who", "{}") + init(7, R"({"clientInfo":{"name":"late"}})") + Call(8, "who", "{}") +
      init(9, R"({"clientInfo":{"name":"later"}})") + Call(10, "who", "{}");
  auto answers = ByID(Serve(server_, script));
  const nlohmann::json refused =
      nlohmann::json::parse(R"({"code":-32600,"message":"Invalid Request: session not initialized"})");
  for (std::string id : {"1", "2", "3", "6"}) {
    ASSERT_EQ(answers[id].size(), 1u) << id;
    EXPECT_EQ(answers[id][0]["error"], refused) << id;
  }
  EXPECT_EQ(answers["4"].at(0)["result"], nlohmann::json::object());
  EXPECT_EQ(answers["5"].at(0)["error"]["code"], kInvalidParams);
  EXPECT_TRUE(answers["7"].at(0)["result"].contains("protocolVersion"));
  EXPECT_EQ(answers["8"].at(0)["result"]["content"][0]["text"], "ok");
  // A second initialize is refused: the session keeps the credentials it started with.
  EXPECT_EQ(answers["9"].at(0)["error"],
            nlohmann::json::parse(R"({"code":-32600,"message":"Invalid Request: session already initialized"})"));
  EXPECT_EQ(answers["10"].at(0)["result"]["content"][0]["text"], "ok");
  EXPECT_EQ(answers.size(), 10u);
  EXPECT_EQ(seen, (std::vector<std::string>{"late", "late"}));  // only calls after initialize ran
}

TEST_F(ProtocolTest, ConcurrentCallsAnswerInWholeLines) {
  constexpr int kCalls = 12;
  Meeting meeting;
  const std::string big(200 * 1024, 'x');  // each answer is larger than a pipe's buffer
  ASSERT_FALSE(server_.AddTool(Tool{"wide", "Meets the others.", R"({"type":"object"})",
                                    [&](const base::Context&, const CallRequest&) {
                                      ToolResult r;
                                      r.content.push_back({meeting.Meet(4) ? big : "alone"});
                                      return CallOutcome{r, {}, {}};
                                    }}));
  std::string script;
  for (int i = 1; i <= kCalls; ++i) script += Call(i, "wide", "{}");
  // The input ends right after the calls: the run still answers every one of them.
  testing::Transcript t = ServeInitialized(script);
  EXPECT_FALSE(t.err);
  std::set<int> ids;
  for (const std::string& l : t.lines) {
    auto msg = nlohmann::json::parse(l, nullptr, false);
    ASSERT_FALSE(msg.is_discarded()) << l.substr(0, 80);
    EXPECT_EQ(msg["result"]["content"][0]["text"], big);
    ids.insert(msg["id"].get<int>());
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
}

TEST_F(ProtocolTest, CancellationEndsTheRunAfterTheCallsUnderWay) {
  std::function<void()> cancel;
  const base::Context ctx = base::Context().WithCancel(&cancel);
  std::atomic<bool> finished{false};
  ASSERT_FALSE(server_.AddTool(Tool{"stop", "Cancels the run.", R"({"type":"object"})",
                                    [&](const base::Context& c, const CallRequest&) {
                                      cancel();
                                      EXPECT_TRUE(c.Done());  // the call sees the cancellation
                                      finished = true;
                                      return CallOutcome{ToolResult{{{"stopped"}}}, {}, {}};
                                    }}));
  testing::Transcript t = ServeInitialized(Call(1, "stop", "{}"), ctx, /*keep_open=*/true);
  EXPECT_TRUE(Is(t.err, base::ErrCanceled)) << t.err.text();
  EXPECT_TRUE(finished);
}

TEST_F(ProtocolTest, AClosedOutputEndsTheRun) {
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  ::close(out[0]);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                           "\n";
  ASSERT_EQ(::write(in[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  const base::Error err = server_.Run({}, in[0], out[1]);  // input stays open: only the write can end it
  EXPECT_EQ(err.text(), "mcp: write: Broken pipe");
  for (int fd : {in[0], in[1], out[1]}) ::close(fd);
}

}  // namespace
}  // namespace mcp
