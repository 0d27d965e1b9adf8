// Structured logging: records with typed attributes, handlers (JSON lines, plain text,
// fan-out), the process-wide level variable and default logger. Every module logs through
// the default logger; the handler behind it is swapped atomically at start-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/instant.h"

namespace logging {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level l);

// Level words: the whole value lower-cased, not trimmed; "debug", "warn"/"warning", "error";
// anything else is info.
Level parseLogLevel(std::string_view text);

// The minimum level of a stream, read on every record and replaced atomically.
class LevelVar {
 public:
  explicit LevelVar(Level l = Level::Info) : v_(static_cast<int>(l)) {}
  Level Get() const { return static_cast<Level>(v_.load(std::memory_order_relaxed)); }
  void Set(Level l) { v_.store(static_cast<int>(l), std::memory_order_relaxed); }

 private:
  std::atomic<int> v_;
};

using Value = std::variant<std::string, std::int64_t, double, bool, std::vector<std::string>, base::Error>;

struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, std::vector<std::string> v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, base::Error v) : key(std::move(k)), value(std::move(v)) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Attr(std::string k, I v) : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}
};

// The text form of a value: an error gives its message, a list its elements joined as "[a b]".
std::string ValueText(const Value& v);

struct Record {
  base::Instant time;  // the zero instant when the record has none
  Level level = Level::Info;
  std::string message;
  std::vector<Attr> attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(const base::Context& ctx, Level level) const = 0;
  virtual base::Error Handle(const base::Context& ctx, const Record& r) = 0;
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) = 0;
  virtual std::shared_ptr<Handler> WithGroup(std::string name) = 0;
};

// One JSON object per line: "time" (local offset), "level", "msg", the bound attributes, then
// the record's own. Each line is one write under the handler's lock. Records below the
// minimum are dropped; the minimum is read from level (not owned) or fixed.
std::shared_ptr<Handler> NewJSONHandler(int fd, const LevelVar* level);
std::shared_ptr<Handler> NewJSONHandler(int fd, Level fixed);

// "2006/01/02 15:04:05 LEVEL msg key=value ..." lines, the form used before logging is set up.
std::shared_ptr<Handler> NewTextHandler(int fd, Level min);

// Fan-out: enabled when any member is; hands each enabled member the record, ignoring errors.
std::shared_ptr<Handler> NewMultiHandler(std::vector<std::shared_ptr<Handler>> members);

class Logger {
 public:
  explicit Logger(std::shared_ptr<Handler> h) : h_(std::move(h)) {}
  const std::shared_ptr<Handler>& handler() const { return h_; }
  Logger With(std::vector<Attr> attrs) const { return Logger(h_->WithAttrs(std::move(attrs))); }

  void Log(const base::Context& ctx, Level level, std::string_view msg, std::vector<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::vector<Attr> attrs = {}) const { Log({}, Level::Debug, msg, std::move(attrs)); }
  void Info(std::string_view msg, std::vector<Attr> attrs = {}) const { Log({}, Level::Info, msg, std::move(attrs)); }
  void Warn(std::string_view msg, std::vector<Attr> attrs = {}) const { Log({}, Level::Warn, msg, std::move(attrs)); }
  void Error(std::string_view msg, std::vector<Attr> attrs = {}) const { Log({}, Level::Error, msg, std::move(attrs)); }

 private:
  std::shared_ptr<Handler> h_;
};

// The process default logger. Until SetDefault is called it writes text lines at info and
// above to standard error.
Logger Default();
void SetDefault(Logger l);

}  // namespace logging
