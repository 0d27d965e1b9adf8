// The token tool's key files: JSON Web Keys in the RFC 8037 form, so that other JOSE
// tooling reads them as they are.
//
//   private key (mode 0600): {"crv":"Ed25519","d":"<32-byte seed>","kty":"OKP","x":"<public key>"}
//   public key:              {"crv":"Ed25519","kty":"OKP","x":"<public key>"}
//
// Both values are base64url without padding.
#pragma once

#include <string>

#include "base/error.h"
#include "lib/tessel/sign.h"

namespace tessel::tool {

std::string PublicKeyJWK(const PublicKey& key);
std::string PrivateKeyJWK(const SigningKey& key);

// The public key of a key file; a private key file gives its public half.
base::Result<PublicKey> ReadPublicKeyFile(const std::string& path);
base::Result<SigningKey> ReadPrivateKeyFile(const std::string& path);

// Writes data to path, which must not exist yet, so that the file appears complete or not
// at all and never has wider permissions than mode at any moment.
base::Error WriteNewFile(const std::string& path, const std::string& data, unsigned mode);

}  // namespace tessel::tool
