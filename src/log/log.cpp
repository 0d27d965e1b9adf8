/*
 * Formats log records as JSON or key=value text lines and writes them to a file descriptor. Both
 * formats share StreamHandler, which tests the minimum level, calls Derived::Format, appends a
 * newline and writes under a mutex shared by every handler copied from the same stream. WithAttrs
 * and WithGroup return modified copies; bound attributes keep the groups open when they were
 * bound, while record attributes go under the groups open at that point. MultiHandler passes each
 * record to every member that accepts its level. The process default handler starts as text on
 * stderr at Info and is read and replaced under a mutex.
 */
#include "log/log.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"

namespace logging {
namespace {

// Writes the whole buffer; failures are ignored, as a log stream has nowhere to report them.
void WriteAll(int fd, const std::string& s) {
  // Partial writes advance done and the loop resumes; EINTR retries, while any other error or a
  // zero-byte write stops silently.
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The final branch handles the one remaining alternative, a list of strings, written as a JSON
// array.
void WriteJSONValue(base::json::Writer& w, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) w.String(x);
        else if constexpr (std::is_same_v<T, std::int64_t>) w.Int(x);
        else if constexpr (std::is_same_v<T, double>) w.Double(x);
        else if constexpr (std::is_same_v<T, bool>) w.Bool(x);
        else if constexpr (std::is_same_v<T, base::Error>) w.String(x.text());
        else {
          w.BeginArray();
          for (const auto& s : x) w.String(s);
          w.EndArray();
        }
      },
      v);
}

// Attributes bound by WithAttrs, each under the groups open at the time.
struct Bound {
  // A snapshot of the groups open at WithAttrs time, so later WithGroup calls do not move these
  // attributes.
  std::vector<std::string> groups;
  Attr attr;
};

// What both line handlers share: the stream, its lock, the minimum level (read from a
// variable or fixed), and the attributes and groups bound by WithAttrs and WithGroup.
// Derived supplies Format(record) -> line.
template <class Derived>
class StreamHandler : public Handler {
 public:
  StreamHandler(int fd, const LevelVar* var, Level fixed)
      : fd_(fd), var_(var), fixed_(fixed), mu_(std::make_shared<std::mutex>()) {}

  bool Enabled(const base::Context&, Level level) const override {
    // The level variable is read on every call, so changes take effect without rebuilding the
    // handler; fixed_ is used only when var_ is null.
    return static_cast<int>(level) >= static_cast<int>(var_ ? var_->Get() : fixed_);
  }

  base::Error Handle(const base::Context&, const Record& r) override {
    // Formatting happens outside the lock; only the write is serialized.
    std::string line = static_cast<const Derived*>(this)->Format(r);
    line.push_back('\n');
    std::lock_guard lock(*mu_);
    WriteAll(fd_, line);
    return {};
  }

  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) override {
    // The copy shares fd, level source and mutex with the original, so output from both handlers
    // never interleaves within a line.
    auto h = std::make_shared<Derived>(static_cast<const Derived&>(*this));
    for (auto& a : attrs) h->bound_.push_back({groups_, std::move(a)});
    return h;
  }

  std::shared_ptr<Handler> WithGroup(std::string name) override {
    auto h = std::make_shared<Derived>(static_cast<const Derived&>(*this));
    // An empty group name returns an unchanged copy.
    if (!name.empty()) h->groups_.push_back(std::move(name));
    return h;
  }

 protected:
  std::vector<Bound> bound_;
  std::vector<std::string> groups_;

 private:
  int fd_;
  const LevelVar* var_;
  Level fixed_;
  std::shared_ptr<std::mutex> mu_;  // shared by the handlers derived from one stream
};

class JSONHandler : public StreamHandler<JSONHandler> {
 public:
  using StreamHandler::StreamHandler;

  std::string Format(const Record& r) const {
    base::json::Writer w;
    w.BeginObject();
    // A zero record time falls back to the current time.
    w.Key("time").String((r.time.IsZero() ? base::Instant::Now() : r.time).Local().Format());
    w.Key("level").String(LevelName(r.level));
    w.Key("msg").String(r.message);
    std::vector<std::string> open;
    // Closes open objects back to the shared prefix and opens the rest; for example, open [a, b]
    // and groups [a, c] give common 1, so b is closed and c is opened.
    auto enter = [&](const std::vector<std::string>& groups) {
      std::size_t common = 0;
      while (common < open.size() && common < groups.size() && open[common] == groups[common]) ++common;
      while (open.size() > common) {
        w.EndObject();
        open.pop_back();
      }
      for (std::size_t i = common; i < groups.size(); ++i) {
        w.Key(groups[i]).BeginObject();
        open.push_back(groups[i]);
      }
    };
    for (const auto& b : bound_) {
      enter(b.groups);
      w.Key(b.attr.key);
      WriteJSONValue(w, b.attr.value);
    }
    // Groups are opened for record attributes only if some exist, so a record without attributes
    // produces no empty group objects.
    if (!r.attrs.empty()) enter(groups_);
    for (const auto& a : r.attrs) {
      w.Key(a.key);
      WriteJSONValue(w, a.value);
    }
    // Entering an empty path closes every object still open before the outer object ends.
    enter({});
    w.EndObject();
    return w.Take();
  }
};

// Quotes empty values, invalid UTF-8, spaces and control characters, '=', '"' and DEL, so
// key=value pairs stay parseable.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto r = base::utf8::Decode(s, i);
    if (!r.valid || r.value <= ' ' || r.value == '=' || r.value == '"' || r.value == 0x7F) return true;
    i += r.size;
  }
  return false;
}

class TextHandler : public StreamHandler<TextHandler> {
 public:
  using StreamHandler::StreamHandler;

  std::string Format(const Record& r) const {
    // The stamp is built from whole seconds in local time; any sub-second part is dropped.
    const base::Instant t = (r.time.IsZero() ? base::Instant::Now() : r.time).Local();
    const std::time_t secs = static_cast<std::time_t>(t.Unix());
    std::tm tm{};
    localtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::string line = std::string(stamp) + " " + std::string(LevelName(r.level)) + " " + r.message;
    auto add = [&](const std::string& prefix, const Attr& a) {
      std::string v = ValueText(a.value);
      line += " " + prefix + a.key + "=" + (NeedsQuoting(v) ? base::Quote(v) : v);
    };
    // Groups become dotted key prefixes, such as a.b.key=v.
    for (const auto& b : bound_) add(Prefix(b.groups), b.attr);
    for (const auto& a : r.attrs) add(Prefix(groups_), a);
    return line;
  }

 private:
  static std::string Prefix(const std::vector<std::string>& groups) {
    std::string p;
    for (const auto& g : groups) p += g + ".";
    return p;
  }
};

class MultiHandler : public Handler {
 public:
  explicit MultiHandler(std::vector<std::shared_ptr<Handler>> members) : members_(std::move(members)) {}

  // Accepts a level if any member does; Handle then asks each member again.
  bool Enabled(const base::Context& ctx, Level level) const override {
    return std::any_of(members_.begin(), members_.end(), [&](const auto& m) { return m->Enabled(ctx, level); });
  }

  base::Error Handle(const base::Context& ctx, const Record& r) override {
    for (const auto& m : members_)
      if (m->Enabled(ctx, r.level)) {
        // Each member gets its own copy of the record; member errors are ignored and Handle always
        // succeeds.
        Record copy = r;
        (void)m->Handle(ctx, copy);
      }
    return {};
  }

  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) override {
    std::vector<std::shared_ptr<Handler>> out;
    for (const auto& m : members_) out.push_back(m->WithAttrs(attrs));
    return std::make_shared<MultiHandler>(std::move(out));
  }

  std::shared_ptr<Handler> WithGroup(std::string name) override {
    std::vector<std::shared_ptr<Handler>> out;
    for (const auto& m : members_) out.push_back(m->WithGroup(name));
    return std::make_shared<MultiHandler>(std::move(out));
  }

 private:
  std::vector<std::shared_ptr<Handler>> members_;
};

std::mutex g_default_mu;
std::shared_ptr<Handler>& DefaultHandler() {
  // Created once, on first use, as text to stderr at Info.
  static std::shared_ptr<Handler> h = NewTextHandler(STDERR_FILENO, Level::Info);
  return h;
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only for a value outside the four named levels.
  return "INFO";
}

Level parseLogLevel(std::string_view text) {
  std::string s(text);
  // Comparison ignores case, and any unknown text, the empty string included, becomes Info.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (s == "debug") return Level::Debug;
  if (s == "warn" || s == "warning") return Level::Warn;
  if (s == "error") return Level::Error;
  return Level::Info;
}

std::string ValueText(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, std::int64_t>) return std::to_string(x);
        else if constexpr (std::is_same_v<T, double>) return base::FormatFloat(x);
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, base::Error>) return x.text();
        else return base::Sprintf("%v", x);
      },
      v);
}

std::shared_ptr<Handler> NewJSONHandler(int fd, const LevelVar* level) {
  // When level is null, this falls back to a fixed Info minimum.
  return std::make_shared<JSONHandler>(fd, level, Level::Info);
}
std::shared_ptr<Handler> NewJSONHandler(int fd, Level fixed) { return std::make_shared<JSONHandler>(fd, nullptr, fixed); }
std::shared_ptr<Handler> NewTextHandler(int fd, Level min) { return std::make_shared<TextHandler>(fd, nullptr, min); }
std::shared_ptr<Handler> NewMultiHandler(std::vector<std::shared_ptr<Handler>> members) {
  return std::make_shared<MultiHandler>(std::move(members));
}

void Logger::Log(const base::Context& ctx, Level level, std::string_view msg, std::vector<Attr> attrs) const {
  // The level is tested before the record is built, so disabled levels cost no allocation.
  if (!h_->Enabled(ctx, level)) return;
  Record r{base::Instant::Now(), level, std::string(msg), std::move(attrs)};
  (void)h_->Handle(ctx, r);
}

Logger Default() {
  std::lock_guard lock(g_default_mu);
  // The lock covers reading the shared pointer, which SetDefault may replace at the same time.
  return Logger(DefaultHandler());
}

void SetDefault(Logger l) {
  std::lock_guard lock(g_default_mu);
  DefaultHandler() = l.handler();
}

}  // namespace logging
