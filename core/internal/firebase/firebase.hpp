// Our own small administration client of the identity provider: an app made
// from service-account credentials (JSON text or a file) and its
// authentication client, which verifies ID tokens locally against the
// provider's published signing certificates. Nothing else of the provider's
// administration interface is offered.
//
// Owned by the firebase package; the middleware keeps one app and one client
// for the life of the process. App and Client are immutable after creation
// except the client's key cache, which a read-write lock guards: readers take
// keys and expiry together, a fetch replaces both. VerifyIDToken may run on
// many threads at once; fetches happen outside the lock. No error text holds
// a token or a credential.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "internal/firebase/jwt.hpp"

namespace velquin::firebase {

// Where the provider publishes the x509 certificates of its ID-token keys.
inline constexpr std::string_view kPublicKeysURL =
    "https://www.googleapis.com/robot/v1/metadata/x509/securetoken@system.gserviceaccount.com";
// ID tokens of project P carry the issuer kIDTokenIssuer + "/" + P.
inline constexpr std::string_view kIDTokenIssuer = "https://securetoken.google.com";

inline constexpr size_t kMaxUIDLength = 128;

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Production leaves every field empty. Tests point the key address at a
// server on loopback, trust its CA and drive the clock.
struct Options {
  std::string keys_url;  // "" means kPublicKeysURL
  std::string ca_file;   // "" means the system store
  Clock clock;           // null means the system clock
};

// Service-account credentials: the JSON text itself, or the path of a file
// holding it (read when the app is created).
struct Credentials {
  std::string json;
  std::string file;
  static Credentials FromJSON(std::string text) { return {std::move(text), {}}; }
  static Credentials FromFile(std::string path) { return {{}, std::move(path)}; }
};

// A verified ID token.
struct Token {
  std::string UID;  // the subject
  std::string Issuer;
  std::string Audience;
  int64_t IssuedAt = 0;
  int64_t Expires = 0;
  int64_t AuthTime = 0;
  nlohmann::json Claims;  // every claim of the payload
};

class Client {
 public:
  Client(std::string projectID, Options options);

  // Checks, in order: the header (alg RS256, a `kid`), the claims (`aud` is
  // the project id, `iss` exactly the project's issuer, `sub` present and at
  // most 128 characters, `iat` and `auth_time` not in the future, `exp` in
  // the future), then the signature with the certificate under `kid`. No
  // revocation check. Keys are cached for the max-age their document names
  // (an hour when it names none); a failed fetch is not cached.
  base::Result<Token> VerifyIDToken(std::string_view idToken) const;

  const std::string& ProjectID() const { return projectID_; }

 private:
  base::Result<jwt::PublicKey> keyFor(const std::string& kid) const;
  int64_t now() const;

  std::string projectID_;
  Options options_;
  mutable std::shared_mutex keysMu_;  // guards keys_ and keysExpiry_
  mutable std::map<std::string, jwt::PublicKey> keys_;
  mutable std::chrono::system_clock::time_point keysExpiry_{};
};

class App {
 public:
  App(std::string projectID, Options options)
      : projectID_(std::move(projectID)), options_(std::move(options)) {}

  // The authentication client; needs the credentials' project id.
  base::Result<std::shared_ptr<Client>> Auth() const;
  const std::string& ProjectID() const { return projectID_; }

 private:
  std::string projectID_;
  Options options_;
};

// Reads the credentials: a JSON object of type "service_account". A missing
// project id is only refused by Auth().
base::Result<std::shared_ptr<App>> NewApp(const Credentials& credentials, Options options = {});

}  // namespace velquin::firebase
