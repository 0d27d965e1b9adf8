#include "quad/quad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace quad {
namespace {

AppendInput Valid() {
  AppendInput in;
  in.subject = "room:101";
  in.predicate = "type";
  in.object = "Office";
  in.ctx.layer = "schema";
  in.ctx.provenance = {"agent:a", "ai", "mcp", ""};
  return in;
}

base::Instant At(const char* text) { return *base::Instant::Parse(text); }

TEST(Validate, AppendInputRulesInOrder) {
  struct Case {
    const char* name;
    void (*mutate)(AppendInput&);
    const char* want;  // empty: accepted
  } cases[] = {
      {"valid", [](AppendInput&) {}, ""},
      {"subject and predicate empty",
       [](AppendInput& in) {
         in.subject.clear();
         in.predicate.clear();
       },
       "quad: subject is required"},
      {"predicate", [](AppendInput& in) { in.predicate.clear(); }, "quad: predicate is required"},
      {"object", [](AppendInput& in) { in.object.clear(); }, "quad: object is required"},
      {"white space is not empty", [](AppendInput& in) { in.object = " "; }, ""},
      {"layer", [](AppendInput& in) { in.ctx.layer.clear(); }, "quad: layer is required"},
      {"actor", [](AppendInput& in) { in.ctx.provenance.actor.clear(); }, "quad: provenance.actor is required"},
      {"source", [](AppendInput& in) { in.ctx.provenance.source.clear(); }, "quad: provenance.source is required"},
      {"from equals to",
       [](AppendInput& in) { in.ctx.valid_from = in.ctx.valid_to = At("2024-05-01T10:00:00Z"); },
       "quad: valid_from must be before valid_to"},
      {"from after to",
       [](AppendInput& in) {
         in.ctx.valid_from = At("2024-05-01T10:00:01Z");
         in.ctx.valid_to = At("2024-05-01T10:00:00Z");
       },
       "quad: valid_from must be before valid_to"},
      {"offsets compare as instants",  // 12:00+02:00 is 10:00Z, before 11:00Z; as text it sorts after
       [](AppendInput& in) {
         in.ctx.valid_from = At("2024-05-01T12:00:00+02:00");
         in.ctx.valid_to = At("2024-05-01T11:00:00Z");
       },
       ""},
      {"from alone", [](AppendInput& in) { in.ctx.valid_from = At("2024-05-01T10:00:00Z"); }, ""},
      {"to alone", [](AppendInput& in) { in.ctx.valid_to = At("2024-05-01T10:00:00Z"); }, ""},
      {"extra invalid", [](AppendInput& in) { in.ctx.extra = "{"; }, "quad: extra must be valid JSON"},
      {"extra two values", [](AppendInput& in) { in.ctx.extra = "1 2"; }, "quad: extra must be valid JSON"},
      {"extra null", [](AppendInput& in) { in.ctx.extra = "null"; }, ""},
      {"key of 256", [](AppendInput& in) { in.idempotency_key = std::string(256, 'k'); }, ""},
      {"key of 257", [](AppendInput& in) { in.idempotency_key = std::string(257, 'k'); },
       "quad: idempotency_key must not exceed 256 characters"},
      {"key with space", [](AppendInput& in) { in.idempotency_key = "a b"; },
       "quad: idempotency_key may only contain [a-zA-Z0-9_-]"},
      {"key with dot", [](AppendInput& in) { in.idempotency_key = "a.b"; },
       "quad: idempotency_key may only contain [a-zA-Z0-9_-]"},
      {"key non-ASCII", [](AppendInput& in) { in.idempotency_key = "ключ"; },
       "quad: idempotency_key may only contain [a-zA-Z0-9_-]"},
      {"key allowed set", [](AppendInput& in) { in.idempotency_key = "Az09_-"; }, ""},
  };
  for (const auto& c : cases) {
    AppendInput in = Valid();
    c.mutate(in);
    EXPECT_EQ(Validate(in).text(), c.want) << c.name;
  }
}

TEST(Validate, QueryKeys) {
  QueryInput q;
  q.ctx_filters["provenance.actor"] = "x";
  EXPECT_TRUE(Validate(q).ok());
  for (const char* bad : {"extra", "provenance", "Layer"}) {
    QueryInput b;
    b.ctx_filters[bad] = "v";
    base::Error err = Validate(b);
    EXPECT_TRUE(Is(err, ErrNotQueryable)) << bad;
    EXPECT_EQ(err.text(), std::string("quad: context key is not queryable: \"") + bad + "\"");
  }
}

TEST(NewID, FormatAndOrder) {
  std::vector<std::string> ids;
  for (int i = 0; i < 2000; ++i) ids.push_back(NewID());
  for (const auto& id : ids) {
    ASSERT_EQ(id.size(), 26u);
    EXPECT_TRUE(id[0] >= '0' && id[0] <= '7') << id;
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos) << id;
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  // A burst of 2000 ids cannot all fall in distinct clock milliseconds: consecutive ids
  // whose timestamps are equal would be a fault; each step is at least one.
  auto ts = [](const std::string& id) { return id.substr(0, 10); };
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ts(ids[i - 1]), ts(ids[i]));
}

TEST(NewID, ConcurrentCallersGetDistinctIds) {
  std::vector<std::vector<std::string>> per(4);
  std::vector<std::thread> threads;
  for (auto& v : per)
    threads.emplace_back([&v] {
      for (int i = 0; i < 500; ++i) v.push_back(NewID());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (auto& v : per) {
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), 2000u);
}

TEST(NewID, ForkedChildDoesNotRepeatTheParentsRandomness) {
  NewID();  // the parent holds a block of random bytes now
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string id = NewID();
    (void)!write(fds[1], id.data(), id.size());
    _exit(0);
  }
  const std::string mine = NewID();
  char buf[26];
  ASSERT_EQ(read(fds[0], buf, sizeof buf), 26);
  waitpid(pid, nullptr, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_NE(std::string(buf, 26).substr(10), mine.substr(10));  // the random parts
}

TEST(Json, QuadFormOmitsEmptyKeys) {
  Quad q;
  q.id = "01J0000000000000000000000A";
  q.subject = "s";
  q.predicate = "p";
  q.object = "o";
  q.ctx.layer = "state";
  q.ctx.provenance = {"a", "ai", "", ""};
  q.appended_at = At("2024-05-01T10:00:00.120Z");
  EXPECT_EQ(MarshalQuad(q),
            R"({"id":"01J0000000000000000000000A","subject":"s","predicate":"p","object":"o",)"
            R"("ctx":{"layer":"state","provenance":{"actor":"a","source":"ai"}},"appended_at":"2024-05-01T10:00:00.12Z"})");
  q.ctx.valid_from = At("2024-05-01T12:00:00+02:00");
  q.ctx.valid_to = At("2024-06-01T00:00:00.000000001Z");
  q.ctx.provenance.channel = "mcp";
  q.ctx.provenance.reason = "why";
  q.ctx.extra = "null";
  EXPECT_EQ(MarshalCtx(q.ctx),
            R"({"valid_from":"2024-05-01T12:00:00+02:00","valid_to":"2024-06-01T00:00:00.000000001Z","layer":"state",)"
            R"("provenance":{"actor":"a","source":"ai","channel":"mcp","reason":"why"},"extra":null})");
}

TEST(Json, StoredContextEscapesAndCompactsExtra) {
  Ctx c;
  c.layer = "<a&b>";
  c.provenance = {"x\u2028y", "ai", "", "bad\xff"};
  c.extra = "{ \"html\" : \"<b>\" , \"n\": [1, 2.50] }";
  EXPECT_EQ(MarshalCtx(c),
            R"({"layer":"\u003ca\u0026b\u003e","provenance":{"actor":"x\u2028y","source":"ai","reason":"bad\ufffd"},)"
            R"("extra":{"html":"\u003cb\u003e","n":[1,2.50]}})");
  auto back = UnmarshalCtx(MarshalCtx(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->layer, "<a&b>");
  EXPECT_EQ(back->provenance.actor, "x\u2028y");
  EXPECT_EQ(back->provenance.reason, "bad\ufffd");
}

TEST(Json, DecodeToleratesUnknownAndMissingKeys) {
  auto c = UnmarshalCtx(R"({"layer":"meta","unknown":{"a":1},"extra":{"k" : "v"},"valid_from":"2024-05-01T10:00:00+01:00"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->layer, "meta");
  EXPECT_EQ(c->extra, R"({"k":"v"})");
  EXPECT_EQ(c->valid_from->Format(), "2024-05-01T10:00:00+01:00");
  EXPECT_FALSE(c->valid_to);
  EXPECT_EQ(c->provenance.actor, "");
  EXPECT_EQ(UnmarshalCtx(R"({"extra":null})")->extra, "null");
  EXPECT_FALSE(UnmarshalCtx(R"({"layer":5})"));
  EXPECT_FALSE(UnmarshalCtx(R"({"valid_to":"yesterday"})"));
  EXPECT_FALSE(UnmarshalCtx("not json"));

  auto q = UnmarshalQuad(MarshalQuad(Quad{"id1", "s", "p", "o", *c, At("2024-05-01T10:00:00Z")}));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->id, "id1");
  EXPECT_EQ(q->ctx.extra, R"({"k":"v"})");
  EXPECT_EQ(q->appended_at, At("2024-05-01T10:00:00Z"));
}

}  // namespace
}  // namespace quad
