/*
 * Verifies RS256-signed ID tokens for one project against certificates fetched over HTTP and
 * cached in the Client. NewApp takes the project id from service account credentials, App::Auth
 * builds a Client from it, and VerifyIDToken checks header and claims before asking keyFor for the
 * key and testing the signature. The cached keys and their expiry are shared between threads,
 * guarded by keysMu_ and replaced together. Nothing read from a token is proven until the
 * signature test, so a Token is returned only after it.
 */
#include "internal/firebase/firebase.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include "base/json.hpp"
#include "internal/firebase/fetch.hpp"

namespace velquin::firebase {

namespace {

// Used when the key answer carries no readable max-age.
constexpr std::chrono::seconds kDefaultKeysLifetime{3600};
constexpr std::chrono::seconds kLongestKeysLifetime{24 * 3600};
constexpr size_t kMaxCredentialsBytes = 1 << 20;

base::Result<std::string> readCredentialsFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail("cannot read credentials file " + path, base::ErrorKind::kNotFound);
  std::string text;
  char buf[8192];
  // The last, short read sets the fail state but still delivers bytes, so gcount keeps the tail: a
  // 10000-byte file gives 8192, then 1808 with a failed stream, then 0, which ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    // Checked inside the loop so that an oversized file is never held in full; text exceeds the
    // limit by one buffer at most.
    if (text.size() > kMaxCredentialsBytes) {
      return base::fail("credentials file " + path + " is too large");
    }
  }
  // End of file sets only eof and fail; bad means a real read error, and the partial text is
  // dropped.
  if (in.bad()) return base::fail("cannot read credentials file " + path);
  return text;
}

// A claim that must be a whole number of seconds.
base::Result<int64_t> timeClaim(const nlohmann::json& claims, const char* name) {
  auto v = jwt::NumericClaim(claims, name);
  if (!v) return base::fail(std::string("ID token has no valid \"") + name + "\" claim");
  return *v;
}

}  // namespace

// Inline JSON takes precedence; the file is read only when credentials.json is empty.
base::Result<std::shared_ptr<App>> NewApp(const Credentials& credentials, Options options) {
  std::string text = credentials.json;
  if (text.empty()) {
    if (credentials.file.empty()) return base::fail("no credentials given");
    auto read = readCredentialsFile(credentials.file);
    if (!read) return base::fail(read.error());
    text = std::move(*read);
  }
  // The parser's message could quote the text, which holds a private key.
  auto parsed = base::ParseSortedJSON(text);
  if (!parsed || !parsed->is_object()) return base::fail("credentials are not a JSON object");
  const nlohmann::json& doc = *parsed;
  auto type = doc.find("type");
  if (type == doc.end() || !type->is_string() || type->get<std::string>() != "service_account") {
    return base::fail("credentials are not of type \"service_account\"");
  }
  // A missing or non-text project_id leaves this empty and NewApp still succeeds; Auth is where it
  // is refused.
  std::string projectID;
  if (auto p = doc.find("project_id"); p != doc.end() && p->is_string()) {
    projectID = p->get<std::string>();
  }
  return std::make_shared<App>(std::move(projectID), std::move(options));
}

// Each call makes a new Client with its own empty key cache, so callers should keep the Client to
// benefit from caching.
base::Result<std::shared_ptr<Client>> App::Auth() const {
  if (projectID_.empty()) return base::fail("project id is required to access the auth service");
  return std::make_shared<Client>(projectID_, options_);
}

Client::Client(std::string projectID, Options options)
    : projectID_(std::move(projectID)), options_(std::move(options)) {
  if (options_.keys_url.empty()) options_.keys_url = std::string(kPublicKeysURL);
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
}

int64_t Client::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(options_.clock().time_since_epoch())
      .count();
}

// While the cache is fresh it alone answers: an unknown kid is refused without a request, so a
// newly published key is recognised only after the expiry. Once stale, several threads may fetch
// at the same time, and the last to finish sets the cache.
base::Result<jwt::PublicKey> Client::keyFor(const std::string& kid) const {
  // Read before the fetch, so a slow answer does not lengthen the lifetime of the keys.
  const auto at = options_.clock();
  {
    std::shared_lock lock(keysMu_);
    if (!keys_.empty() && at < keysExpiry_) {
      auto it = keys_.find(kid);
      if (it == keys_.end()) return base::fail("ID token was signed with an unknown key");
      return it->second;
    }
  }
  // Outside the lock: a slow key server must not hold up tokens already covered.
  auto doc = FetchDocument(options_.keys_url, {.ca_file = options_.ca_file});
  if (!doc) return base::fail_wrap("failed to fetch ID token signing keys", doc.error());
  if (doc->status != 200) {
    return base::fail("failed to fetch ID token signing keys: status " +
                      std::to_string(doc->status));
  }
  auto pems = DecodeKeyDocument(doc->body);
  if (!pems) return base::fail_wrap("failed to fetch ID token signing keys", pems.error());
  // Built completely before the cache is touched. One unreadable certificate rejects the whole
  // set, and the old expiry then stays, so the next call fetches again.
  std::map<std::string, jwt::PublicKey> keys;
  for (const auto& [id, pem] : *pems) {
    auto key = jwt::PublicKeyFromCertificate(pem);
    if (!key) {
      return base::fail_wrap("failed to fetch ID token signing keys: key " + id, key.error());
    }
    keys.emplace(id, *key);
  }
  if (keys.empty()) {
    return base::fail("failed to fetch ID token signing keys: the document holds no keys");
  }
  auto lifetime = kDefaultKeysLifetime;
  if (auto age = MaxAge(doc->cache_control)) {
    // A max-age of 600 gives 600 seconds, while 172800 is cut to 86400. With 0 the expiry equals
    // at, so the next call fetches again.
    lifetime = std::min(std::chrono::seconds(*age), kLongestKeysLifetime);
  }
  // Copied out before keys is moved into the cache; the fetched set is stored even when kid is not
  // in it.
  jwt::PublicKey found;
  if (auto it = keys.find(kid); it != keys.end()) found = it->second;
  {
    std::unique_lock lock(keysMu_);
    keys_ = std::move(keys);
    keysExpiry_ = at + lifetime;
  }
  if (!found) return base::fail("ID token was signed with an unknown key");
  return found;
}

// The local checks come first, so a token that fails them never causes a key fetch.
base::Result<Token> Client::VerifyIDToken(std::string_view idToken) const {
  if (idToken.empty()) return base::fail("ID token must be a non-empty string");
  auto decoded = jwt::Decode(idToken);
  if (!decoded) return base::fail_wrap("failed to decode ID token", decoded.error());
  const nlohmann::json& h = decoded->header;
  const nlohmann::json& c = decoded->claims;

  // The algorithm is fixed here and again in the VerifySignature call; the token's own header
  // cannot choose another.
  auto alg = h.find("alg");
  if (alg == h.end() || !alg->is_string() || alg->get<std::string>() != "RS256") {
    return base::fail("ID token has invalid algorithm: expected \"RS256\", got " +
                      (alg == h.end() ? std::string("nothing") : jwt::Describe(*alg)));
  }
  auto kid = h.find("kid");
  if (kid == h.end() || !kid->is_string() || kid->get<std::string>().empty()) {
    return base::fail("ID token has no \"kid\" header");
  }

  Token t;
  // Must be a single string equal to the project id; an array is refused even if it contains that
  // id.
  auto aud = c.find("aud");
  if (aud == c.end() || !aud->is_string() || aud->get<std::string>() != projectID_) {
    return base::fail("ID token has invalid \"aud\" claim: expected " + projectID_ + ", got " +
                      (aud == c.end() ? std::string("nothing") : jwt::Describe(*aud)));
  }
  t.Audience = aud->get<std::string>();
  const std::string issuer = std::string(kIDTokenIssuer) + "/" + projectID_;
  auto iss = c.find("iss");
  if (iss == c.end() || !iss->is_string() || iss->get<std::string>() != issuer) {
    return base::fail("ID token has invalid \"iss\" claim: expected " + issuer + ", got " +
                      (iss == c.end() ? std::string("nothing") : jwt::Describe(*iss)));
  }
  t.Issuer = issuer;
  auto sub = c.find("sub");
  if (sub == c.end() || !sub->is_string() || sub->get<std::string>().empty()) {
    return base::fail("ID token has no \"sub\" claim");
  }
  if (sub->get<std::string>().size() > kMaxUIDLength) {
    return base::fail("ID token has a \"sub\" claim longer than 128 characters");
  }
  t.UID = sub->get<std::string>();

  // One clock reading serves all three claims, with no leeway. At now = 1000, an iat or auth_time
  // of 1000 passes and 1001 fails, while an exp of 1000 has expired and 1001 is valid.
  const int64_t now = this->now();
  auto iat = timeClaim(c, "iat");
  if (!iat) return base::fail(iat.error());
  if (*iat > now) return base::fail("ID token was issued in the future");
  auto authTime = timeClaim(c, "auth_time");
  if (!authTime) return base::fail(authTime.error());
  if (*authTime > now) return base::fail("ID token has an \"auth_time\" in the future");
  auto exp = timeClaim(c, "exp");
  if (!exp) return base::fail(exp.error());
  if (*exp <= now) return base::fail("ID token has expired");
  t.IssuedAt = *iat;
  t.AuthTime = *authTime;
  t.Expires = *exp;

  auto key = keyFor(kid->get<std::string>());
  if (!key) return base::fail(key.error());
  if (!jwt::VerifySignature(*decoded, "RS256", *key)) {
    return base::fail("ID token has an invalid signature");
  }
  // Moved last, because c and the iterators into it refer to these claims until here.
  t.Claims = std::move(decoded->claims);
  return t;
}

}  // namespace velquin::firebase
