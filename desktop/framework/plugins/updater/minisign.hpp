// Minisign public keys and signatures, and the check of a file against them.
//
// Public-key file: "untrusted comment: ..." then one Base64 line of "Ed",
// the 8-byte key id and the 32-byte Ed25519 key. Signature file: an
// untrusted comment, one Base64 line of the algorithm ("Ed": Ed25519 over
// the file; "ED": over the file's BLAKE2b-512 digest), the key id and the
// 64-byte signature, "trusted comment: ..." and one Base64 line of the
// global signature over the signature and the trusted comment. Both may also
// be given as the Base64 of the whole file, the form the update settings and
// manifests carry. Verification uses libsodium.
//
// Owner: h-config (updater plugin). Thread safety: plain values and pure
// functions; call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velquin::framework::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Either the key file's text or the Base64 of it.
base::Result<PublicKey> parse_public_key(std::string_view text);
// Either the signature file's text or the Base64 of it.
base::Result<Signature> parse_signature(std::string_view text);

// Whether `data` carries a valid signature of `key` (key id, signature and
// global signature all checked).
base::Status verify(const PublicKey& key, const Signature& sig, std::string_view data);

// Standard Base64 with padding, as the formats use.
std::string base64_encode(std::string_view data);
base::Result<std::string> base64_decode(std::string_view text);

}  // namespace velquin::framework::updater
