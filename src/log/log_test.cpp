/*
 * Tests the logging handlers: how level words are read, the JSON line form with bound attributes
 * and a level variable changed between records, fan-out to members that each keep their own
 * minimum, and the plain text line. Capture hands a handler the descriptor of a temporary file and
 * reads everything back from offset zero, so reading does not depend on where the handler left the
 * file position. Memory stands in for a real handler: it keeps a copy of each record with its
 * bound attributes put first, letting the fan-out test check what each member received.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

namespace logging {
namespace {

// Captures what a handler writes to its file descriptor.
class Capture {
 public:
  // tmpfile opens an anonymous file that is removed when it is closed in the destructor, so each
  // test gets its own empty output.
  Capture() : f_(std::tmpfile()) {}
  ~Capture() { std::fclose(f_); }
  int fd() const { return fileno(f_); }
  std::string Text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    // pread reads at an explicit offset and leaves the descriptor's position alone, so Text can be
    // called more than once; the loop stops at end of file (0) or on an error (-1).
    while ((n = pread(fd(), buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  FILE* f_;
};

// A handler that remembers what reached it.
struct Memory : Handler {
  // Debug by default, so every level is enabled until a test raises it.
  Level min = Level::Debug;
  // Not owned: points at the test's vector, and copies made by WithAttrs share it.
  std::vector<Record>* seen;
  std::vector<Attr> bound;
  explicit Memory(std::vector<Record>* s) : seen(s) {}
  bool Enabled(const base::Context&, Level l) const override { return l >= min; }
  base::Error Handle(const base::Context&, const Record& r) override {
    Record copy = r;
    // Bound attributes go before the record's own, the order the fan-out test expects.
    copy.attrs.insert(copy.attrs.begin(), bound.begin(), bound.end());
    seen->push_back(copy);
    // Every record is answered with an error, while the fan-out handler still delivers to the
    // other members.
    return base::Error::New("member failure is ignored");
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> a) override {
    // The copy takes min as it is now; a later change to the original does not reach it, so the
    // test sets a->min before binding attributes.
    auto h = std::make_shared<Memory>(*this);
    h->bound.insert(h->bound.end(), a.begin(), a.end());
    return h;
  }
  std::shared_ptr<Handler> WithGroup(std::string) override { return std::make_shared<Memory>(*this); }
};

TEST(Log, LevelWords) {
  struct Case {
    const char* in;
    Level want;
  } cases[] = {{"debug", Level::Debug}, {"Debug", Level::Debug},   {"WARNING", Level::Warn}, {"warn", Level::Warn},
               {"error", Level::Error}, {" debug", Level::Info},   {"trace", Level::Info},   {"", Level::Info},
               {"info", Level::Info},   {"ERROR ", Level::Info}};
  // Matching ignores case but not spaces: " debug" and "ERROR " both fall through to info.
  for (const auto& c : cases) EXPECT_EQ(parseLogLevel(c.in), c.want) << c.in;
}

TEST(Log, JSONLineFormat) {
  Capture cap;
  LevelVar level(Level::Info);
  Logger l(NewJSONHandler(cap.fd(), &level));
  // Chained With calls stack up, so element is written before request_id.
  l = l.With({{"element", "zul-vell"}}).With({{"request_id", "abc"}});
  l.Info("authz: allowed", {{"op", "vell:append"}, {"n", 3}, {"ratio", 2.5}, {"ok", true},
                            {"chain", std::vector<std::string>{"a", "b"}}, {"error", base::Error::New("boom <x>")}});
  // Dropped: Debug is below the variable's Info.
  l.Debug("hidden");
  // The handler reads the variable on each record, so the change applies to the very next call.
  level.Set(Level::Debug);
  l.Debug("shown");
  level.Set(Level::Error);
  l.Warn("hidden too");
  const std::string text = cap.Text();
  // The error attribute appears as its message text, and "<x>" must come through unescaped.
  std::regex line1(
      R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)","level":"INFO","msg":"authz: allowed",)re"
      R"re("element":"zul-vell","request_id":"abc","op":"vell:append","n":3,"ratio":2.5,"ok":true,"chain":\["a","b"\],)re"
      R"re("error":"boom <x>"\}\n)re"
      R"re(\{"time":"[^"]+","level":"DEBUG","msg":"shown","element":"zul-vell","request_id":"abc"\}\n)re");
  EXPECT_TRUE(std::regex_match(text, line1)) << text;
}

TEST(Log, MultiHandlerFansOutToEnabledMembers) {
  std::vector<Record> a_seen, b_seen;
  auto a = std::make_shared<Memory>(&a_seen);
  auto b = std::make_shared<Memory>(&b_seen);
  a->min = Level::Warn;
  auto multi = NewMultiHandler({a, b});
  // Enabled because b still accepts Debug, though a does not.
  EXPECT_TRUE(multi->Enabled({}, Level::Debug));
  Logger l(multi->WithAttrs({{"element", "zul-vell"}}));
  l.Info("one", {{"k", "v"}});
  l.Error("two");
  // a's minimum is Warn, so only the Error record "two" reaches it.
  ASSERT_EQ(a_seen.size(), 1u);
  EXPECT_EQ(a_seen[0].message, "two");
  ASSERT_EQ(b_seen.size(), 2u);
  ASSERT_EQ(b_seen[0].attrs.size(), 2u);
  EXPECT_EQ(b_seen[0].attrs[0].key, "element");
  EXPECT_EQ(b_seen[0].attrs[1].key, "k");

  a->min = b->min = Level::Error;
  // With both members at Error, the fan-out reports Warn disabled.
  EXPECT_FALSE(NewMultiHandler({a, b})->Enabled({}, Level::Warn));
}

TEST(Log, TextHandlerForm) {
  Capture cap;
  Logger l(NewTextHandler(cap.fd(), Level::Info));
  l.Error("serve failed", {{"error", base::Error::New("open store: bad path")}, {"n", 1}, {"plain", "x"}});
  // The error message with spaces appears quoted, while the one-word value x is written bare.
  std::regex want(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR serve failed error="open store: bad path" n=1 plain=x\n)");
  EXPECT_TRUE(std::regex_match(cap.Text(), want)) << cap.Text();
}

}  // namespace
}  // namespace logging
