#include "events/events.h"

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "authz/testutil.h"
#include "events/natstest.h"
#include "metrics/collector.h"
#include "schemas/schemas.h"

namespace events {
namespace {

using authz::testing::LogCapture;
using events::testing::NatsServer;

base::Instant at(std::string_view text) { return *base::Instant::Parse(text); }

// A plain client of the test's own, subscribed to one subject.
class Listener {
 public:
  Listener(const std::string& url, const std::string& subject) {
    EXPECT_EQ(natsConnection_ConnectTo(&nc_, url.c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_SubscribeSync(&sub_, nc_, subject.c_str()), NATS_OK);
    natsConnection_Flush(nc_);
  }
  ~Listener() {
    natsSubscription_Destroy(sub_);
    natsConnection_Destroy(nc_);
  }
  // The next message as JSON, or null after two seconds.
  nlohmann::json Next() {
    natsMsg* m = nullptr;
    if (natsSubscription_NextMsg(&m, sub_, 2000) != NATS_OK) return nullptr;
    nlohmann::json j = nlohmann::json::parse(std::string(natsMsg_GetData(m), natsMsg_GetDataLength(m)));
    natsMsg_Destroy(m);
    return j;
  }

 private:
  natsConnection* nc_ = nullptr;
  natsSubscription* sub_ = nullptr;
};

std::shared_ptr<NATSPublisher> connect(const std::string& url, std::string_view instance = "building") {
  base::Result<std::shared_ptr<Publisher>> p = NewNATSPublisher(url, instance);
  EXPECT_TRUE(p.has_value());
  auto nats = std::dynamic_pointer_cast<NATSPublisher>(*p);
  EXPECT_NE(nats, nullptr);
  // Connected before the test publishes (the client connects in the background).
  for (int i = 0; i < 200 && !nats->Connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return nats;
}

TEST(Publisher, OfflineAndRefusedLabels) {
  LogCapture logs;
  base::Result<std::shared_ptr<Publisher>> offline = NewNATSPublisher("", "Not A Label");
  ASSERT_TRUE(offline.has_value());
  EXPECT_NE(std::dynamic_pointer_cast<Noop>(*offline), nullptr);
  EXPECT_EQ(logs.Lines("NATS not configured, running in offline mode").size(), 1u);

  base::Result<std::shared_ptr<Publisher>> bad = NewNATSPublisher("nats://127.0.0.1:1", "Bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("events: subjects: invalid scope \"Bad\"")) << bad.error().text();
}

TEST(Publisher, RedactsCredentials) {
  const std::pair<std::string, std::string> cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://user:secret@host:4222", "nats://host:4222"},
      {"nats://token@host:4222", "nats://host:4222"},
      {"nats://a:b@one:4222,nats://c:d@two:4222", "nats://one:4222,nats://two:4222"},
      {"host:4222", "host:4222"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactURL(in), want) << in;
}

TEST(Publisher, EnvelopeForm) {
  EXPECT_EQ(envelope("01J0000000000000000000000A", at("2026-06-20T12:00:00.75+02:00"), "data.health.v1",
                     R"({"status":"ok"})"),
            R"({"id":"01J0000000000000000000000A","specversion":"1.0","time":"2026-06-20T10:00:00Z",)"
            R"("source":"zul-vell","type":"data.health.v1","data":{"status":"ok"}})");
}

TEST(Publisher, EventsOnTheirSubjects) {
  NatsServer server;
  LogCapture logs;
  auto reg = schemas::Load();
  ASSERT_TRUE(reg.has_value()) << reg.error().text();
  auto collector = std::make_shared<metrics::Collector>();
  auto pub = connect(server.URL());
  pub->SetRegistry(*reg);
  pub->SetMetrics(collector);
  EXPECT_TRUE(pub->Connected());
  EXPECT_EQ(pub->URL(), server.URL());

  Listener retracted(server.URL(), "event.fact-retracted.building");
  Listener health(server.URL(), "data.health.building");
  Listener lifecycle(server.URL(), "event.lifecycle.building.*");

  pub->FactRetracted("01J0000000000000000000000A", at("2026-06-20T10:00:00.5Z"));
  pub->FactRetracted("01J0000000000000000000000B", at("2026-06-20T10:00:01Z"));
  nlohmann::json a = retracted.Next(), b = retracted.Next();
  EXPECT_EQ(a["type"], "event.fact-retracted.v1");
  EXPECT_EQ(a["data"], nlohmann::json::parse(R"({"quad_id":"01J0000000000000000000000A","valid_to":"2026-06-20T10:00:00.5Z"})"));
  EXPECT_EQ(b["data"]["valid_to"], "2026-06-20T10:00:01Z");
  EXPECT_NE(a["id"], b["id"]);
  EXPECT_EQ(a["source"], "zul-vell");
  EXPECT_EQ(a["specversion"], "1.0");

  // A status outside the contract still goes out, with a warning and one count.
  pub->PublishHealth("fine");
  EXPECT_EQ(health.Next()["data"]["status"], "fine");
  auto warned = logs.Lines("events: outbound payload failed schema validation (publishing anyway)");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].Get("schema_id"), "data.health");
  EXPECT_EQ(warned[0].Get("subject"), "data.health.building");
  EXPECT_EQ(collector->ValidationErrors("data.health", "publish"), 1u);

  pub->PublishStart("1.2.3");
  pub->PublishStop();
  nlohmann::json start = lifecycle.Next(), stop = lifecycle.Next();
  EXPECT_EQ(start["type"], "event.lifecycle.v1");
  EXPECT_EQ(start["data"], nlohmann::json::parse(R"({"version":"1.2.3"})"));
  EXPECT_EQ(stop["data"], nlohmann::json::object());
  EXPECT_EQ(logs.Lines("events: outbound payload failed schema validation (publishing anyway)").size(), 1u);
}

// What is published right before Close reaches the server: the caller waits for the drain.
TEST(Publisher, CloseDeliversWhatWasPublished) {
  NatsServer server;
  Listener lifecycle(server.URL(), "event.lifecycle.default.stop");
  auto pub = connect(server.URL(), "");
  pub->PublishStop();
  pub->Close();
  EXPECT_TRUE(pub->WaitClosed(std::chrono::seconds(5)));
  EXPECT_EQ(lifecycle.Next()["data"], nlohmann::json::object());
  EXPECT_FALSE(pub->Connected());
  EXPECT_EQ(pub->URL(), "");
}

TEST(Publisher, FollowsTheServerAway) {
  NatsServer server;
  auto pub = connect(server.URL());
  ASSERT_TRUE(pub->Connected());
  server.Stop();
  for (int i = 0; i < 200 && pub->Connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(pub->Connected());
  pub->PublishHealth("ok");  // buffered or dropped, never thrown back
  server.Start();
  for (int i = 0; i < 500 && !pub->Connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(pub->Connected());
  // No server at the start is not an error either: the client keeps trying.
  server.Stop();
  auto later = NewNATSPublisher(server.URL(), "x");
  EXPECT_TRUE(later.has_value());
}

}  // namespace
}  // namespace events
