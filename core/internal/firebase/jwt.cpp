#include "internal/firebase/jwt.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cmath>
#include <limits>

#include "base/json.hpp"

namespace velquin::firebase::jwt {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(unsigned char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '-') return 62;
  if (ch == '_') return 63;
  return -1;
}

base::Result<nlohmann::json> decodeObject(std::string_view part, const char* what) {
  auto bytes = Base64URLDecode(part);
  if (!bytes) return base::fail(std::string("token is malformed: could not base64-decode ") + what);
  auto parsed = base::ParseSortedJSON(*bytes);
  if (!parsed || !parsed->is_object()) {
    return base::fail(std::string("token is malformed: ") + what + " is not a JSON object");
  }
  return std::move(*parsed);
}

const EVP_MD* digestOf(std::string_view alg) {
  if (alg == "RS256") return EVP_sha256();
  if (alg == "RS384") return EVP_sha384();
  if (alg == "RS512") return EVP_sha512();
  return nullptr;
}

}  // namespace

std::string Base64URLEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

base::Result<std::string> Base64URLDecode(std::string_view text) {
  if (text.size() % 4 == 1) return base::fail("illegal base64 data");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char ch : text) {
    const int v = sextet(ch);
    if (v < 0) return base::fail("illegal base64 data");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

base::Result<Decoded> Decode(std::string_view token) {
  if (token.size() > kMaxTokenBytes) return base::fail("token is malformed: token is too long");
  const size_t first = token.find('.');
  const size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return base::fail("token is malformed: token contains an invalid number of segments");
  }
  auto header = decodeObject(token.substr(0, first), "header");
  if (!header) return base::fail(header.error());
  auto claims = decodeObject(token.substr(first + 1, second - first - 1), "claims");
  if (!claims) return base::fail(claims.error());
  auto signature = Base64URLDecode(token.substr(second + 1));
  if (!signature) return base::fail("token is malformed: could not base64-decode signature");
  return Decoded{std::move(*header), std::move(*claims), std::string(token.substr(0, second)),
                 std::move(*signature)};
}

base::Result<PublicKey> PublicKeyFromCertificate(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return base::fail("failed to read certificate");
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return base::fail("invalid key: key must be a PEM encoded x509 certificate");
  EVP_PKEY* raw = X509_get_pubkey(cert.get());
  if (raw == nullptr) return base::fail("invalid key: certificate holds no public key");
  PublicKey key;
  key.key_ = std::shared_ptr<evp_pkey_st>(raw, EVP_PKEY_free);
  if (EVP_PKEY_base_id(raw) != EVP_PKEY_RSA) {
    return base::fail("invalid key: key is not a valid RSA public key");
  }
  if (EVP_PKEY_get_bits(raw) < 2048) {
    return base::fail("invalid key: RSA key is shorter than 2048 bits");
  }
  return key;
}

bool IsRSAAlgorithm(std::string_view alg) { return digestOf(alg) != nullptr; }

base::Status VerifySignature(const Decoded& token, std::string_view alg, const PublicKey& key) {
  const EVP_MD* md = digestOf(alg);
  if (md == nullptr || !key) return base::fail("token signature is invalid");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return base::fail("token signature is invalid");
  }
  const auto* sig = reinterpret_cast<const unsigned char*>(token.signature.data());
  const auto* data = reinterpret_cast<const unsigned char*>(token.signing_input.data());
  if (EVP_DigestVerify(ctx.get(), sig, token.signature.size(), data, token.signing_input.size()) !=
      1) {
    return base::fail("token signature is invalid");
  }
  return {};
}

std::optional<int64_t> NumericClaim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9e15) return std::nullopt;
    return static_cast<int64_t>(std::floor(d));
  }
  return std::nullopt;
}

base::Result<Decoded> Parse(std::string_view token, const KeyFunc& keyFunc, int64_t now) {
  auto decoded = Decode(token);
  if (!decoded) return base::fail(decoded.error());
  auto key = keyFunc(decoded->header);
  if (!key) return base::fail_wrap("token is unverifiable", key.error());
  const auto alg = decoded->header.find("alg");
  if (alg == decoded->header.end() || !alg->is_string() ||
      !IsRSAAlgorithm(alg->get<std::string>())) {
    return base::fail(
        "token signature is invalid");  // a key function that let another method through
  }
  if (auto st = VerifySignature(*decoded, alg->get<std::string>(), *key); !st) {
    return base::fail(st.error());
  }

  const nlohmann::json& c = decoded->claims;
  if (!c.contains("exp")) return base::fail("token has invalid claims: token has no expiry");
  const auto exp = NumericClaim(c, "exp");
  if (!exp) return base::fail("token has invalid claims: exp is not a number");
  if (now >= *exp) return base::fail("token has invalid claims: token is expired");
  for (const char* name : {"nbf", "iat"}) {
    if (!c.contains(name)) continue;
    const auto at = NumericClaim(c, name);
    if (!at) {
      return base::fail(std::string("token has invalid claims: ") + name + " is not a number");
    }
    if (now < *at) {
      return base::fail(std::string("token has invalid claims: ") +
                        (std::string_view(name) == "nbf" ? "token is not valid yet"
                                                         : "token used before issued"));
    }
  }
  return decoded;
}

std::string Describe(const nlohmann::json& value) {
  std::string text = value.is_string()
                         ? value.get<std::string>()
                         : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  for (unsigned char ch : text) {
    if (ch < 0x20 || ch == 0x7F) continue;
    out.push_back(static_cast<char>(ch));
  }
  constexpr size_t kMax = 64;
  if (out.size() > kMax) {
    size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
      --cut;  // whole code points
    out.resize(cut);
    out += "...";
  }
  return out;
}

}  // namespace velquin::firebase::jwt
