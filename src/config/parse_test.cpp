#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "config/config.h"

namespace config {
namespace {

// Hands text out in pieces of at most chunk bytes, the way a slow file or pipe would.
ReadFunc chunked(std::string text, std::size_t chunk) {
  return
      [text = std::move(text), chunk, pos = std::size_t{0}](std::span<char> buf) mutable -> base::Result<std::size_t> {
        const std::size_t n = std::min({chunk, buf.size(), text.size() - pos});
        std::memcpy(buf.data(), text.data() + pos, n);
        pos += n;
        return n;
      };
}

struct Case {
  const char* name;
  std::string text;
  Values want;
  std::string err;  // empty: success
};

TEST(Parse, Lines) {
  const std::vector<Case> cases = {
      {"empty file", "", {}, ""},
      {"only blanks and comments", "\n   \n# a comment\n  \t# indented = comment\n", {}, ""},
      {"blanks around key, = and quoted value",
       "VELL_DB_PATH   =   '/var/lib/vell/db'   \n",
       {{"VELL_DB_PATH", "/var/lib/vell/db"}},
       ""},
      {"key trimmed, value keeps inner blanks", " \tK \t= a  b \n", {{"K", "a  b"}}, ""},
      {"value may hold =", "VELL_NATS_URL=nats://h:4222/?a=b=c\n", {{"VELL_NATS_URL", "nats://h:4222/?a=b=c"}}, ""},
      {"quotes of any kind and number at either end",
       "A=\"abc\"\nB='abc'\nC=\"abc'\nD='\"abc\"'\nE=a\"b'c\nF=\"\"\nG=\" abc \"\nH='''\n",
       {{"A", "abc"}, {"B", "abc"}, {"C", "abc"}, {"D", "abc"}, {"E", "a\"b'c"}, {"F", ""}, {"G", " abc "}, {"H", ""}},
       ""},
      {"empty value", "A=\nB=   \n", {{"A", ""}, {"B", ""}}, ""},
      {"a later line replaces an earlier one", "A=1\nB=2\nA=3\n", {{"A", "3"}, {"B", "2"}}, ""},
      {"carriage returns before line ends dropped", "A=1\r\nB='2'\r\nC=3\r", {{"A", "1"}, {"B", "2"}, {"C", "3"}}, ""},
      {"last line without a line ending", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}, ""},
      {"no comments after a value", "A=1 # one\n", {{"A", "1 # one"}}, ""},
      {"unicode white space trimmed", "A=\u00a0x y\u3000\n\u2003B\u00a0=\u00a02\n", {{"A", "x y"}, {"B", "2"}}, ""},
      {"line starting with =", "A=1\n=value\n", {}, "config line 2: empty key"},
      {"blank key", "  \t = value", {}, "config line 1: empty key"},
      {"no = quotes the trimmed line",
       "A=1\n   just some\ttext  \n",
       {},
       "config line 2: missing '=': \"just some\\ttext\""},
      {"skipped lines count for line numbers",
       "\n  # comment\n\nA=1\r\nbroken\n",
       {},
       "config line 5: missing '=': \"broken\""},
      {"format error ends the parse", "bad\nA=1\n=x\n", {}, "config line 1: missing '=': \"bad\""},
  };
  for (const auto& c : cases) {
    for (const std::size_t chunk : {std::size_t{1 << 20}, std::size_t{1}, std::size_t{3}}) {
      const Parsed got = chunk == (1 << 20) ? Parse(c.text) : Parse(chunked(c.text, chunk));
      EXPECT_EQ(got.err.text(), c.err) << c.name << " (chunk " << chunk << ")";
      EXPECT_EQ(got.values, c.want) << c.name << " (chunk " << chunk << ")";
    }
  }
}

TEST(Parse, LineLengthLimit) {
  const std::string longest = "K=" + std::string(kMaxLineBytes - 2, 'x');  // exactly the limit
  // The empty ending puts the line last in the file.
  for (const std::string ending : {"", "\n", "\r\n"}) {
    for (const std::size_t chunk : {std::size_t{7}, std::size_t{4096}, std::size_t{1 << 20}}) {
      const Parsed got = Parse(chunked("A=1\n" + longest + ending + (ending.empty() ? "" : "B=2\n"), chunk));
      const std::string what = base::Sprintf("ending %q, chunk %d", ending, chunk);
      ASSERT_TRUE(got.err.ok()) << what << ": " << got.err.text();
      EXPECT_EQ(got.values.at("K").size(), kMaxLineBytes - 2) << what;
    }
  }

  // One byte more fails the read; the lines before it are kept.
  for (const std::string ending : {"", "\n", "\r\n"}) {
    for (const std::size_t chunk : {std::size_t{7}, std::size_t{1 << 20}}) {
      const Parsed got =
          Parse(chunked("A=1\n# two\n" + longest + "y" + ending + (ending.empty() ? "" : "B=2\n"), chunk));
      const std::string what = base::Sprintf("ending %q, chunk %d", ending, chunk);
      EXPECT_TRUE(Is(got.err, ErrLineTooLong)) << what;
      EXPECT_EQ(got.err.text(), "config line 3: longer than 65536 bytes") << what;
      EXPECT_EQ(got.values, (Values{{"A", "1"}})) << what;
    }
  }
}

TEST(Parse, ReadErrorKeepsTheLinesReadSoFar) {
  const base::Error broken = base::Error::New("read /etc/x: input/output error");
  int calls = 0;
  const Parsed got = Parse([&](std::span<char> buf) -> base::Result<std::size_t> {
    if (calls++ > 0) return base::Fail(broken);
    const std::string_view text = "A=1\nB=2\nC=partial";
    std::memcpy(buf.data(), text.data(), text.size());
    return text.size();
  });
  EXPECT_EQ(got.err, broken);
  EXPECT_EQ(got.values, (Values{{"A", "1"}, {"B", "2"}}));
}

}  // namespace
}  // namespace config
