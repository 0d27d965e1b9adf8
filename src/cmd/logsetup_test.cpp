#include "cmd/logsetup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>

#include "authz/audit.h"
#include "reqid/reqid.h"

namespace cmd {
namespace {

std::string Read(FILE* f) {
  std::string out;
  std::rewind(f);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

class LogSetup : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = std::make_unique<logging::Logger>(logging::Default()); }
  void TearDown() override {
    logging::SetDefault(*previous_);
    unsetenv("VELL_LOG_LEVEL");
    std::fclose(out_);
  }
  FILE* out_ = std::tmpfile();
  std::unique_ptr<logging::Logger> previous_;
};

TEST_F(LogSetup, ServeStreamFiltersWhileTheAuditRingKeepsEverything) {
  setenv("VELL_LOG_LEVEL", "WARNING", 1);
  authz::AuditSinkSetup audit = installServeLogging("", fileno(out_));
  authz::Principal p;
  p.subject = "halvo";
  p.kind = "agent";
  authz::LogAllowed(reqid::WithID({}, "rid"), "http", "vell:get", p);
  reqid::Logger(reqid::WithID({}, "rid")).Warn("visible \"quoted\"\nline \xff", {{"n", 1}});
  reqid::Logger({}).Error("no id");
  const std::string text = Read(out_);
  EXPECT_EQ(text.find("authz: allowed"), std::string::npos);
  EXPECT_NE(text.find(R"("level":"WARN","msg":"visible \"quoted\"\nline \ufffd","element":"zul-vell","request_id":"rid","n":1})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("level":"ERROR","msg":"no id","element":"zul-vell"})"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"instance\""), std::string::npos);
  ASSERT_EQ(audit.sink->Len(), 1u);
  EXPECT_EQ(audit.sink->Query({})[0].request_id, "rid");
}

TEST_F(LogSetup, ServeAddsTheInstance) {
  authz::AuditSinkSetup audit = installServeLogging("bld-7", fileno(out_));
  logging::Default().Info("hello");
  EXPECT_NE(Read(out_).find(R"("msg":"hello","element":"zul-vell","instance":"bld-7"})"), std::string::npos);
}

TEST_F(LogSetup, ServeMCPIgnoresTheLevelVariable) {
  setenv("VELL_LOG_LEVEL", "error", 1);
  authz::AuditSinkSetup audit = installServeMCPLogging(fileno(out_));
  logging::Default().Info("hello");
  logging::Default().Debug("hidden");
  const std::string text = Read(out_);
  EXPECT_NE(text.find(R"("level":"INFO","msg":"hello"})"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos);
}

}  // namespace
}  // namespace cmd
