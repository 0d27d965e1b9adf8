// base64url without padding (RFC 4648 section 5), the encoding of every tessel piece and
// of JSON Web Key members, over libsodium's strict decoder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessel {

// Initialises libsodium once per process; false when it cannot be initialised.
bool EnsureSodium();

std::string EncodeBase64URL(std::string_view bytes);
// The decoded bytes; nullopt for any character outside the alphabet ("=" included), an
// impossible length or non-zero trailing bits.
std::optional<std::string> DecodeBase64URL(std::string_view text);

}  // namespace tessel
