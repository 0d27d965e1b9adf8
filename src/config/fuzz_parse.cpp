// libFuzzer target for the configuration file parser (built with -DVELL_FUZZ=ON and clang; see
// README.md). The first byte picks the size of the reads the parser is fed, so lines, "\r\n"
// endings and the length limit get split across reads at every place; the result must be the
// same as reading the text in one go. What a successful read yields, written out again as
// key="value" lines, must read back as the same values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "config/config.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string ErrText(const base::Error& err) { return err ? err.text() : std::string(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 64 + 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  const config::Parsed whole = config::Parse(text);

  std::string_view rest = text;
  const config::Parsed pieces = config::Parse([&rest, step](std::span<char> buf) -> base::Result<std::size_t> {
    const std::size_t n = std::min({buf.size(), rest.size(), step});
    std::memcpy(buf.data(), rest.data(), n);
    rest.remove_prefix(n);
    return n;
  });
  Check(whole.values == pieces.values);
  Check(ErrText(whole.err) == ErrText(pieces.err));
  if (whole.err) return 0;

  std::string written;
  for (const auto& [key, value] : whole.values) {
    Check(!key.empty() && key.front() != '#' && key.find('=') == std::string::npos);
    Check(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
    written += key + "=\"" + value + "\"\n";
  }
  const config::Parsed again = config::Parse(written);
  Check(!again.err || Is(again.err, config::ErrLineTooLong));
  if (!again.err) Check(again.values == whole.values);
  return 0;
}
