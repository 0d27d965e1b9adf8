#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include "config/config.h"
#include "log/log.h"

namespace config {
namespace {

namespace fs = std::filesystem;

using Keys = std::vector<std::string>;

// The variables the tests touch: unset for the test, restored afterwards.
constexpr const char* kVars[] = {"VELL_CONFIG",   "VELL_LOG_LEVEL",         "VELL_DB_PATH",
                                 "VELL_BASE_URL", "VELL_DISK_MIN_FREE_PCT", "VELL_TESSEL_ISSUER",
                                 "VELL_NATS_URL", "VELL_INSTANCE",          "VELL_TESSEL_TRUST_BUNDLE"};

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

class LoaderTest : public ::testing::Test {
 protected:
  LoaderTest() {
    std::string tmpl = (fs::temp_directory_path() / "vell-config-test-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    path_ = (dir_ / "zul-vell.conf").string();
    for (const char* v : kVars) {
      saved_[v] = env(v);
      ::unsetenv(v);
    }
  }
  ~LoaderTest() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    fs::remove_all(dir_);
  }
  void Write(std::string_view text) { std::ofstream(path_, std::ios::binary | std::ios::trunc) << text; }

  fs::path dir_;
  std::string path_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(LoaderTest, MissingFileMeansDefaults) {
  Loader l = NewLoader(path_);
  EXPECT_EQ(l.Path(), path_);
  const auto boot = l.Boot();
  EXPECT_FALSE(boot.found);
  EXPECT_EQ(boot.applied, 0u);
  EXPECT_TRUE(boot.err.ok()) << boot.err.text();
  const auto reload = l.Reload();
  EXPECT_TRUE(reload.hot.empty() && reload.restart.empty());
  EXPECT_TRUE(reload.err.ok()) << reload.err.text();
}

TEST_F(LoaderTest, UnreadablePathIsAnError) {
  Loader l(dir_.string());  // a directory opens but cannot be read
  const auto boot = l.Boot();
  EXPECT_EQ(boot.err.text(), "read " + dir_.string() + ": is a directory");
  EXPECT_EQ(boot.applied, 0u);
  const auto reload = l.Reload();
  EXPECT_EQ(reload.err.text(), boot.err.text());
  EXPECT_TRUE(reload.hot.empty() && reload.restart.empty());

  Loader below((fs::path(path_) / "x").string());  // a path through a regular file
  Write("");
  EXPECT_EQ(below.Boot().err.text(), "open " + path_ + "/x: not a directory");
}

TEST_F(LoaderTest, MalformedFileFailsBootWithoutTouchingTheEnvironment) {
  Write("VELL_DB_PATH=/a\n=oops\n");
  const auto boot = Loader(path_).Boot();
  EXPECT_TRUE(boot.found);
  EXPECT_EQ(boot.applied, 0u);
  EXPECT_EQ(boot.err.text(), "config line 2: empty key");
  EXPECT_EQ(env("VELL_DB_PATH"), std::nullopt);
}

TEST_F(LoaderTest, TheEnvironmentWinsAtStartAndOnEveryReload) {
  ::setenv("VELL_LOG_LEVEL", "warn", 1);
  ::setenv("VELL_BASE_URL", "", 1);  // held, even though empty
  Write("VELL_LOG_LEVEL=debug\nVELL_BASE_URL=http://file\nVELL_DB_PATH='/var/lib/vell.db'\nVELL_INSTANCE=\n");
  Loader l(path_);
  const auto boot = l.Boot();
  ASSERT_TRUE(boot.err.ok()) << boot.err.text();
  EXPECT_TRUE(boot.found);
  EXPECT_EQ(boot.applied, 2u);
  EXPECT_EQ(env("VELL_LOG_LEVEL"), "warn");
  EXPECT_EQ(env("VELL_BASE_URL"), "");
  EXPECT_EQ(env("VELL_DB_PATH"), "/var/lib/vell.db");
  EXPECT_EQ(env("VELL_INSTANCE"), "");

  Write("VELL_LOG_LEVEL=error\nVELL_BASE_URL=http://other\nVELL_DB_PATH='/var/lib/vell.db'\nVELL_INSTANCE=\n");
  for (int i = 0; i < 2; ++i) {
    const auto r = l.Reload();
    EXPECT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.hot, Keys{}) << "reload " << i;
    EXPECT_EQ(r.restart, Keys{}) << "reload " << i;
  }
  EXPECT_EQ(env("VELL_LOG_LEVEL"), "warn");
  EXPECT_EQ(env("VELL_BASE_URL"), "");
}

TEST_F(LoaderTest, ReloadAppliesHotKeysAndReportsRestartKeysOnce) {
  Write("VELL_LOG_LEVEL=info\nVELL_DB_PATH=/a.db\n");
  Loader l(path_);
  ASSERT_EQ(l.Boot().applied, 2u);

  Write("VELL_LOG_LEVEL=debug\nVELL_DB_PATH=/b.db\nVELL_TESSEL_ISSUER=ops\nVELL_DISK_MIN_FREE_PCT=5\n");
  const auto first = l.Reload();
  ASSERT_TRUE(first.err.ok()) << first.err.text();
  EXPECT_EQ(first.hot, (Keys{"VELL_DISK_MIN_FREE_PCT", "VELL_LOG_LEVEL"}));
  EXPECT_EQ(first.restart, (Keys{"VELL_DB_PATH", "VELL_TESSEL_ISSUER"}));
  EXPECT_EQ(env("VELL_LOG_LEVEL"), "debug");
  EXPECT_EQ(env("VELL_DISK_MIN_FREE_PCT"), "5");
  EXPECT_EQ(env("VELL_DB_PATH"), "/a.db");  // the boot value until a restart
  EXPECT_EQ(env("VELL_TESSEL_ISSUER"), std::nullopt);

  const auto second = l.Reload();
  EXPECT_EQ(second.hot, Keys{});
  EXPECT_EQ(second.restart, Keys{});

  // A removed key keeps its last value; changing a restart key back is a change again.
  Write("VELL_DB_PATH=/a.db\n");
  const auto third = l.Reload();
  EXPECT_EQ(third.hot, Keys{});
  EXPECT_EQ(third.restart, Keys{"VELL_DB_PATH"});
  EXPECT_EQ(env("VELL_LOG_LEVEL"), "debug");
}

TEST_F(LoaderTest, NewKeyWithEmptyValueIsNoChange) {
  Write("# nothing yet\n");
  Loader l(path_);
  const auto boot = l.Boot();
  EXPECT_TRUE(boot.found);
  EXPECT_EQ(boot.applied, 0u);
  Write("VELL_LOG_LEVEL=\nVELL_NATS_URL=''\n");
  const auto r = l.Reload();
  EXPECT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.hot, Keys{});
  EXPECT_EQ(r.restart, Keys{});
  EXPECT_EQ(env("VELL_LOG_LEVEL"), std::nullopt);
}

TEST_F(LoaderTest, FailedReloadChangesNothing) {
  Write("VELL_LOG_LEVEL=info\n");
  Loader l(path_);
  ASSERT_TRUE(l.Boot().err.ok());
  Write("VELL_LOG_LEVEL=debug\nnot a setting\n");
  const auto bad = l.Reload();
  EXPECT_EQ(bad.err.text(), "config line 2: missing '=': \"not a setting\"");
  EXPECT_TRUE(bad.hot.empty() && bad.restart.empty());
  EXPECT_EQ(env("VELL_LOG_LEVEL"), "info");

  Write("VELL_LOG_LEVEL=debug\n");
  EXPECT_EQ(l.Reload().hot, Keys{"VELL_LOG_LEVEL"});
}

TEST_F(LoaderTest, ValueTheEnvironmentCannotHoldFailsBoot) {
  Write(std::string("VELL_DB_PATH=/a.db\nVELL_INSTANCE=a\0b\n", 35));
  const auto boot = Loader(path_).Boot();
  EXPECT_TRUE(boot.found);
  EXPECT_EQ(boot.applied, 1u);  // keys are taken in sorted order: VELL_DB_PATH first
  EXPECT_EQ(boot.err.text(), "setenv \"VELL_INSTANCE\": invalid argument");
  EXPECT_EQ(env("VELL_INSTANCE"), std::nullopt);
}

TEST_F(LoaderTest, ResolvePath) {
  EXPECT_EQ(ResolvePath(), "/etc/zul-vell/zul-vell.conf");
  ::setenv("VELL_CONFIG", "", 1);
  EXPECT_EQ(ResolvePath(), "/etc/zul-vell/zul-vell.conf");
  ::setenv("VELL_CONFIG", "/srv/vell.conf", 1);
  EXPECT_EQ(ResolvePath(), "/srv/vell.conf");
}

TEST(Keys, Tiers) {
  Keys hot;
  for (const auto& k : KnownKeys()) {
    EXPECT_FALSE(k.description.empty()) << k.key;
    EXPECT_EQ(TierOf(k.key), k.tier) << k.key;
    if (k.tier == Tier::Hot) hot.emplace_back(k.key);
  }
  EXPECT_EQ(KnownKeys().size(), 10u);
  EXPECT_EQ(hot, (Keys{"VELL_LOG_LEVEL", "VELL_DISK_MIN_FREE_PCT", "VELL_TESSEL_TRUST_BUNDLE"}));
  for (const char* unknown : {"VELL_TESSEL_ISSUER", "VELL_TESSEL_AUDIENCE", "vell_log_level", "", "PATH"})
    EXPECT_EQ(TierOf(unknown), Tier::Restart) << unknown;
  EXPECT_EQ(TierName(Tier::Hot), "hot");
  EXPECT_EQ(TierName(Tier::Restart), "restart");
}

// Collects the default logger's records.
class Capture : public logging::Handler {
 public:
  struct Line {
    logging::Level level;
    std::string msg;
    std::map<std::string, std::string> attrs;
  };
  bool Enabled(const base::Context&, logging::Level) const override { return true; }
  base::Error Handle(const base::Context&, const logging::Record& r) override {
    Line l{r.level, r.message, {}};
    for (const auto& a : r.attrs) l.attrs[a.key] = logging::ValueText(a.value);
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(l));
    return {};
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<logging::Attr>) override { return nullptr; }
  std::shared_ptr<Handler> WithGroup(std::string) override { return nullptr; }
  std::vector<Line> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

TEST_F(LoaderTest, EnvFloat) {
  const logging::Logger previous = logging::Default();
  auto capture = std::make_shared<Capture>();
  logging::SetDefault(logging::Logger(capture));
  struct Case {
    std::optional<std::string> value;
    double want;
    bool warns;
  };
  const Case cases[] = {
      {std::nullopt, 10, false}, {"", 10, false},     {"12.5", 12.5, false}, {"+3", 3, false},
      {"-1", -1, false},         {"1e2", 100, false}, {"0", 0, false},       {"250", 250, false},
      {"ten", 10, true},         {"5%", 10, true},    {" 5", 10, true},      {"5 ", 10, true},
      {"1e400", 10, true},       {"+-1", 10, true},   {"1,5", 10, true},     {"0x10", 10, true},
  };
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("VELL_DISK_MIN_FREE_PCT", c.value->c_str(), 1);
    else
      ::unsetenv("VELL_DISK_MIN_FREE_PCT");
    const std::string name = c.value.value_or("<unset>");
    EXPECT_EQ(envFloat("VELL_DISK_MIN_FREE_PCT", 10), c.want) << name;
    const auto lines = capture->Take();
    if (!c.warns) {
      EXPECT_TRUE(lines.empty()) << name;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_EQ(lines[0].level, logging::Level::Warn);
    EXPECT_EQ(lines[0].msg, "ignoring unparseable env value");
    EXPECT_EQ(lines[0].attrs, (std::map<std::string, std::string>{
                                  {"key", "VELL_DISK_MIN_FREE_PCT"}, {"value", *c.value}, {"using", "10"}}));
  }
  logging::SetDefault(previous);
}

}  // namespace
}  // namespace config
