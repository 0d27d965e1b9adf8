#include "authz/audit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "authz/testutil.h"
#include "reqid/reqid.h"

namespace authz {
namespace {

using testing::AuditCapture;

Principal Agent(std::vector<std::string> delegation = {"tessel:halvo"}) {
  Principal p;
  p.subject = "halvo";
  p.kind = "agent";
  p.delegation = std::move(delegation);
  return p;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("vell-audit-" + std::to_string(getpid()) + "-" +
                                                              std::to_string(counter_++))) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

TEST(Audit, EventsCarryTheirAttributesInOrder) {
  AuditCapture audit;
  const base::Context ctx = reqid::WithID({}, "rid-7");
  LogVerifyFailed(ctx, "http", "no_bearer", base::Error::New("no bearer token"));
  LogPermissionDenied({}, "mcp", "vell:append", base::Error::New("denied <x>"), Agent());
  LogCallerFieldRejected(ctx, "a2a", "actor", Agent({"tessel:root", "tessel:halvo"}));
  LogAllowed(ctx, "nats", "vell:get", Agent({"tessel:halvo"}));
  LogMutation(ctx, "vell:close", "01TARGET");  // no principal in ctx: nothing
  LogMutation(WithPrincipal(ctx, std::make_shared<Principal>(Agent({"tessel:root", "tessel:halvo"}))), "vell:close",
              "01TARGET");
  std::vector<std::string> lines;
  auto all = audit.All();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    AuditRecord r = *it;
    r.timestamp = *base::Instant::Parse("2024-05-01T10:00:00Z");
    lines.push_back(MarshalAuditRecord(r));
  }
  // Timestamps are rendered in the local offset; the fixture runs with whatever TZ is set.
  const std::string ts = base::Instant::Parse("2024-05-01T10:00:00Z")->Local().Format();
  const std::string head = "{\"timestamp\":\"" + ts + "\",";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       head + R"("event":"verify_failed","decision":"deny","code":"no_bearer","principal":"-","op":"-","channel":"http","reason":"no bearer token","request_id":"rid-7"})",
                       head + R"("event":"permission_denied","decision":"deny","code":"permission_denied","principal":"tessel:agent:halvo","op":"vell:append","channel":"mcp","reason":"denied \u003cx\u003e"})",
                       head + R"("event":"caller_field_rejected","decision":"deny","code":"caller_field_rejected","principal":"tessel:agent:halvo","op":"-","channel":"a2a","reason":"caller supplied field actor that is derived from the tessel","field":"actor","chain":["tessel:root","tessel:halvo"],"request_id":"rid-7"})",
                       head + R"("event":"allowed","decision":"allow","code":"ok","principal":"tessel:agent:halvo","op":"vell:get","channel":"nats","request_id":"rid-7"})",
                       head + R"("event":"mutation","decision":"ok","code":"ok","principal":"tessel:agent:halvo","op":"vell:close","target":"01TARGET","chain":["tessel:root","tessel:halvo"],"request_id":"rid-7"})",
                   }));
}

TEST(Audit, SinkKeepsOnlyAuditRecords) {
  auto sink = std::make_shared<AuditSink>();
  logging::Logger l(sink);
  l.With({{"request_id", "bound-is-ignored"}}).Info("x", {{"audit", "authz"}, {"event", "allowed"}});
  l.Info("y", {{"audit", "other"}, {"event", "allowed"}});
  l.Info("z", {{"event", "allowed"}});
  l.Info("w", {{"audit", "authz"}, {"chain", "not a list"}, {"code", 5}});
  ASSERT_EQ(sink->Len(), 2u);
  auto recs = sink->Query({});
  EXPECT_EQ(recs[0].code, "5");
  EXPECT_TRUE(recs[0].chain.empty());
  EXPECT_EQ(recs[1].request_id, "");
}

TEST(Audit, RingKeepsTheNewestAndQueriesFilter) {
  auto sink = std::make_shared<AuditSink>();
  logging::Logger l(sink);
  for (int i = 0; i < 1005; ++i)
    l.Info("e", {{"audit", "authz"}, {"decision", i % 2 ? "deny" : "allow"}, {"target", std::to_string(i)},
                 {"principal", i % 3 ? "p1" : "p2"}});
  EXPECT_EQ(sink->Len(), 1000u);
  auto all = sink->Query({});
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front().target, "1004");
  EXPECT_EQ(all.back().target, "5");
  auto denials = sink->Query({.decision = "deny", .limit = 3});
  ASSERT_EQ(denials.size(), 3u);
  EXPECT_EQ(denials[0].target, "1003");
  EXPECT_EQ(denials[2].target, "999");
  EXPECT_EQ(sink->Query({.decision = "deny", .limit = 0}).size(), 500u);
  auto both = sink->Query({.principal = "p2", .decision = "deny"});
  for (const auto& r : both) EXPECT_EQ(std::stoi(r.target) % 6, 3);
  EXPECT_TRUE(sink->Query({.event = "nope"}).empty());
}

TEST(Audit, FanOutReachesTheRingBelowTheStreamLevel) {
  auto sink = std::make_shared<AuditSink>();
  FILE* out = std::tmpfile();
  logging::LevelVar level(logging::Level::Warn);
  logging::Logger previous = logging::Default();
  logging::SetDefault(logging::Logger(logging::NewMultiHandler({logging::NewJSONHandler(fileno(out), &level), sink})));
  LogAllowed({}, "http", "vell:get", Agent());
  level.Set(logging::Level::Error);
  LogVerifyFailed({}, "http", "no_bearer", base::Error::New("no bearer token"));
  logging::SetDefault(previous);
  EXPECT_EQ(sink->Len(), 2u);
  EXPECT_EQ(std::ftell(out), 0);  // nothing reached the stream
  std::fclose(out);
}

TEST(Audit, FileWriteFailureKeepsTheRecordAndCountsIt) {
  const int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  auto sink = std::make_shared<AuditSink>(std::make_shared<AuditFile>(fd));
  ::testing::internal::CaptureStderr();
  logging::Logger(sink).Info("e", {{"audit", "authz"}, {"op", "vell:append"}, {"principal", "tessel:agent:a"}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(sink->WriteErrors(), 1u);
  EXPECT_EQ(sink->Len(), 1u);
  EXPECT_TRUE(err.starts_with("zul-vell: AUDIT WRITE FAILED (record not persisted to JSONL; op=vell:append "
                              "principal=tessel:agent:a): write audit log: "))
      << err;
  EXPECT_TRUE(err.ends_with("\n"));
}

TEST(Audit, ServiceSinkWritesReopensAndCloses) {
  TempDir dir;
  const std::string path = dir.File("audit.jsonl");
  setenv("VELL_AUDIT_LOG", path.c_str(), 1);
  AuditSinkSetup s = newAuditSink();
  unsetenv("VELL_AUDIT_LOG");
  logging::Logger l(s.sink);
  l.Info("e", {{"audit", "authz"}, {"target", "one"}});
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Rotation: the file is moved away, reopen creates a new one at the path.
  std::filesystem::rename(path, dir.File("audit.jsonl.1"));
  l.Info("e", {{"audit", "authz"}, {"target", "two"}});  // still goes to the moved file
  ASSERT_TRUE(s.reopen().ok());
  l.Info("e", {{"audit", "authz"}, {"target", "three"}});
  const std::string old_text = Slurp(dir.File("audit.jsonl.1")), new_text = Slurp(path);
  EXPECT_NE(old_text.find("\"target\":\"one\""), std::string::npos);
  EXPECT_NE(old_text.find("\"target\":\"two\""), std::string::npos);
  EXPECT_EQ(new_text.find("\"target\":\"two\""), std::string::npos);
  EXPECT_NE(new_text.find("\"target\":\"three\""), std::string::npos);
  EXPECT_EQ(std::count(new_text.begin(), new_text.end(), '\n'), 1);

  // A reopen that fails keeps the previous file.
  std::filesystem::remove_all(path);
  std::filesystem::create_directory(path);  // the path is now a folder: open fails
  base::Error err = s.reopen();
  EXPECT_TRUE(err.text().starts_with("reopen audit log \"" + path + "\": ")) << err.text();
  std::filesystem::remove(path);

  s.close();
  l.Info("e", {{"audit", "authz"}, {"target", "after close"}});
  EXPECT_EQ(s.sink->WriteErrors(), 0u);
  EXPECT_EQ(s.sink->Len(), 4u);
}

TEST(Audit, UnopenableFileFallsBackToTheRing) {
  TempDir dir;
  const std::string path = dir.File("missing/dir/audit.jsonl");
  setenv("VELL_AUDIT_LOG", path.c_str(), 1);
  ::testing::internal::CaptureStderr();
  AuditSinkSetup s = newAuditSink();
  const std::string warned = ::testing::internal::GetCapturedStderr();
  unsetenv("VELL_AUDIT_LOG");
  EXPECT_NE(warned.find("WARN audit log open failed \u2014 using in-memory ring only"), std::string::npos) << warned;
  EXPECT_TRUE(s.reopen().ok());
  logging::Logger(s.sink).Info("e", {{"audit", "authz"}});
  EXPECT_EQ(s.sink->Len(), 1u);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Audit, ConcurrentEventsAndQueries) {
  auto sink = std::make_shared<AuditSink>(nullptr, 100);
  logging::Logger l(sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) l.Info("e", {{"audit", "authz"}, {"decision", "deny"}});
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) EXPECT_LE(sink->Query({.decision = "deny"}).size(), 100u);
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(sink->Len(), 100u);
}

}  // namespace
}  // namespace authz
