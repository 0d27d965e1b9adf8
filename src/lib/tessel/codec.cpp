/*
 * Wraps libsodium's base64 routines in the URL-safe, unpadded variant and initialises the library
 * once per process.
 */
#include "lib/tessel/codec.h"

#include <sodium.h>

namespace tessel {

bool EnsureSodium() {
  // A function-local static runs sodium_init once, thread-safely, and caches the result for every
  // later call.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string EncodeBase64URL(std::string_view bytes) {
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> DecodeBase64URL(std::string_view text) {
  // Every 4 characters give at most 3 bytes, plus 3 for a partial group: 6 characters reserve 6
  // bytes, and 4 are used.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  // No ignore set and no end pointer: the whole text must decode.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace tessel
