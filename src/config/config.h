// The configuration file: key=value lines that preset the process environment at start
// (the environment always wins) and are read again on reload, where only the keys that can
// change at run time are applied. The rest of the service reads its settings from the
// environment; this module only writes to it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace config {

inline constexpr std::string_view kDefaultPath = "/etc/zul-vell/zul-vell.conf";

// Lines longer than this many bytes (line ending excluded) make a read fail.
inline constexpr std::size_t kMaxLineBytes = 65536;

// The kind of a read failure for a line longer than kMaxLineBytes.
extern const base::Error ErrLineTooLong;  // "config: line too long"

// The value of VELL_CONFIG when it is not empty, else kDefaultPath.
std::string ResolvePath();

// When a change of a key in the file takes effect: at once on reload (Hot), or only after
// the process restarts (Restart).
enum class Tier { Restart, Hot };

// "hot" or "restart".
std::string_view TierName(Tier t);

struct KnownKey {
  std::string_view key;
  Tier tier;
  std::string_view description;
};

// The keys the service reads from its environment and documents for the file, in the order
// a sample file lists them.
std::span<const KnownKey> KnownKeys();

// The tier of key; every key not in KnownKeys is Restart.
Tier TierOf(std::string_view key);

using Values = std::map<std::string, std::string, std::less<>>;

// What Parse read. On a format error values is empty; on a read error it holds the lines
// read before the failure.
struct Parsed {
  Values values;
  base::Error err;
};

// Fills the front of buf and returns the number of bytes written, 0 at the end of input.
using ReadFunc = std::function<base::Result<std::size_t>(std::span<char> buf)>;

// Reads key=value lines: each line trimmed of white space, blank lines and lines starting
// with "#" skipped, split at the first "=", key and value trimmed, quote characters (" and ')
// stripped from both ends of the value, a later key replacing an earlier one. Lines end at
// "\n", a "\r" before it is dropped.
Parsed Parse(const ReadFunc& read);
Parsed Parse(std::string_view text);

// Owns the file at one path for the life of the process: Boot presets the environment from
// it, Reload applies what changed since. Not safe for concurrent use; the service calls
// Boot before any other thread exists and Reload from one signal task.
class Loader {
 public:
  explicit Loader(std::string path) : path_(std::move(path)) {}

  const std::string& Path() const { return path_; }

  struct BootResult {
    bool found = false;       // false when the file does not exist (no error then)
    std::size_t applied = 0;  // keys copied into the environment
    base::Error err;
  };
  // Copies every key of the file the environment does not hold into the environment; the
  // keys it does hold (even empty) are pinned and never taken from the file.
  BootResult Boot();

  struct ReloadResult {
    std::vector<std::string> hot;      // keys set in the environment, sorted
    std::vector<std::string> restart;  // changed keys left alone until a restart, sorted
    base::Error err;
  };
  // Reads the file again. A key is reported once per change of its value: pinned keys and
  // keys whose value equals the last one taken from the file (empty for a key never taken)
  // are skipped. Hot keys are set in the environment, restart keys are only listed. A key
  // removed from the file keeps its last value.
  ReloadResult Reload();

 private:
  std::string path_;
  std::set<std::string, std::less<>> pinned_;
  std::map<std::string, std::string, std::less<>> applied_;
};

inline Loader NewLoader(std::string path) { return Loader(std::move(path)); }

// The variable name as a float; fallback when it is unset or empty, and, with a warning
// "ignoring unparseable env value" on the default logger, when it does not parse.
double envFloat(const char* name, double fallback);

}  // namespace config
