#include "cmd/settings.h"

#include <gtest/gtest.h>

namespace cmd {
namespace {

TEST(SettingsTest, DefaultBaseURLNamesTheJSONRPCEndpoint) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {":8080", "http://127.0.0.1:8080/a2a/"},
      {":9000", "http://127.0.0.1:9000/a2a/"},
      {"127.0.0.1:9000", "http://127.0.0.1:9000/a2a/"},
      {"0.0.0.0:80", "http://127.0.0.1:80/a2a/"},
      {"[::]:8080", "http://127.0.0.1:8080/a2a/"},
      {"[::1]:8080", "http://[::1]:8080/a2a/"},
      {"vell.local:8443", "http://vell.local:8443/a2a/"},
  };
  for (const auto& [listen, url] : cases) EXPECT_EQ(defaultBaseURL(listen), url) << listen;
}

TEST(SettingsTest, DiskPathsDropRepeatsAndEmpties) {
  EXPECT_EQ(diskPaths("/var/lib/zul-vell/vell.db", ""), std::vector<std::string>{"/var/lib/zul-vell"});
  EXPECT_EQ(diskPaths("/var/lib/zul-vell/vell.db", "/var/lib/zul-vell/audit.jsonl"),
            std::vector<std::string>{"/var/lib/zul-vell"});
  EXPECT_EQ(diskPaths("vell.db", "/var/log/zul-vell/audit.jsonl"),
            (std::vector<std::string>{".", "/var/log/zul-vell"}));
}

}  // namespace
}  // namespace cmd
