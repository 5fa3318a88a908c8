// The identity provider layer against a real key server over TLS on
// loopback: app creation from each credential form, the table of ID-token
// cases, and the key cache (failure not cached, hits, lifetime, rotation).
#include "internal/firebase/firebase.hpp"

#include <gtest/gtest.h>

#include "internal/firebase/fetch.hpp"
#include "internal/firebase/testing.hpp"
#include "tests/harness/temp_dir.hpp"

namespace velquin::firebase {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::IDTokenClaims;
using testing::KeyServer;
using testing::SigningKey;

constexpr int64_t kNow = 1'700'000'000;
constexpr const char* kProject = "velquin-test";

const SigningKey& key1() {
  static const SigningKey k("key-1");
  return k;
}
const SigningKey& key2() {
  static const SigningKey k("key-2");
  return k;
}

std::shared_ptr<Client> clientFor(const KeyServer& keys, FakeClock& clock) {
  auto app = NewApp(Credentials::FromJSON(testing::ServiceAccountJSON(kProject)),
                    keys.ClientOptions(clock));
  EXPECT_TRUE(app) << app.error().text();
  auto client = (*app)->Auth();
  EXPECT_TRUE(client) << client.error().text();
  return *client;
}

TEST(NewApp, CredentialForms) {
  test::TempDir dir;
  test::WriteFile(dir.file("sa.json"), testing::ServiceAccountJSON("from-file"));
  test::WriteFile(dir.file("bad.json"), "{\"private_key\": \"not-a-real-key\",");
  struct Case {
    const char* name;
    Credentials creds;
    std::string app_error;   // "" when the app is made
    std::string auth_error;  // "" when the client is made
    std::string project;
  } cases[] = {
      {"json text", Credentials::FromJSON(testing::ServiceAccountJSON("p1")), "", "", "p1"},
      {"file", Credentials::FromFile(dir.file("sa.json")), "", "", "from-file"},
      {"missing file", Credentials::FromFile(dir.file("none.json")), "cannot read credentials file",
       "", ""},
      {"not json", Credentials::FromFile(dir.file("bad.json")), "credentials are not a JSON object",
       "", ""},
      {"other type", Credentials::FromJSON(R"({"type":"authorized_user","project_id":"p"})"),
       "credentials are not of type \"service_account\"", "", ""},
      {"no project id", Credentials::FromJSON(testing::ServiceAccountJSON("")), "",
       "project id is required to access the auth service", ""},
      {"nothing", Credentials{}, "no credentials given", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = NewApp(c.creds);
    if (!c.app_error.empty()) {
      ASSERT_FALSE(app);
      EXPECT_EQ(app.error().text().find(c.app_error), 0u) << app.error().text();
      EXPECT_EQ(app.error().text().find("not-a-real-key"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(app) << app.error().text();
    auto client = (*app)->Auth();
    if (!c.auth_error.empty()) {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().text(), c.auth_error);
      continue;
    }
    ASSERT_TRUE(client) << client.error().text();
    EXPECT_EQ((*client)->ProjectID(), c.project);
  }
}

using Claims = nlohmann::json;

Claims with(Claims c, const char* key, nlohmann::json value) {
  if (value.is_null()) {
    c.erase(key);
  } else {
    c[key] = std::move(value);
  }
  return c;
}

TEST(VerifyIDToken, TokenCases) {
  KeyServer keys;
  keys.SetKeys({&key1()});
  FakeClock clock(kNow);
  auto client = clientFor(keys, clock);
  const Claims good = IDTokenClaims(kProject, "uid-1", kNow);
  const std::string issuer = std::string(kIDTokenIssuer) + "/" + kProject;
  const std::string valid = key1().Sign(good);
  std::string tampered = valid;
  {
    const auto a = valid.find('.'), b = valid.rfind('.');
    tampered = valid.substr(0, a + 1) + jwt::Base64URLEncode(with(good, "sub", "uid-2").dump()) +
               valid.substr(b);
  }
  struct Case {
    const char* name;
    std::string token;
    std::string error;  // "" when accepted; else the start of the error
  } cases[] = {
      {"valid", valid, ""},
      {"sub of 128 characters", key1().Sign(with(good, "sub", std::string(128, 'u'))), ""},
      {"expired", key1().Sign(with(good, "exp", kNow - 1)), "ID token has expired"},
      {"expires this second", key1().Sign(with(good, "exp", kNow)), "ID token has expired"},
      {"no exp", key1().Sign(with(good, "exp", nullptr)), "ID token has no valid \"exp\" claim"},
      {"iat past the signed range", key1().Sign(with(good, "iat", UINT64_MAX)),
       "ID token has no valid \"iat\" claim"},
      {"issued in the future", key1().Sign(with(good, "iat", kNow + 30)),
       "ID token was issued in the future"},
      {"auth_time in the future", key1().Sign(with(good, "auth_time", kNow + 30)),
       "ID token has an \"auth_time\" in the future"},
      {"no auth_time", key1().Sign(with(good, "auth_time", nullptr)),
       "ID token has no valid \"auth_time\" claim"},
      {"wrong audience", key1().Sign(with(good, "aud", "other-project")),
       "ID token has invalid \"aud\" claim: expected velquin-test, got other-project"},
      {"audience list", key1().Sign(with(good, "aud", nlohmann::json::array({kProject}))),
       "ID token has invalid \"aud\" claim"},
      {"wrong issuer",
       key1().Sign(with(good, "iss", std::string(kIDTokenIssuer) + "/other-project")),
       "ID token has invalid \"iss\" claim"},
      {"issuer with a suffix", key1().Sign(with(good, "iss", issuer + "-evil")),
       "ID token has invalid \"iss\" claim"},
      {"empty sub", key1().Sign(with(good, "sub", "")), "ID token has no \"sub\" claim"},
      {"sub of 129 characters", key1().Sign(with(good, "sub", std::string(129, 'u'))),
       "ID token has a \"sub\" claim longer than 128 characters"},
      {"unknown kid", key2().Sign(good), "ID token was signed with an unknown key"},
      {"forged with another key", key2().Sign(good, {{"kid", "key-1"}}),
       "ID token has an invalid signature"},
      {"tampered claims", tampered, "ID token has an invalid signature"},
      {"no kid", key1().Sign(good, {{"kid", nullptr}}), "ID token has no \"kid\" header"},
      {"RS384", key1().Sign(good, {{"alg", "RS384"}}),
       "ID token has invalid algorithm: expected \"RS256\", got RS384"},
      {"HS256 keyed with the certificate",
       testing::SignHS256(good, {{"kid", "key-1"}}, key1().certificate()),
       "ID token has invalid algorithm: expected \"RS256\", got HS256"},
      {"none", testing::Unsigned(good, {{"kid", "key-1"}}),
       "ID token has invalid algorithm: expected \"RS256\", got none"},
      {"two segments", valid.substr(0, valid.rfind('.')),
       "failed to decode ID token: token is malformed"},
      {"empty", "", "ID token must be a non-empty string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = client->VerifyIDToken(c.token);
    if (c.error.empty()) {
      ASSERT_TRUE(t) << t.error().text();
      EXPECT_EQ(t->UID, t->Claims["sub"].get<std::string>());
      EXPECT_EQ(t->Issuer, issuer);
      EXPECT_EQ(t->Expires, kNow + 3600);
      continue;
    }
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text().find(c.error), 0u) << t.error().text();
    if (!c.token.empty()) {
      EXPECT_EQ(t.error().text().find(c.token), std::string::npos);
    }
  }
  EXPECT_EQ(keys.Hits(), 1u);  // one fetch served every case
}

TEST(VerifyIDToken, KeyFetchFailsThenRecoversAndIsCached) {
  KeyServer keys;
  keys.SetKeys({&key1()});
  keys.SetStatus(503);
  FakeClock clock(kNow);
  auto client = clientFor(keys, clock);
  const std::string token = key1().Sign(IDTokenClaims(kProject, "uid-1", kNow));

  for (size_t attempt = 1; attempt <= 2; ++attempt) {  // a failure is not cached
    auto t = client->VerifyIDToken(token);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), "failed to fetch ID token signing keys: status 503");
    EXPECT_EQ(keys.Hits(), attempt);
  }
  keys.SetStatus(200);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->VerifyIDToken(token));
  EXPECT_EQ(keys.Hits(), 3u);

  // Without Cache-Control the keys last an hour.
  clock.Advance(3599s);
  const std::string later = key1().Sign(IDTokenClaims(kProject, "uid-1", clock.Now()));
  ASSERT_TRUE(client->VerifyIDToken(later));
  EXPECT_EQ(keys.Hits(), 3u);
  clock.Advance(1s);
  ASSERT_TRUE(client->VerifyIDToken(later));
  EXPECT_EQ(keys.Hits(), 4u);
}

TEST(VerifyIDToken, KeyRotationFollowsMaxAge) {
  KeyServer keys;
  keys.SetKeys({&key1()});
  keys.SetCacheControl("public, max-age=600, must-revalidate, no-transform");
  FakeClock clock(kNow);
  auto client = clientFor(keys, clock);
  const Claims claims = IDTokenClaims(kProject, "uid-1", kNow);
  ASSERT_TRUE(client->VerifyIDToken(key1().Sign(claims)));

  keys.SetKeys({&key2()});
  auto early = client->VerifyIDToken(key2().Sign(claims));
  ASSERT_FALSE(early);  // the cached document does not know the new key yet
  EXPECT_EQ(early.error().text(), "ID token was signed with an unknown key");
  EXPECT_EQ(keys.Hits(), 1u);

  clock.Advance(600s);
  EXPECT_TRUE(client->VerifyIDToken(key2().Sign(claims)));
  EXPECT_FALSE(client->VerifyIDToken(key1().Sign(claims)));  // the retired key is gone
  EXPECT_EQ(keys.Hits(), 2u);
}

TEST(VerifyIDToken, KeyAddressMustBeTrusted) {
  KeyServer keys;
  keys.SetKeys({&key1()});
  FakeClock clock(kNow);
  const std::string token = key1().Sign(IDTokenClaims(kProject, "uid-1", kNow));
  struct Case {
    const char* name;
    Options options;
  } cases[] = {
      {"unknown CA", {keys.URL(), "", clock.fn()}},
      {"nothing listening", {"https://127.0.0.1:1/keys", keys.CAFile(), clock.fn()}},
      {"not http", {"file:///etc/hostname", "", clock.fn()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Client(kProject, c.options).VerifyIDToken(token);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text().find("failed to fetch ID token signing keys: GET "), 0u)
        << t.error().text();
  }
  EXPECT_EQ(keys.Hits(), 0u);
}

TEST(KeyDocument, MaxAgeAndDecoding) {
  EXPECT_EQ(MaxAge("public, max-age=19302, must-revalidate"), 19302);
  EXPECT_EQ(MaxAge("MAX-AGE=\"5\""), 5);
  EXPECT_EQ(MaxAge("no-cache"), std::nullopt);
  EXPECT_EQ(MaxAge("max-age=-1"), std::nullopt);
  EXPECT_TRUE(DecodeKeyDocument(R"({"a":"pem"})"));
  EXPECT_FALSE(DecodeKeyDocument(R"({"a":1})"));
  EXPECT_FALSE(DecodeKeyDocument(R"(["a"])"));
}

}  // namespace
}  // namespace velquin::firebase
