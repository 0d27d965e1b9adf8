// The health verdict from its four components, and the two handlers' bodies.
#include "cmd/health.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "authz/audit.h"
#include "store/store.h"
#include "store/testutil.h"

namespace cmd {
namespace {

struct FakeNATS : ConnectionState {
  bool up = true;
  bool Connected() const override { return up; }
  std::string URL() const override { return "nats://127.0.0.1:4222"; }
};

class HealthTest : public ::testing::Test {
 protected:
  store::testing::TempDir dir_;
  std::unique_ptr<store::Store> store_ = std::move(*store::Store::Open(dir_.File("h.db")));
};

TEST_F(HealthTest, VerdictFollowsTheComponents) {
  auto nats = std::make_shared<FakeNATS>();
  auto failing_audit = std::make_shared<authz::AuditSink>(*authz::AuditFile::Open("/dev/full"));
  {
    const logging::Logger previous = logging::Default();
    logging::SetDefault(logging::Logger(failing_audit));
    for (int i = 0; i < 3; ++i) authz::LogVerifyFailed({}, "http", "unauthenticated", base::Error::New("no token"));
    logging::SetDefault(previous);
  }

  struct Case {
    std::string name;
    healthInputs in;
    bool nats_up;
    std::string status;
    int code;
    std::map<std::string, std::string> components;  // name -> status
  };
  std::vector<Case> cases = {
      {"offline", {nullptr, nullptr, {dir_.path()}, nullptr}, true, "ok", 200,
       {{"db", "ok"}, {"nats", "disabled"}, {"disk", "ok"}}},
      {"nats down", {nats, std::make_shared<authz::AuditSink>(), {}, nullptr}, false, "degraded", 200,
       {{"db", "ok"}, {"nats", "error"}, {"audit", "ok"}}},
      {"audit gap", {nullptr, failing_audit, {}, nullptr}, true, "degraded", 200,
       {{"db", "ok"}, {"nats", "disabled"}, {"audit", "error"}}},
      {"low disk", {nullptr, nullptr, {dir_.path()}, std::make_shared<atomicFloat>(101)}, true, "degraded", 200,
       {{"db", "ok"}, {"nats", "disabled"}, {"disk", "error"}}},
      {"unmeasurable disk", {nullptr, nullptr, {dir_.File("missing/dir")}, nullptr}, true, "ok", 200,
       {{"db", "ok"}, {"nats", "disabled"}, {"disk", "unknown"}}},
  };
  for (const Case& c : cases) {
    nats->up = c.nats_up;
    const healthSnapshot s = componentSnapshot({}, *store_, c.in);
    EXPECT_EQ(s.status, c.status) << c.name;
    EXPECT_EQ(s.http_status, c.code) << c.name;
    std::map<std::string, std::string> got;
    for (const auto& [name, st] : s.components) got[name] = st.status;
    EXPECT_EQ(got, c.components) << c.name;
  }

  nats->up = true;
  const healthSnapshot up = componentSnapshot({}, *store_, {nats, failing_audit, {}, nullptr});
  EXPECT_EQ(up.components.at("nats").url, "nats://127.0.0.1:4222");
  EXPECT_EQ(up.components.at("audit").error,
            "3 audit write failure(s) — audit trail has a gap; investigate then restart");
  nats->up = false;
  EXPECT_EQ(componentSnapshot({}, *store_, {nats, nullptr, {}, nullptr}).components.at("nats").error,
            "nats disconnected");

  const healthSnapshot low = componentSnapshot({}, *store_, {nullptr, nullptr, {dir_.path()}, std::make_shared<atomicFloat>(101)});
  EXPECT_TRUE(low.components.at("disk").error.starts_with("low free space: ")) << low.components.at("disk").error;
  EXPECT_TRUE(low.components.at("disk").error.ends_with(" on " + dir_.path() + " (threshold 101%)"))
      << low.components.at("disk").error;
}

TEST_F(HealthTest, UnreachableDatabaseIsDownOnBothRoutes) {
  auto in = std::make_shared<healthInputs>();
  store_->Close();
  for (auto h : {healthMinimalHandler(*store_, in), healthDetailedHandler(*store_, in)}) {
    http::Request req;
    http::Response res;
    h(req, res);
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
    const auto body = nlohmann::json::parse(res.body);
    EXPECT_EQ(body["status"], "down");
    if (body.contains("components")) {
      EXPECT_EQ(body["components"]["db"], nlohmann::json({{"status", "error"}, {"error", "database unreachable"}}));
      EXPECT_EQ(body["timestamp"].get<std::string>().size(), 20u);
    }
  }
}

TEST_F(HealthTest, MinimalBodyIsCompactWithALineFeed) {
  http::Request req;
  http::Response res;
  healthMinimalHandler(*store_, std::make_shared<healthInputs>())(req, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"status\":\"ok\"}\n");
}

}  // namespace
}  // namespace cmd
