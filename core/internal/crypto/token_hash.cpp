/*
 * Hashes the key in one OpenSSL call and spells the digest out as text, throwing instead of
 * returning an error when the hash cannot be computed.
 */
#include "internal/crypto/token_hash.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace velquin::crypto {

std::string hashAccessToken(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");  // the library is broken; recovery answers 500
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: 0x4f gives '4', then 'f'.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace velquin::crypto
