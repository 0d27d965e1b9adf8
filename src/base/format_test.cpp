#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace base {
namespace {

TEST(Quote, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {"äöü €", "\"äöü €\""},
      {"😀", "\"😀\""},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\u00a0", R"("\u00a0")"},
      {"\u2028", R"("\u2028")"},
      {"\ufeff", R"("\ufeff")"},
      {"\U000E0001", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(FormatFloat, ShortestGoForm) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {10, "10"},          {2.5, "2.5"},        {1e6, "1e+06"},       {123456, "123456"},
      {1234567, "1.234567e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-3.25, "-3.25"},
      {0, "0"},            {1e21, "1e+21"},     {1e100, "1e+100"},    {0.1, "0.1"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.in;
}

TEST(Sprintf, Verbs) {
  EXPECT_EQ(Sprintf("%d items, %s, %q", 3, "x", "a\"b"), R"(3 items, x, "a\"b")");
  EXPECT_EQ(Sprintf("[%-15s|%5s|%03d]", "building", "ab", 7), "[building       |   ab|007]");
  EXPECT_EQ(Sprintf("%-15s|", "äöü"), "äöü            |");  // width counts characters
  EXPECT_EQ(Sprintf("%v %v %v", true, 2.5, std::vector<std::string>{"a", "b"}), "true 2.5 [a b]");
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{}), "[]");
  EXPECT_EQ(Sprintf("%x %x", 255, "hi"), "ff 6869");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%s", Error::New("boom")), "boom");
  EXPECT_EQ(Sprintf("%d"), "%!d(MISSING)");
  EXPECT_EQ(Sprintf("x", 1), "x%!(EXTRA 1)");
  EXPECT_EQ(Sprintf("%g", 1e6), "1e+06");
  EXPECT_EQ(Sprintf("%d", std::uint64_t{18446744073709551615u}), "18446744073709551615");
}

}  // namespace
}  // namespace base
