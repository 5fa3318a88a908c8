// AES-256-GCM sealing of environment variables at rest, for an environment
// store built with a key. The key text's bytes are cut or zero-padded to 32;
// the output is base64 of nonce (12 bytes), cipher text and tag (16 bytes).
// Owned by the crypto package. Pure functions over OpenSSL EVP; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velquin::crypto {

base::Result<std::string> Encrypt(std::string_view plaintext, std::string_view key);
base::Result<std::string> Decrypt(std::string_view ciphertext, std::string_view key);

// Standard base64 with padding (exposed for tests and callers that store bytes as text).
std::string Base64Encode(std::string_view bytes);
base::Result<std::string> Base64Decode(std::string_view text);

}  // namespace velquin::crypto
