/*
 * Reads minisign public keys and signatures and verifies data against them with libsodium. Both
 * parsers take the text plain or wrapped in Base64, split it into lines, decode the payload line
 * and copy its parts from fixed offsets. They check only the form; nothing is proven until verify
 * has passed. It compares the key ids, then checks the signature over the data, and last the one
 * over the trusted comment.
 */
#include "desktop/framework/plugins/updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace velquin::framework::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space belongs to the prefix, so it is not part of the comment that gets verified.
constexpr std::string_view kTrusted = "trusted comment: ";

// The views point into text, which must outlive them. Empty lines at the end are dropped so that
// the parsers' line counts hold, but those in between stay: "a\r\n\n" gives one line, "a".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The file's text: as given when it opens with its comment line, else decoded from Base64.
base::Result<std::string> file_text(std::string_view text, std::string_view what) {
  if (text.starts_with(kUntrusted)) return std::string(text);
  auto decoded = base64_decode(text);
  if (!decoded || !decoded->starts_with(kUntrusted))
    return base::fail(std::string(what) + " is neither a minisign file nor its Base64",
                      base::ErrorKind::kInvalidInput);
  return decoded;
}

bool ensure_sodium() {
  // sodium_init gives 1 when the library is already initialised, so only a negative result is a
  // failure. The static runs it once, even with several threads.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

std::string base64_encode(std::string_view data) {
  ensure_sodium();
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()),
                    data.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length includes the closing zero byte, which is cut off here: 3 bytes need a
  // buffer of 5 and give 4 characters.
  out.resize(std::strlen(out.c_str()));
  return out;
}

base::Result<std::string> base64_decode(std::string_view text) {
  ensure_sodium();
  // Four characters hold three bytes, and the extra 3 cover a remainder: 56 characters get 45
  // bytes of room for a 42-byte key.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder stops at the first foreign character without failing, so end
  // must be compared with the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \r\n\t", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return base::fail("invalid Base64", base::ErrorKind::kInvalidInput);
  out.resize(len);
  return out;
}

base::Result<PublicKey> parse_public_key(std::string_view text) {
  auto file = file_text(text, "the public key");
  if (!file) return base::fail(file.error());
  auto lines = lines_of(*file);
  if (lines.size() != 2)
    return base::fail("the public key must have two lines", base::ErrorKind::kInvalidInput);
  auto raw = base64_decode(lines[1]);
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return base::fail("the public key line is not an Ed25519 minisign key",
                      base::ErrorKind::kInvalidInput);
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

base::Result<Signature> parse_signature(std::string_view text) {
  auto file = file_text(text, "the signature");
  if (!file) return base::fail(file.error());
  auto lines = lines_of(*file);
  if (lines.size() != 4 || !lines[2].starts_with(kTrusted))
    return base::fail("the signature must have four lines with a trusted comment",
                      base::ErrorKind::kInvalidInput);
  auto raw = base64_decode(lines[1]);
  // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!raw || raw->size() != 74)
    return base::fail("the signature line has the wrong length", base::ErrorKind::kInvalidInput);
  Signature sig;
  // The two marks differ only in case: "ED" signs a hash of the data, "Ed" the data itself.
  if (raw->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") != 0) {
    return base::fail("the signature algorithm is not Ed25519", base::ErrorKind::kInvalidInput);
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64)
    return base::fail("the global signature has the wrong length", base::ErrorKind::kInvalidInput);
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

base::Status verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  if (!ensure_sodium()) return base::fail("libsodium could not be initialised");
  // Equal ids prove nothing by themselves; the check gives a clearer error when the wrong key is
  // used.
  if (key.key_id != sig.key_id) return base::fail("the package was signed with another key");
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int bad;
  if (sig.prehashed) {
    // The digest must have the full 64 bytes and no key, as the signer made it, or a good
    // signature would fail.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, bytes, data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data());
  } else {
    bad = crypto_sign_verify_detached(sig.signature.data(), bytes, data.size(), key.key.data());
  }
  if (bad != 0) return base::fail("the package's signature does not match its content");
  // The second signature covers the 64 bytes of the first followed by the comment, which ties the
  // comment to this very signature.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    return base::fail("the signature's trusted comment does not verify");
  return {};
}

}  // namespace velquin::framework::updater
