#include "base/embed.h"

#include <gtest/gtest.h>

namespace base {
const EmbeddedFS& testdata();

namespace {

TEST(Embed, ListsAndReads) {
  const EmbeddedFS& fs = testdata();
  auto top = fs.ReadDir(".");
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].name, "testdata");
  EXPECT_TRUE((*top)[0].is_dir);

  auto dir = fs.ReadDir("testdata");
  ASSERT_TRUE(dir);
  ASSERT_EQ(dir->size(), 2u);
  EXPECT_EQ((*dir)[0].name, "a.txt");
  EXPECT_FALSE((*dir)[0].is_dir);
  EXPECT_EQ((*dir)[1].name, "sub");
  EXPECT_TRUE((*dir)[1].is_dir);

  EXPECT_EQ(*fs.ReadFile("testdata/a.txt"), "alpha");
  EXPECT_EQ(*fs.ReadFile("testdata/sub/b.txt"), "beta");
  EXPECT_EQ(*fs.ReadFile("testdata/sub/empty.txt"), "");

  auto missing = fs.ReadFile("testdata/nope.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().text(), "open testdata/nope.txt: file does not exist");
  EXPECT_FALSE(fs.ReadDir("nope"));
  EXPECT_FALSE(fs.ReadFile("testdata/sub"));
}

}  // namespace
}  // namespace base
