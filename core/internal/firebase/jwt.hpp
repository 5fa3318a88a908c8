// Compact JSON Web Tokens signed with RSA (PKCS #1 v1.5): decoding, keys from
// x509 certificates, signature checks and the standard time claims. Shared by
// the identity provider's client and by `VerifyToken` of api; owned by the
// firebase package. Pure functions over OpenSSL; thread-safe. No error text
// quotes the token: values taken from it are cut short and stripped of
// control characters first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

struct evp_pkey_st;

namespace velquin::firebase::jwt {

// Longest token accepted; bounds the decoding work an unauthenticated caller can cause.
inline constexpr size_t kMaxTokenBytes = 16 * 1024;

struct Decoded {
  nlohmann::json header;      // a JSON object
  nlohmann::json claims;      // a JSON object
  std::string signing_input;  // "<header>.<claims>" as received
  std::string signature;      // raw bytes
};

// Splits and decodes the three base64url parts (no padding).
base::Result<Decoded> Decode(std::string_view token);

// An RSA public key of at least 2048 bits; copies share the key.
class PublicKey {
 public:
  PublicKey() = default;
  explicit operator bool() const { return key_ != nullptr; }
  evp_pkey_st* get() const { return key_.get(); }

 private:
  friend base::Result<PublicKey> PublicKeyFromCertificate(std::string_view pem);
  std::shared_ptr<evp_pkey_st> key_;
};

base::Result<PublicKey> PublicKeyFromCertificate(std::string_view pem);

// RS256, RS384 and RS512.
bool IsRSAAlgorithm(std::string_view alg);

// Checks the signature of `token` made with `alg` (one of the RSA family).
base::Status VerifySignature(const Decoded& token, std::string_view alg, const PublicKey& key);

// Picks the key for a decoded header, or refuses the token.
using KeyFunc = std::function<base::Result<PublicKey>(const nlohmann::json& header)>;

// Decode, key function, signature, then the time claims at `now` (Unix
// seconds): `exp` must be present and in the future; `nbf` and `iat`, when
// present, must not be in the future. The key function's refusal is
// returned inside "token is unverifiable: ...".
base::Result<Decoded> Parse(std::string_view token, const KeyFunc& key, int64_t now);

// A claim or header value for an error text: text bare, anything else as
// JSON; at most 64 bytes, control characters dropped.
std::string Describe(const nlohmann::json& value);

// A number claim (integer or floating) as whole seconds.
std::optional<int64_t> NumericClaim(const nlohmann::json& claims, const char* name);

std::string Base64URLEncode(std::string_view bytes);
base::Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace velquin::firebase::jwt
