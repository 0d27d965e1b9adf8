/*
 * Holds an Ed25519 key pair built with libsodium and produces compact three-part signed tokens
 * with it. Generate draws a random seed and hands it to FromSeed, which derives both halves of the
 * pair. SignCompact signs the base64url header and payload joined by a dot, then appends the
 * encoded signature. Mint fixes the EdDSA, tessel+jwt header around encoded claims, and Thumbprint
 * hashes a canonical JSON Web Key form of a public key.
 */
#include "lib/tessel/sign.h"

#include <sodium.h>

#include <cstring>

#include "lib/tessel/codec.h"

namespace tessel {

base::Result<SigningKey> SigningKey::Generate() {
  if (!EnsureSodium()) return base::Fail(base::Error::New("tessel: cannot initialise libsodium"));
  unsigned char seed[kSeedSize];
  randombytes_buf(seed, sizeof seed);
  auto key = FromSeed(std::string_view(reinterpret_cast<const char*>(seed), sizeof seed));
  // The stack seed is wiped once FromSeed has derived the key pair from it.
  sodium_memzero(seed, sizeof seed);
  return key;
}

base::Result<SigningKey> SigningKey::FromSeed(std::string_view seed) {
  if (!EnsureSodium()) return base::Fail(base::Error::New("tessel: cannot initialise libsodium"));
  if (seed.size() != kSeedSize) return base::Fail(base::Error::New("tessel: private key seed must be 32 bytes"));
  SigningKey k;
  crypto_sign_seed_keypair(k.public_.data(), k.secret_.data(), reinterpret_cast<const unsigned char*>(seed.data()));
  return k;
}

SigningKey::~SigningKey() { sodium_memzero(secret_.data(), secret_.size()); }

// libsodium's secret key begins with the seed, so its first 32 bytes are the seed itself.
std::string SigningKey::Seed() const { return std::string(reinterpret_cast<const char*>(secret_.data()), kSeedSize); }

std::string SigningKey::Sign(std::string_view message) const {
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(), secret_.data());
  return sig;
}

std::string SignCompact(std::string_view header_json, std::string_view payload_json, const SigningKey& key) {
  std::string token = EncodeBase64URL(header_json);
  token += '.';
  token += EncodeBase64URL(payload_json);
  // The signature covers the ASCII text header.payload exactly as encoded, not the raw JSON.
  const std::string sig = key.Sign(token);
  token += '.';
  token += EncodeBase64URL(sig);
  return token;
}

std::string Mint(std::string_view kid, const Claims& claims, const SigningKey& key) {
  const Header h{.algorithm = "EdDSA", .type = "tessel+jwt", .key_id = std::string(kid)};
  return SignCompact(EncodeHeader(h), EncodeClaims(claims), key);
}

std::string Thumbprint(const PublicKey& key) {
  const std::string x(reinterpret_cast<const char*>(key.data()), key.size());
  // Members are in sorted order with no whitespace, so the same key always hashes to the same
  // digest.
  const std::string canonical = R"({"crv":"Ed25519","kty":"OKP","x":")" + EncodeBase64URL(x) + R"("})";
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size());
  return EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace tessel
