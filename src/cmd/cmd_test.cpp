// Golden-output tests of the built binary: what a user sees on each stream, and the exit status.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "base/format.h"
#include "cmd/buildinfo.h"
#include "store/testutil.h"

extern char** environ;

namespace cmd {
namespace {

struct Result {
  int status = -1;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Result RunBinary(std::vector<std::string> args) {
  static int counter = 0;
  const std::string bin = std::string(std::getenv("VELL_TEST_BINARY_DIR")) + "/zul-vell";
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(++counter);
  const std::string out_path = "/tmp/vell-cmd-out-" + tag, err_path = "/tmp/vell-cmd-err-" + tag;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv{const_cast<char*>(bin.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  Result r;
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = Slurp(out_path);
  r.err = Slurp(err_path);
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  return r;
}

std::string Golden(const char* name) { return Slurp(std::string(VELL_CMD_TESTDATA) + "/" + name); }

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST(Binary, NoArgumentsPrintsUsage) {
  Result r = RunBinary({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Golden("usage.golden"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 14);
}

TEST(Binary, Version) {
  const std::string want = base::Sprintf("zul-vell %s (%s/%s) commit=%s built=%s\n", Version, OS, Arch, Commit, BuildTime);
  for (auto args : {std::vector<std::string>{"version"}, std::vector<std::string>{"version", "extra", "words"}}) {
    Result r = RunBinary(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(Version, "0.18.0");
  EXPECT_EQ(OS, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(Arch, "amd64");
#endif
  EXPECT_TRUE(base::Instant::Parse(BuildTime)) << BuildTime;
}

TEST(Binary, UnknownCommands) {
  for (std::string word : {"Serve", "--help", "-h", "help", "VERSION", ""}) {
    Result r = RunBinary({word});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, "unknown command: " + word + "\n");
  }
}

TEST(Binary, Domains) {
  Result r = RunBinary({"domains", "ignored"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Golden("domains.golden"));
  EXPECT_EQ(r.err, "");
}

TEST(Binary, InitSeedsAndReseeds) {
  store::testing::TempDir dir;
  const std::string db = dir.File("x.db");
  Result first = RunBinary({"init", "--domain", "building", "--db", db});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "Domain: Building Management (building)\nSeeded: 45 quads into " + db +
                           "\nEntity types: 22\nInstance pattern: bld-{building-id}\n");
  EXPECT_EQ(first.err, "");
  {
    store::testing::RawDB raw(db);
    EXPECT_EQ(raw.One("SELECT COUNT(*), COUNT(DISTINCT appended_at) FROM quads WHERE valid_to IS NULL"), "45|1");
  }
  Result second = RunBinary({"init", "--db", db, "--domain", "building"});  // either order
  EXPECT_EQ(second.status, 0) << second.err;
  store::testing::RawDB raw(db);
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM quads"), "90");
  EXPECT_EQ(raw.One("SELECT COUNT(DISTINCT json_extract(ctx, '$.provenance.reason')) FROM quads"), "1");
}

TEST(Binary, InitRefusals) {
  store::testing::TempDir dir;
  const std::string db = dir.File("x.db");
  const std::string usage = "error: usage: zul-vell init --domain <name> --db <path>\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"init", "--db", db}, usage},
      {{"init", "--db", db, "--domain"}, usage},
      {{"init", "--domain", "", "--db", db}, usage},
      {{"init"}, usage},
      {{"init", "--domain", "nope", "--db", db},
       "error: domain: unknown domain \"nope\"\navailable domains: [accounting building inventory organization school]\n"},
  };
  for (const auto& c : cases) {
    Result r = RunBinary(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(Exists(db));
  }
}

TEST(Binary, InitReportsUnusableDatabases) {
  store::testing::TempDir dir;
  Result missing = RunBinary({"init", "--domain", "school", "--db", dir.File("no/such/dir/x.db")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_TRUE(missing.err.starts_with("error: open store: store: migrate 001_initial.sql: ")) << missing.err;

  const std::string junk = dir.File("junk.db");
  std::ofstream(junk) << "plain text, not a database file at all, but long enough to look like one\n";
  Result notdb = RunBinary({"init", "--domain", "school", "--db", junk});
  EXPECT_EQ(notdb.status, 1);
  EXPECT_TRUE(notdb.err.starts_with("error: open store: store: migrate 001_initial.sql: ")) << notdb.err;

  // A database file that cannot be written: the step that needs to write reports it.
  const std::string ro = dir.File("ro.db");
  ASSERT_EQ(RunBinary({"init", "--domain", "school", "--db", ro}).status, 0);
  chmod(ro.c_str(), 0444);
  chmod(dir.File("").c_str(), 0555);
  // Permissions do not stop a privileged user; the immutable attribute does.
  bool immutable = false;
  if (access(ro.c_str(), W_OK) == 0) {
    immutable = std::system(("chattr +i " + ro + " 2>/dev/null").c_str()) == 0;
    if (!immutable) {
      chmod(dir.File("").c_str(), 0755);
      GTEST_SKIP() << "cannot make a file read-only here";
    }
  }
  Result readonly = RunBinary({"init", "--domain", "school", "--db", ro});
  if (immutable) std::system(("chattr -i " + ro).c_str());
  chmod(dir.File("").c_str(), 0755);
  EXPECT_EQ(readonly.status, 1);
  EXPECT_TRUE(readonly.err.starts_with("error: ")) << readonly.err;
  EXPECT_EQ(readonly.out, "");
}

TEST(Binary, FailedModesReportThroughTheLogger) {
  // A bad configuration file stops serve before its logging is installed.
  const std::string conf = "/tmp/vell-cmd-conf-" + std::to_string(getpid());
  std::ofstream(conf) << "# settings\n\nVELL_LOG_LEVEL debug\n";
  setenv("VELL_CONFIG", conf.c_str(), 1);
  Result serve = RunBinary({"serve"});
  unsetenv("VELL_CONFIG");
  std::remove(conf.c_str());
  EXPECT_EQ(serve.status, 1);
  EXPECT_EQ(serve.out, "");
  EXPECT_NE(serve.err.find(" ERROR serve failed error=\"config " + conf +
                           ": config line 3: missing '=': \\\"VELL_LOG_LEVEL debug\\\"\"\n"),
            std::string::npos)
      << serve.err;

  // serve-mcp installs its JSON-line logging on standard error before it checks its arguments.
  Result mcp = RunBinary({"serve-mcp"});
  EXPECT_EQ(mcp.status, 1);
  EXPECT_EQ(mcp.out, "");
  EXPECT_NE(mcp.err.find(R"("level":"ERROR","msg":"serve-mcp failed","error":"usage: zul-vell serve-mcp --db path/to/quads.db"})"),
            std::string::npos)
      << mcp.err;
}

}  // namespace
}  // namespace cmd
