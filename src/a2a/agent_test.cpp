// The agent's executor: commands decoded from message text, checked and audited on channel
// "a2a", run as JSON command operations, and told back through the task.
#include "a2a/agent.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "authz/testutil.h"
#include "reqid/reqid.h"
#include "store/store.h"
#include "store/testutil.h"

namespace a2a {
namespace {

struct RecordingQueue : EventQueue {
  struct Event {
    TaskState state;
    std::string text;  // the status message's or the artifact's text
    bool final = false;
    bool artifact = false;
  };
  std::vector<Event> events;
  base::Error WriteStatus(TaskState state, std::optional<Message> m, bool final) override {
    events.push_back({state, m ? extractText(*m) : "", final, false});
    return {};
  }
  base::Error WriteArtifact(std::vector<Part> parts) override {
    Message m;
    m.parts = std::move(parts);
    events.push_back({TaskState::Working, extractText(m), false, true});
    return {};
  }
};

Message userMessage(std::vector<std::string> texts) {
  Message m;
  for (auto& t : texts) m.parts.push_back(TextPart(std::move(t)));
  return m;
}

class AgentTest : public ::testing::Test {
 protected:
  base::Context As(std::vector<std::string> scopes) {
    auto p = std::make_shared<authz::Principal>();
    p->subject = "agent-7";
    p->kind = "agent";
    p->scopes = std::move(scopes);
    return authz::WithPrincipal(reqid::WithID({}, "req-1"), p);
  }
  // The events of one Execute call.
  std::vector<RecordingQueue::Event> Run(const base::Context& ctx, std::vector<std::string> texts) {
    RequestContext rc;
    rc.message = userMessage(std::move(texts));
    RecordingQueue q;
    EXPECT_TRUE(exec_.Execute(ctx, rc, q).ok());
    return q.events;
  }
  // The failure text of a command that fails.
  std::string Failure(const base::Context& ctx, std::string text) {
    auto events = Run(ctx, {std::move(text)});
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(events.back().state, TaskState::Failed);
    EXPECT_TRUE(events.back().final);
    return events.back().text;
  }

  store::testing::TempDir dir_;
  authz::testing::LogCapture logs_;
  std::shared_ptr<store::Store> store_ = std::shared_ptr<store::Store>(std::move(*store::Store::Open(dir_.File("a.db"))));
  vellExecutor exec_{store_};
};

TEST_F(AgentTest, CommandCompletesWithItsResultAsArtifact) {
  const base::Context ctx = As({"vell:*"});
  // Split over two parts between two tokens: the parts are joined by a line feed.
  auto events = Run(ctx, {R"({"action":"append","subject":"tom","predicate":"type",)",
                          R"("object":"human","layer":"schema"})"});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].state, TaskState::Working);
  EXPECT_FALSE(events[0].final);
  EXPECT_TRUE(events[1].artifact);
  const auto quad = nlohmann::json::parse(events[1].text);
  EXPECT_EQ(quad["ctx"]["provenance"]["channel"], "a2a");
  EXPECT_EQ(quad["ctx"]["provenance"]["actor"], "tessel:agent:agent-7");
  EXPECT_EQ(events[2].state, TaskState::Completed);
  EXPECT_TRUE(events[2].final);

  const auto audit = logs_.Audit();
  ASSERT_FALSE(audit.empty());
  bool allowed = false;
  for (const auto& r : audit) allowed |= r.decision == "allow" && r.op == "vell:append" && r.channel == "a2a";
  EXPECT_TRUE(allowed);
}

TEST_F(AgentTest, RefusalsFailTheTask) {
  const std::string expected_json =
      "Error: expected JSON command with \"action\" field, e.g. {\"action\":\"query\",\"subject\":\"tom\"}";
  const base::Context ctx = As({"vell:*"});
  EXPECT_EQ(Failure(ctx, "hello"), expected_json);
  EXPECT_EQ(Failure(ctx, ""), expected_json);
  EXPECT_EQ(Failure(ctx, "[1,2]"), expected_json);
  EXPECT_EQ(Failure(ctx, "null"),
            "Error: unknown action \"\" — supported: append, replace, query, get, close, neighbors, traverse, search");

  const std::size_t before = logs_.Audit().size();
  EXPECT_EQ(Failure(ctx, R"({"action":"delete"})"),
            "Error: unknown action \"delete\" — supported: append, replace, query, get, close, neighbors, traverse, search");
  EXPECT_EQ(logs_.Audit().size(), before);

  EXPECT_EQ(Failure(reqid::WithID({}, "r"), R"({"action":"query"})"),
            "Error: authenticated principal missing from context");

  const std::string denied = Failure(As({"vell:read:*"}), R"({"action":"append","subject":"a"})");
  EXPECT_TRUE(denied.starts_with("Error: authz: permission denied")) << denied;
  const auto audit = logs_.Audit();
  EXPECT_EQ(audit.front().op, "vell:append");
  EXPECT_EQ(audit.front().channel, "a2a");
  EXPECT_EQ(audit.front().decision, "deny");
}

TEST_F(AgentTest, SearchIsARead) {
  const base::Context writer = As({"vell:*"});
  for (const char* object : {"zone:hvac-north", "zone:hvac-south"})
    Run(writer, {std::string(R"({"action":"append","subject":"room:101","predicate":"memberOf","object":")") + object +
                 R"(","layer":"structure"})"});

  struct Case {
    std::string command;
    std::size_t found;  // npos: the task fails
    std::string error;
  } cases[] = {
      {R"({"action":"search","text":"HVAC"})", 2, ""},
      {R"({"action":"search","text":"hvac SOUTH"})", 1, ""},
      {R"({"action":"search","text":"hvac","limit":1.5})", 1, ""},
      {R"({"action":"search","text":"hvac","layer":"state"})", 0, ""},
      {R"({"action":"search"})", std::string::npos, "Error: search: text must contain a word of at least 3 characters"},
      {R"({"action":"search","text":"hvac","valid_at":"noon"})", std::string::npos, "Error: invalid valid_at: "},
  };
  const base::Context reader = As({"vell:read:*"});
  for (const Case& c : cases) {
    auto events = Run(reader, {c.command});
    ASSERT_FALSE(events.empty()) << c.command;
    if (c.found == std::string::npos) {
      EXPECT_EQ(events.back().state, TaskState::Failed) << c.command;
      EXPECT_TRUE(events.back().text.starts_with(c.error)) << events.back().text;
      continue;
    }
    ASSERT_EQ(events.size(), 3u) << c.command << ": " << events.back().text;
    const auto r = nlohmann::json::parse(events[1].text);
    EXPECT_EQ(r["quads"].size(), c.found) << c.command;
    EXPECT_EQ(r["total_count"], c.found) << c.command;
  }
  const auto audit = logs_.Audit();
  EXPECT_EQ(audit.front().op, "vell:search");
  EXPECT_EQ(audit.front().channel, "a2a");
  EXPECT_EQ(audit.front().decision, "allow");
}

TEST_F(AgentTest, ClosingTwiceFailsWithTheStoreText) {
  const base::Context ctx = As({"vell:*"});
  auto appended = Run(ctx, {R"({"action":"append","subject":"a","predicate":"p","object":"b","layer":"state"})"});
  const std::string id = nlohmann::json::parse(appended[1].text)["id"];
  auto closed = Run(ctx, {R"({"action":"close","id":")" + id + "\"}"});
  EXPECT_EQ(closed[1].text, "{\"status\":\"closed\",\"id\":\"" + id + "\"}");
  EXPECT_EQ(Failure(ctx, R"({"action":"close","id":")" + id + "\"}"), "Error: " + store::ErrAlreadyClosed.text());
}

TEST_F(AgentTest, InternalErrorsShowOnlyTheRequestID) {
  store_->Close();
  EXPECT_EQ(Failure(As({"vell:*"}), R"({"action":"get","id":"01ABC"})"), "Error: internal storage error (request_id=req-1)");
  const auto lines = logs_.Lines("a2a.store.internal");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Get("request_id"), "req-1");
}

}  // namespace
}  // namespace a2a
