/*
 * Checks an ID token in two stages: the JWT parser verifies signature and times with a key that
 * keyFunc picks, then VerifyToken compares audience, issuer and subject with the caller's project.
 * The keys come from getPublicKeys, which answers from a process-wide cache and downloads the
 * certificate document when that cache is empty or expired. Cache, expiry and fetch settings share
 * one lock, held while they are read or replaced but not during the download.
 */
#include "internal/api/common/verify_token.hpp"

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "internal/api/common/verify_token_testing.hpp"
#include "internal/firebase/fetch.hpp"
#include "internal/firebase/firebase.hpp"
#include "internal/firebase/jwt.hpp"

namespace velquin::api {

namespace {

using Clock = std::chrono::system_clock;

// The lifetime is fixed; the document's own caching headers are not read.
constexpr std::chrono::seconds kPublicKeysLifetime{3600};

std::shared_mutex publicKeysMu;  // guards the four below
std::map<std::string, std::string> publicKeys;
Clock::time_point publicKeysExpiry{};
firebase::Options source;  // empty in production

// Takes the shared lock itself, so it must not be called by code that already holds publicKeysMu;
// std::shared_mutex is not recursive.
Clock::time_point now() {
  std::shared_lock lock(publicKeysMu);
  return source.clock ? source.clock() : Clock::now();
}

// The algorithm is checked before any key is looked up, so an HS256 or unsigned token is refused
// without a fetch. A kid absent from a live cache fails as "key not found" and does not trigger a
// refresh.
base::Result<firebase::jwt::PublicKey> keyFunc(const nlohmann::json& header) {
  auto alg = header.find("alg");
  const std::string name = alg != header.end() && alg->is_string() ? alg->get<std::string>() : "";
  if (!firebase::jwt::IsRSAAlgorithm(name)) {
    return base::fail("unexpected signing method: " +
                      (alg == header.end() ? std::string() : firebase::jwt::Describe(*alg)));
  }
  auto kid = header.find("kid");
  if (kid == header.end() || !kid->is_string()) return base::fail("kid header not found");
  auto keys = getPublicKeys();
  if (!keys) return base::fail(keys.error());
  auto it = keys->find(kid->get<std::string>());
  if (it == keys->end()) return base::fail("key not found");
  return firebase::jwt::PublicKeyFromCertificate(it->second);
}

}  // namespace

base::Result<std::map<std::string, std::string>> getPublicKeys() {
  std::string url;
  std::string caFile;
  const auto at = now();
  {
    std::shared_lock lock(publicKeysMu);
    // The comparison is strict: keys fetched at second 1000 serve through 4599 and are fetched
    // again at 4600.
    if (!publicKeys.empty() && at < publicKeysExpiry) return publicKeys;
    url = source.keys_url.empty() ? std::string(firebase::kPublicKeysURL) : source.keys_url;
    caFile = source.ca_file;
  }
  // With no lock held here, callers that find the cache expired together may each download; the
  // last to finish sets the cache.
  auto doc = firebase::FetchDocument(url, {.ca_file = caFile});
  if (!doc) return base::fail(doc.error());
  if (doc->status != 200) {
    return base::fail("failed to fetch public keys: status " + std::to_string(doc->status));
  }
  auto keys = firebase::DecodeKeyDocument(doc->body);
  if (!keys) return base::fail(keys.error());
  std::unique_lock lock(publicKeysMu);
  // Reached only after a good status and a decoded body, so a failed refresh leaves the old map
  // and expiry as they were. The lifetime counts from before the download.
  publicKeys = *keys;
  publicKeysExpiry = at + kPublicKeysLifetime;
  return keys;
}

base::Result<VerifiedToken> VerifyToken(std::string_view tokenString, std::string_view projectID) {
  // An empty project would accept an empty audience.
  if (projectID.empty()) return base::fail("project id is required");
  const int64_t at =
      std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  auto parsed = firebase::jwt::Parse(tokenString, keyFunc, at);
  if (!parsed) return base::fail(parsed.error());
  const nlohmann::json& claims = parsed->claims;

  auto aud = claims.find("aud");
  // The type test comes first because get<std::string> throws on other JSON types; an audience
  // given as an array is refused even if it lists the project.
  if (aud == claims.end() || !aud->is_string() || aud->get<std::string>() != projectID) {
    return base::fail("invalid audience: expected " + std::string(projectID) + ", got " +
                      (aud == claims.end() ? std::string("<nil>") : firebase::jwt::Describe(*aud)));
  }
  const std::string issuer = std::string(firebase::kIDTokenIssuer) + "/" + std::string(projectID);
  auto iss = claims.find("iss");
  if (iss == claims.end() || !iss->is_string() || iss->get<std::string>() != issuer) {
    return base::fail("invalid issuer: " +
                      (iss == claims.end() ? std::string("<nil>") : firebase::jwt::Describe(*iss)));
  }
  auto sub = claims.find("sub");
  if (sub == claims.end() || !sub->is_string() || sub->get<std::string>().empty()) {
    return base::fail("invalid subject: the token names no user");
  }
  return VerifiedToken{std::move(parsed->header), std::move(parsed->claims)};
}

namespace testing {

void SetPublicKeysSource(firebase::Options options) {
  std::unique_lock lock(publicKeysMu);
  source = std::move(options);
  // Without this, keys cached from the previous source would go on being served for up to an hour.
  publicKeys.clear();
  publicKeysExpiry = {};
}

}  // namespace testing

}  // namespace velquin::api
