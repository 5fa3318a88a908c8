// Test aids for ID tokens: RSA signing keys with self-signed certificates
// made with OpenSSL when a test starts, tokens minted with them (and with
// HS256 or no signature at all), a key server over TLS on loopback whose
// answer, status and key set a test switches, and a clock the test sets.
// Used by the firebase and middleware tests only. A SigningKey is immutable;
// KeyServer and FakeClock may be read from server and request threads while
// the test thread changes them (a mutex and an atomic guard their state).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/firebase/firebase.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/test_servers.hpp"

namespace velquin::firebase::testing {

class SigningKey {
 public:
  explicit SigningKey(std::string kid, int bits = 2048);
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  const std::string& kid() const { return kid_; }
  const std::string& certificate() const { return cert_pem_; }
  // RS256 over the claims. The header gets alg, typ and this key's kid;
  // entries of `header` replace them, and a null entry removes one.
  std::string Sign(const nlohmann::json& claims,
                   const nlohmann::json& header = nlohmann::json::object()) const;

 private:
  std::string kid_;
  std::string cert_pem_;
  struct Key;
  std::unique_ptr<Key> key_;
};

// HS256 with the given secret (the alg-confusion attack uses a certificate's PEM).
std::string SignHS256(const nlohmann::json& claims, const nlohmann::json& header,
                      std::string_view secret);
// alg "none" and an empty signature.
std::string Unsigned(const nlohmann::json& claims, const nlohmann::json& header);

// The claims of a well-formed ID token of `project` for `uid`, issued a
// minute before `now` and expiring an hour after it.
nlohmann::json IDTokenClaims(const std::string& project, const std::string& uid, int64_t now);

// Service-account JSON for a project (no project id when it is empty).
std::string ServiceAccountJSON(const std::string& project);

class FakeClock {
 public:
  explicit FakeClock(int64_t unix_seconds) : now_(unix_seconds) {}
  int64_t Now() const { return now_.load(); }
  void Advance(std::chrono::seconds by) { now_ += by.count(); }
  Clock fn() {
    return
        [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load())); };
  }

 private:
  std::atomic<int64_t> now_;
};

// Serves the key document at /keys over TLS.
class KeyServer {
 public:
  KeyServer();
  void SetKeys(const std::vector<const SigningKey*>& keys);
  void SetStatus(int status);
  void SetCacheControl(std::string value);  // "" sends none
  size_t Hits() const;
  std::string URL() const { return server_.URL("/keys"); }
  const std::string& CAFile() const { return ca_file_; }
  Options ClientOptions(FakeClock& clock) const { return {URL(), ca_file_, clock.fn()}; }

 private:
  mutable std::mutex mu_;
  std::string body_;
  int status_ = 200;
  std::string cache_control_;
  size_t hits_ = 0;
  test::TempDir dir_;
  std::string ca_file_;
  test::TestHttpServer server_;
};

}  // namespace velquin::firebase::testing
