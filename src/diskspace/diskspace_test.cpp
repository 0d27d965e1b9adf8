#include "diskspace/diskspace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/format.h"

namespace diskspace {
namespace {

// Statistics from a table: a path maps to its space, or to no entry (a failure naming it).
StatFunc fakeStat(std::map<std::string, Space> table) {
  return [table = std::move(table)](const std::string& path) -> base::Result<Space> {
    const auto it = table.find(path);
    if (it == table.end()) return base::Fail(base::Errorf("diskspace: statfs %q: no such file or directory", path));
    return it->second;
  };
}

TEST(Usage, RealFileSystem) {
  const std::string dir = std::filesystem::temp_directory_path().string();
  const auto space = Usage(dir);
  ASSERT_TRUE(space) << space.error().text();
  EXPECT_GT(space->total, 0u);
  EXPECT_LE(space->available, space->total);
  const auto pct = FreePercent(dir);
  ASSERT_TRUE(pct) << pct.error().text();
  EXPECT_GE(*pct, 0);
  EXPECT_LE(*pct, 100);

  const auto missing = Usage("/nonexistent/vell \"disk\"");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "diskspace: statfs \"/nonexistent/vell \\\"disk\\\"\": no such file or directory");
  EXPECT_EQ(missing.error().Unwrap().text(), "no such file or directory");
  EXPECT_EQ(FreePercent("/nonexistent/x").error().text(),
            "diskspace: statfs \"/nonexistent/x\": no such file or directory");
  EXPECT_EQ(Usage(std::string("/\0tmp", 5)).error().text(), "diskspace: statfs \"/\\x00tmp\": invalid argument");
}

TEST(FreePercent, ZeroTotalBytes) {
  const auto stat = fakeStat({{"/proc", {0, 0}}, {"/half", {512, 1024}}});
  const auto zero = FreePercent("/proc", stat);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "diskspace: \"/proc\" reports zero total bytes");
  EXPECT_EQ(FreePercent("/half", stat).value_or(-1), 50);
}

TEST(Check, Cases) {
  const auto stat = fakeStat({
      {"/almost", {996, 10000}},  // 9.96 %
      {"/ten", {1000, 10000}},    // exactly 10 %
      {"/a", {3000, 10000}},
      {"/b", {3000, 10000}},  // the same as /a
      {"/full", {0, 10000}},
      {"/roomy", {9000, 10000}},
      {"/zero", {0, 0}},
  });
  const std::string missing = "diskspace: statfs \"/missing\": no such file or directory";
  const std::string zero = "diskspace: \"/zero\" reports zero total bytes";
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::string path;
    bool low;
    std::string err;
    double pct;
  };
  const Case cases[] = {
      {"just below the threshold is low", {"/roomy", "/almost"}, "/almost", true, "", 9.96},
      {"at the threshold is not low", {"/ten", "/roomy"}, "/ten", false, "", 10},
      {"equal percentages report the first", {"/a", "/b"}, "/a", false, "", 30},
      {"empty paths are skipped", {"", "/b", "", "/a"}, "/b", false, "", 30},
      {"an empty file system", {"/roomy", "/full"}, "/full", true, "", 0},
      {"failures beside a measurement keep the verdict",
       {"/missing", "/roomy", "/zero"},
       "/roomy",
       false,
       missing + "\n" + zero,
       90},
      {"nothing measurable", {"/missing", "", "/zero"}, "", false, missing + "\n" + zero, 0},
      {"one unmeasurable path", {"/zero"}, "", false, zero, 0},
      {"no paths", {}, "", false, "", 0},
      {"only empty paths", {"", ""}, "", false, "", 0},
  };
  for (const auto& c : cases) {
    const CheckResult got = Check(c.paths, 10, stat);
    EXPECT_EQ(got.path, c.path) << c.name;
    EXPECT_EQ(got.low, c.low) << c.name;
    EXPECT_EQ(got.err.text(), c.err) << c.name;
    EXPECT_DOUBLE_EQ(got.pct, c.pct) << c.name;
  }
}

TEST(Check, JoinedErrorKeepsTheFirstCause) {
  const base::Error first = base::Error::New("first");
  int calls = 0;
  const CheckResult got = Check({"/x", "/y"}, 10, [&](const std::string& p) -> base::Result<Space> {
    return base::Fail(calls++ == 0 ? first : base::Errorf("second %s", p));
  });
  EXPECT_EQ(got.err.text(), "first\nsecond /y");
  EXPECT_TRUE(Is(got.err, first));
}

TEST(Check, RealPaths) {
  const std::string dir = std::filesystem::temp_directory_path().string();
  const CheckResult got = Check({dir, "/nonexistent/vell"}, 0);
  EXPECT_EQ(got.path, dir);
  EXPECT_FALSE(got.low);
  EXPECT_EQ(got.err.text(), "diskspace: statfs \"/nonexistent/vell\": no such file or directory");
  EXPECT_GE(got.pct, 0);
}

}  // namespace
}  // namespace diskspace
