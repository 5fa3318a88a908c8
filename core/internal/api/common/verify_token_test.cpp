// VerifyToken against certificates served over TLS on loopback by keys made
// at test time: the table of token cases, and the one-hour key cache
// (a failed fetch retried, hits, expiry, caching headers ignored).
#include "internal/api/common/verify_token.hpp"

#include <gtest/gtest.h>

#include "internal/api/common/verify_token_testing.hpp"
#include "internal/firebase/testing.hpp"

namespace velquin::api {
namespace {

using namespace std::chrono_literals;
using firebase::testing::FakeClock;
using firebase::testing::IDTokenClaims;
using firebase::testing::KeyServer;
using firebase::testing::SigningKey;

// Serves as both the fake clock's start and the base of the token claims, so an offset such as
// kNow - 1 or kNow + 60 places a claim just before or after "now".
constexpr int64_t kNow = 1'700'000'000;
constexpr const char* kProject = "velquin-verify";

// A function-local static makes the key once per test process, and every test signs with the same
// one.
const SigningKey& key1() {
  static const SigningKey k("v-key-1");
  return k;
}
const SigningKey& key2() {
  static const SigningKey k("v-key-2");
  return k;
}

// Points the process-wide key cache at this test's own server and clock for the life of the
// object. Construction also empties the cache, so hit counts start from a cold one.
struct Source {
  KeyServer keys;
  FakeClock clock{kNow};
  Source() {
    keys.SetKeys({&key1()});
    testing::SetPublicKeysSource(keys.ClientOptions(clock));
  }
  // Runs before the members are destroyed, so the global options stop referring to the server and
  // clock while both still exist.
  ~Source() { testing::SetPublicKeysSource({}); }
};

// Returns a changed copy, because the claims come in by value and the shared good set stays
// intact. A null value removes the claim, which is how the "no exp" and "no sub" rows are made.
nlohmann::json with(nlohmann::json c, const char* key, nlohmann::json value) {
  if (value.is_null()) {
    c.erase(key);
  } else {
    c[key] = std::move(value);
  }
  return c;
}

TEST(VerifyToken, TokenCases) {
  Source src;
  const auto good = IDTokenClaims(kProject, "uid-1", kNow);
  const std::string issuer = std::string(firebase::kIDTokenIssuer) + "/" + kProject;
  // Apart from the key and header rows, each refused row changes one thing in a good token, so the
  // expected error names the check that caught it. "forged with another key" names key1 in its
  // header but is signed by key2, so the lookup succeeds and the signature fails.
  struct Case {
    const char* name;
    std::string token;
    std::string project;
    std::string error;  // "" when accepted; else a part of the error
  } cases[] = {
      {"valid", key1().Sign(good), kProject, ""},
      {"no iat", key1().Sign(with(good, "iat", nullptr)), kProject, ""},
      {"expired", key1().Sign(with(good, "exp", kNow - 1)), kProject,
       "token has invalid claims: token is expired"},
      {"no exp", key1().Sign(with(good, "exp", nullptr)), kProject,
       "token has invalid claims: token has no expiry"},
      {"not yet valid", key1().Sign(with(good, "nbf", kNow + 60)), kProject,
       "token has invalid claims: token is not valid yet"},
      {"issued in the future", key1().Sign(with(good, "iat", kNow + 60)), kProject,
       "token has invalid claims: token used before issued"},
      {"wrong audience", key1().Sign(with(good, "aud", "other")), kProject,
       "invalid audience: expected velquin-verify, got other"},
      {"audience list", key1().Sign(with(good, "aud", nlohmann::json::array({kProject}))), kProject,
       "invalid audience: expected velquin-verify, got [\"velquin-verify\"]"},
      {"wrong issuer",
       key1().Sign(with(good, "iss", "https://issuer.example.test/" + std::string(kProject))),
       kProject, "invalid issuer: https://issuer.example.test/velquin-verify"},
      {"issuer extended past the project", key1().Sign(with(good, "iss", issuer + "-evil")),
       kProject, "invalid issuer: " + issuer + "-evil"},
      {"empty sub", key1().Sign(with(good, "sub", "")), kProject,
       "invalid subject: the token names no user"},
      {"no sub", key1().Sign(with(good, "sub", nullptr)), kProject,
       "invalid subject: the token names no user"},
      {"unknown kid", key2().Sign(good), kProject, "token is unverifiable: key not found"},
      {"no kid", key1().Sign(good, {{"kid", nullptr}}), kProject,
       "token is unverifiable: kid header not found"},
      {"HS256 keyed with the certificate",
       firebase::testing::SignHS256(good, {{"kid", "v-key-1"}}, key1().certificate()), kProject,
       "token is unverifiable: unexpected signing method: HS256"},
      {"none", firebase::testing::Unsigned(good, {{"kid", "v-key-1"}}), kProject,
       "token is unverifiable: unexpected signing method: none"},
      {"forged with another key", key2().Sign(good, {{"kid", "v-key-1"}}), kProject,
       "token signature is invalid"},
      {"malformed", "a.b", kProject, "token is malformed"},
      {"no project", key1().Sign(with(good, "aud", "")), "", "project id is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = VerifyToken(c.token, c.project);
    if (c.error.empty()) {
      ASSERT_TRUE(t) << t.error().text();
      EXPECT_EQ(t->Claims["sub"], "uid-1");
      EXPECT_EQ(t->Header["kid"], "v-key-1");
      continue;
    }
    ASSERT_FALSE(t);
    // Position 0 makes the expected text a prefix: details may follow it, but no other error may
    // come before it.
    EXPECT_EQ(t.error().text().find(c.error), 0u) << t.error().text();
    // Error texts may reach logs or answers, so none may repeat the token.
    EXPECT_EQ(t.error().text().find(c.token), std::string::npos);
  }
  // The first row fetches the keys and the clock stands still afterwards, so each later row that
  // needs a key finds it cached.
  EXPECT_EQ(src.keys.Hits(), 1u);
}

TEST(VerifyToken, KeyCache) {
  Source src;
  src.keys.SetStatus(503);
  src.keys.SetCacheControl("public, max-age=10");  // not read: the lifetime is an hour
  const std::string token = key1().Sign(IDTokenClaims(kProject, "uid-1", kNow));

  // The hit count rises with each attempt, which shows that a failure is not cached.
  for (size_t attempt = 1; attempt <= 2; ++attempt) {
    auto t = VerifyToken(token, kProject);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), "token is unverifiable: failed to fetch public keys: status 503");
    EXPECT_EQ(src.keys.Hits(), attempt);
  }
  src.keys.SetStatus(200);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(VerifyToken(token, kProject));
  // Two failed fetches plus one good one; the other four verifications in the loop came from the
  // cache.
  EXPECT_EQ(src.keys.Hits(), 3u);
  auto keys = getPublicKeys();
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->at("v-key-1"), key1().certificate());

  // A failed refresh leaves the expired map in place and the next call fetches again.
  src.clock.Advance(3599s);
  // 3599 seconds after the fetch is the last second of the hour's lifetime, so the count stays at
  // 3.
  EXPECT_TRUE(getPublicKeys());
  EXPECT_EQ(src.keys.Hits(), 3u);
  src.keys.SetStatus(500);
  // Now exactly 3600 seconds have passed, which already counts as expired: this call makes hit 4
  // and reports the server's 500.
  src.clock.Advance(1s);
  EXPECT_EQ(getPublicKeys().error().text(), "failed to fetch public keys: status 500");
  src.keys.SetStatus(200);
  src.keys.SetKeys({&key1(), &key2()});
  ASSERT_TRUE(getPublicKeys());
  // The line above made hit 5 and stored both keys; this call reads them from the cache, so the
  // total stays at 5.
  EXPECT_EQ(getPublicKeys()->size(), 2u);
  EXPECT_EQ(src.keys.Hits(), 5u);
}

}  // namespace
}  // namespace velquin::api
