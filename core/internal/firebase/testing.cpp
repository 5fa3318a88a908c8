#include "internal/firebase/testing.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "internal/firebase/jwt.hpp"

namespace velquin::firebase::testing {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test key: ") + what);
}

nlohmann::json headerWith(nlohmann::json base, const nlohmann::json& overrides) {
  for (const auto& [k, v] : overrides.items()) {
    if (v.is_null()) {
      base.erase(k);
    } else {
      base[k] = v;
    }
  }
  return base;
}

std::string signingInput(const nlohmann::json& header, const nlohmann::json& claims) {
  return jwt::Base64URLEncode(header.dump()) + "." + jwt::Base64URLEncode(claims.dump());
}

test::TestCertificate serverCertificate() {
  static const test::TestCertificate cert = test::TestCertificate::Generate({"127.0.0.1"});
  return cert;
}

}  // namespace

struct SigningKey::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

SigningKey::SigningKey(std::string kid, int bits)
    : kid_(std::move(kid)), key_(std::make_unique<Key>()) {
  key_->pkey = EVP_RSA_gen(static_cast<unsigned>(bits));
  check(key_->pkey != nullptr, "RSA generation");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  check(cert != nullptr, "certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test signer"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key_->pkey);
  check(X509_sign(cert.get(), key_->pkey, EVP_sha256()) > 0, "certificate signature");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  cert_pem_.assign(data, static_cast<size_t>(len));
}

SigningKey::~SigningKey() = default;

std::string SigningKey::Sign(const nlohmann::json& claims, const nlohmann::json& header) const {
  const auto h = headerWith({{"alg", "RS256"}, {"typ", "JWT"}, {"kid", kid_}}, header);
  const std::string input = signingInput(h, claims);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  check(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_->pkey) == 1,
        "sign init");
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  check(EVP_DigestSign(ctx.get(), nullptr, &len, in, input.size()) == 1, "sign size");
  std::string sig(len, '\0');
  check(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                       input.size()) == 1,
        "sign");
  sig.resize(len);
  return input + "." + jwt::Base64URLEncode(sig);
}

std::string SignHS256(const nlohmann::json& claims, const nlohmann::json& header,
                      std::string_view secret) {
  const std::string input =
      signingInput(headerWith({{"alg", "HS256"}, {"typ", "JWT"}}, header), claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + jwt::Base64URLEncode(std::string_view(reinterpret_cast<char*>(mac), len));
}

std::string Unsigned(const nlohmann::json& claims, const nlohmann::json& header) {
  return signingInput(headerWith({{"alg", "none"}, {"typ", "JWT"}}, header), claims) + ".";
}

nlohmann::json IDTokenClaims(const std::string& project, const std::string& uid, int64_t now) {
  return {{"iss", std::string(kIDTokenIssuer) + "/" + project},
          {"aud", project},
          {"auth_time", now - 60},
          {"user_id", uid},
          {"sub", uid},
          {"iat", now - 60},
          {"exp", now + 3600},
          {"email", uid + "@example.test"},
          {"name", "User " + uid},
          {"picture", "https://img.example.test/" + uid + ".png"}};
}

std::string ServiceAccountJSON(const std::string& project) {
  nlohmann::json j = {
      {"type", "service_account"},
      {"private_key_id", "test-key"},
      {"private_key", "-----BEGIN PRIVATE KEY-----\nnot-a-real-key\n-----END PRIVATE KEY-----\n"},
      {"client_email", "admin@" + (project.empty() ? "none" : project) + ".example.test"},
      {"client_id", "1234567890"}};
  if (!project.empty()) j["project_id"] = project;
  return j.dump();
}

KeyServer::KeyServer() : server_(serverCertificate()) {
  ca_file_ = dir_.file("ca.pem");
  test::WriteFile(ca_file_, serverCertificate().ca_pem);
  server_.Handle("/keys", [this](const test::ServerRequest&) {
    std::lock_guard lock(mu_);
    ++hits_;
    test::ServerResponse r;
    r.status = status_;
    r.headers = {{"Content-Type", "application/json; charset=UTF-8"}};
    if (!cache_control_.empty()) r.headers.emplace_back("Cache-Control", cache_control_);
    r.body = status_ == 200 ? body_ : "unavailable";
    return r;
  });
}

void KeyServer::SetKeys(const std::vector<const SigningKey*>& keys) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto* k : keys) doc[k->kid()] = k->certificate();
  std::lock_guard lock(mu_);
  body_ = doc.dump();
}

void KeyServer::SetStatus(int status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

void KeyServer::SetCacheControl(std::string value) {
  std::lock_guard lock(mu_);
  cache_control_ = std::move(value);
}

size_t KeyServer::Hits() const {
  std::lock_guard lock(mu_);
  return hits_;
}

}  // namespace velquin::firebase::testing
