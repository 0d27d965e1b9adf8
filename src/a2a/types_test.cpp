#include "a2a/types.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/json.h"
#include "base/json_parse.h"

namespace a2a {
namespace {

nlohmann::json parse(std::string_view text) {
  auto p = base::json::Parse(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p ? p->value : nlohmann::json();
}

TEST(TypesTest, StatesRoundTripAndTerminalOnes) {
  const std::set<std::string_view> terminal = {"completed", "canceled", "failed", "rejected"};
  for (std::string_view name : {"submitted", "working", "input-required", "completed", "canceled", "failed",
                                "rejected", "auth-required", "unknown"}) {
    auto s = ParseState(name);
    ASSERT_TRUE(s) << name;
    EXPECT_EQ(StateName(*s), name);
    EXPECT_EQ(IsTerminal(*s), terminal.contains(name)) << name;
  }
  EXPECT_FALSE(ParseState("done"));
}

TEST(TypesTest, TaskWritesInRecordOrderAndReadsBack) {
  Message user;
  user.parts = {TextPart("{\"action\":\"query\"}")};
  user.parts.push_back(*DecodePart(parse(R"({"kind":"data","data":{"b":1,"a":[true]},"metadata":{"m":"x"}})"), "p"));
  user.parts.push_back(*DecodePart(parse(R"({"kind":"file","file":{"uri":"https://x/y","mimeType":"text/plain"}})"), "p"));
  user.message_id = "m1";
  user.task_id = "t1";
  user.context_id = "c1";
  Message agent = AgentTextMessage("done");
  agent.message_id = "m2";

  Task t;
  t.id = "t1";
  t.context_id = "c1";
  t.status = TaskStatus{TaskState::Completed, agent, base::Instant::FromUnix(1700000000, 250000000)};
  t.artifacts.push_back(Artifact{"a1", "", {TextPart("result")}});
  t.history = {user, agent};

  const std::string want =
      R"({"id":"t1","contextId":"c1","status":{"state":"completed","message":{"role":"agent","parts":[{"kind":"text","text":"done"}],"messageId":"m2","kind":"message"},"timestamp":"2023-11-14T22:13:20.25Z"},)"
      R"("artifacts":[{"artifactId":"a1","parts":[{"kind":"text","text":"result"}]}],)"
      R"("history":[{"role":"user","parts":[{"kind":"text","text":"{\"action\":\"query\"}"},{"kind":"data","data":{"a":[true],"b":1},"metadata":{"m":"x"}},{"kind":"file","file":{"mimeType":"text/plain","uri":"https://x/y"}}],"messageId":"m1","taskId":"t1","contextId":"c1","kind":"message"},)"
      R"({"role":"agent","parts":[{"kind":"text","text":"done"}],"messageId":"m2","kind":"message"}],"kind":"task"})";
  EXPECT_EQ(MarshalTask(t), want);

  auto back = DecodeTask(parse(want), "task");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(MarshalTask(*back), want);
}

TEST(TypesTest, DecodeErrorsNameTheField) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"([])", "message must be an object"},
      {R"({"role":"user","parts":[],"messageId":"m"})", "message.kind is required"},
      {R"({"kind":"task","role":"user","parts":[],"messageId":"m"})", "message.kind must be \"message\""},
      {R"({"kind":"message","role":"system","parts":[],"messageId":"m"})", "message.role must be \"user\" or \"agent\""},
      {R"({"kind":"message","role":"user","messageId":"m"})", "message.parts is required"},
      {R"({"kind":"message","role":"user","parts":{},"messageId":"m"})", "message.parts must be an array"},
      {R"({"kind":"message","role":"user","parts":[]})", "message.messageId is required"},
      {R"({"kind":"message","role":"user","parts":[],"messageId":""})", "message.messageId is required"},
      {R"({"kind":"message","role":"user","parts":[],"messageId":7})", "message.messageId must be a string"},
      {R"({"kind":"message","role":"user","parts":[],"messageId":"m","taskId":1})", "message.taskId must be a string"},
      {R"({"kind":"message","role":"user","parts":[],"messageId":"m","metadata":[]})", "message.metadata must be an object"},
      {R"({"kind":"message","role":"user","parts":[{"kind":"text"}],"messageId":"m"})", "message.parts[0].text is required"},
      {R"({"kind":"message","role":"user","parts":[{"kind":"text","text":"a"},{"kind":"text","text":1}],"messageId":"m"})",
       "message.parts[1].text must be a string"},
      {R"({"kind":"message","role":"user","parts":[{"kind":"image"}],"messageId":"m"})",
       "message.parts[0].kind must be \"text\", \"file\" or \"data\""},
      {R"({"kind":"message","role":"user","parts":[{"kind":"file","file":{"name":"x"}}],"messageId":"m"})",
       "message.parts[0].file needs a \"bytes\" or \"uri\" string"},
      {R"({"kind":"message","role":"user","parts":[{"kind":"data","data":[1]}],"messageId":"m"})",
       "message.parts[0].data must be an object"},
  };
  for (const Case& c : cases) {
    auto m = DecodeMessage(parse(c.json), "message");
    ASSERT_FALSE(m) << c.json;
    EXPECT_EQ(m.error().text(), c.error) << c.json;
  }
}

TEST(TypesTest, NullMembersCountAsAbsent) {
  auto m = DecodeMessage(
      parse(R"({"kind":"message","role":"user","parts":[{"kind":"text","text":""}],"messageId":"m","taskId":null,"metadata":null})"),
      "message");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->task_id, "");
  EXPECT_EQ(MarshalMessage(*m), R"({"role":"user","parts":[{"kind":"text","text":""}],"messageId":"m","kind":"message"})");
}

TEST(TypesTest, NewIDIsARandomUUID) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewID();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[at], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace a2a
