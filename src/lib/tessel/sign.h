// Issuing tessels: Ed25519 signing keys and minting, for the token tool and for tests that
// need real tokens. The service itself only verifies.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"
#include "lib/tessel/bundle.h"
#include "lib/tessel/claims.h"

namespace tessel {

// An Ed25519 private key; the secret bytes are wiped when the value goes away.
class SigningKey {
 public:
  static constexpr std::size_t kSeedSize = 32;

  // A new key from the system's secure random source.
  static base::Result<SigningKey> Generate();
  // The key of a 32-byte RFC 8032 seed (the "d" of an OKP JSON Web Key).
  static base::Result<SigningKey> FromSeed(std::string_view seed);

  SigningKey(const SigningKey&) = default;
  SigningKey& operator=(const SigningKey&) = default;
  ~SigningKey();

  const PublicKey& Public() const { return public_; }
  // The 32-byte seed. Secret: write it only to a private key file.
  std::string Seed() const;
  // The 64-byte pure Ed25519 signature of message.
  std::string Sign(std::string_view message) const;

 private:
  SigningKey() = default;
  std::array<unsigned char, 64> secret_{};  // seed followed by the public key
  PublicKey public_{};
};

// "header.payload.signature": both JSON texts are encoded as given and signed.
std::string SignCompact(std::string_view header_json, std::string_view payload_json, const SigningKey& key);

// A tessel for claims with the header {"alg":"EdDSA","typ":"tessel+jwt","kid":kid}.
std::string Mint(std::string_view kid, const Claims& claims, const SigningKey& key);

// The RFC 7638 thumbprint of an Ed25519 public key (base64url SHA-256 of its canonical
// JSON Web Key): a stable default key id.
std::string Thumbprint(const PublicKey& key);

}  // namespace tessel
