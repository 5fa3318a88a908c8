/*
 * Seals text with AES-256-GCM and carries the result as base64. Encrypt fills one buffer with
 * nonce, cipher text and tag in that order and passes it to Base64Encode; Decrypt reverses this
 * with Base64Decode and cuts the pieces out at the same offsets, so the two must agree on the
 * layout. Both build the cipher key through deriveKey. Failures come back as error results, and
 * those from OpenSSL pass through opensslError, which also empties the thread's error queue.
 */
#include "internal/crypto/crypto.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

namespace velquin::crypto {

namespace {

constexpr size_t kKeySize = 32;
// Twelve bytes is the length OpenSSL's GCM assumes by default, so neither direction sets an IV
// length. Another size would need that call in both.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

std::array<unsigned char, kKeySize> deriveKey(std::string_view key) {
  // Value-initialised, so a short key is followed by zero bytes: "abcde" fills k[0] to k[4] and
  // leaves 27 zeros.
  std::array<unsigned char, kKeySize> k{};
  for (size_t i = 0; i < key.size() && i < kKeySize; ++i) k[i] = static_cast<unsigned char>(key[i]);
  return k;
}

std::unexpected<base::Error> opensslError(std::string_view what) {
  std::string text(what);
  // ERR_get_error takes the oldest queued error, the one nearest the cause; the rest are cleared
  // below so that a later failure does not report them.
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return base::fail(text);
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet, giving -1 for a character outside it. The offsets follow the order of that
// table: 'a' is 26, '0' is 52.
int decodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give 6 / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The cast to unsigned char comes first; a negative char would otherwise spread its sign bits
    // over the neighbouring bytes.
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left. The missing low bits stay zero and '=' fills the group: "f" becomes
  // "Zg==", "fo" becomes "Zm8=".
  if (const size_t rest = in.size() - i; rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

base::Result<std::string> Base64Decode(std::string_view text) {
  // Line breaks are skipped, as in wrapped base64; everything else must be the alphabet
  // with correct padding.
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;
  int pad = 0;
  // Where the current group began, so that input ending inside a group is reported there and not
  // at its end.
  size_t last_quad_start = 0;
  auto bad = [](size_t at) {
    return base::fail("illegal base64 data at input byte " + std::to_string(at),
                      base::ErrorKind::kInvalidInput);
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (pad > 0) {
      // Once padding has begun only '=' may follow, and no more than completes the group: the
      // third '=' of "Zg===" fails at byte 4.
      if (c != '=' || have + pad >= 4) return bad(i);
      ++pad;
      continue;
    }
    if (c == '=') {
      // A single symbol carries 6 bits, too few for a byte, so padding needs at least two symbols
      // before it.
      if (have < 2) return bad(i);
      pad = 1;
      continue;
    }
    const int d = decodeChar(c);
    if (d < 0) return bad(i);
    if (have == 0) last_quad_start = i;
    acc = acc << 6 | static_cast<uint32_t>(d);
    if (++have == 4) {
      out += static_cast<char>(acc >> 16 & 0xFF);
      out += static_cast<char>(acc >> 8 & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      have = 0;
    }
  }
  if (pad > 0) {
    if (have + pad != 4) return bad(text.size());
    // Two symbols hold 12 bits, of which the low 4 are filler: "Zg" gives 1632, and 1632 >> 4 is
    // 102, 'f'. Three hold 18 bits with 2 of filler.
    if (have == 2) {
      out += static_cast<char>(acc >> 4 & 0xFF);
    } else {
      out += static_cast<char>(acc >> 10 & 0xFF);
      out += static_cast<char>(acc >> 2 & 0xFF);
    }
  } else if (have != 0) {
    return bad(last_quad_start);
  }
  return out;
}

base::Result<std::string> Encrypt(std::string_view plaintext, std::string_view key) {
  if (key.empty()) return base::fail("encryption key is empty");
  const auto k = deriveKey(key);
  // GCM cipher text is as long as the plain text, so the final size is known and OpenSSL can write
  // in place.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(o, kNonceSize) != 1) return opensslError("failed to draw a nonce");
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The tag exists only after the final step. Its position comes from plaintext.size() because
  // that step overwrites len.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k.data(), o) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o + kNonceSize, &len, bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          o + kNonceSize + plaintext.size()) != 1) {
    return opensslError("failed to seal");
  }
  return Base64Encode(out);
}

base::Result<std::string> Decrypt(std::string_view ciphertext, std::string_view key) {
  if (key.empty()) return base::fail("encryption key is empty");
  // Tested after the key, so an empty key fails even when there is nothing to open.
  if (ciphertext.empty()) return std::string();
  auto raw = Base64Decode(ciphertext);
  if (!raw) return base::fail(raw.error());
  if (raw->size() < kNonceSize) return base::fail("ciphertext too short");
  // Fewer bytes than a tag cannot authenticate.
  if (raw->size() < kNonceSize + kTagSize) return base::fail("message authentication failed");
  const auto k = deriveKey(key);
  const auto* in = reinterpret_cast<const unsigned char*>(raw->data());
  const size_t body = raw->size() - kNonceSize - kTagSize;
  std::string out(body, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::array<unsigned char, kTagSize> tag;
  std::copy(in + kNonceSize + body, in + raw->size(), tag.begin());
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The expected tag has to be set before the final step, which compares it.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k.data(), in) != 1 ||
      EVP_DecryptUpdate(ctx.get(), o, &len, in + kNonceSize, static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    return opensslError("failed to open");
  }
  // Until this succeeds the bytes in out are unverified, so a mismatch returns the error and drops
  // them.
  if (EVP_DecryptFinal_ex(ctx.get(), o + len, &len) != 1) {
    ERR_clear_error();
    return base::fail("message authentication failed");
  }
  return out;
}

}  // namespace velquin::crypto
