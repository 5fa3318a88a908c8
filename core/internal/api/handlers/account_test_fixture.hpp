// The fixture of the handlers tests: a fresh harness PostgreSQL database,
// the identity provider's client switched on against a key server on
// loopback, the account routes served over real HTTP, signed-in callers
// provisioned as the middleware does, and a clock the invitations read that
// the test moves. Used from the test thread only; the clock is atomic
// because request threads read it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/time.hpp"
#include "internal/api/handlers/account_routes.hpp"
#include "internal/api/middleware/auth.hpp"
#include "internal/api/middleware/firebase_testing.hpp"
#include "internal/firebase/testing.hpp"
#include "internal/web/web_test_server.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/postgres.hpp"
#include "tests/harness/temp_dir.hpp"

namespace velquin::handlers::testing {

using nlohmann::json;

inline constexpr const char* kProject = "velquin-accounts";

inline const firebase::testing::SigningKey& signer() {
  static const firebase::testing::SigningKey k("accounts-key");
  return k;
}

// A signed-in user: the provider's uid, the token's e-mail, a bearer token
// and the `users` id that provisioning gave it.
struct Caller {
  std::string uid;
  std::string email;
  std::string token;
  std::string id;
};

inline std::string err(std::string_view message) { return json{{"error", message}}.dump(); }
inline std::string message(std::string_view text) { return json{{"message", text}}.dump(); }

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    middleware::testing::ResetFirebase();
    auto st = mgr.SwapConnection(
        {std::string(database::kPostgres), "", test::CreatePostgresDatabase("accounts"), true});
    ASSERT_TRUE(st) << st.error().text();
    middleware::testing::SetFirebaseOptions(keys.ClientOptions(tokenClock));
    keys.SetKeys({&signer()});
    {
      test::ScopedEnv creds("FIREBASE_CREDENTIALS_JSON",
                            firebase::testing::ServiceAccountJSON(kProject));
      ASSERT_TRUE(middleware::InitFirebase(&mgr, config::LoadAuthOptions()));
    }
    ASSERT_TRUE(middleware::IsFirebaseEnabled());
    h = NewAccountHandlers(mgr, [this] { return base::Time::FromUnix(now.load()); });
    engine.SetLogWriter(requestLog.Sink());
    registerAccountRoutes(engine.Group("/api/v1"), *h);
    srv = std::make_unique<web::testing::TestServer>(engine);
  }
  void TearDown() override {
    srv.reset();
    middleware::testing::ResetFirebase();
    middleware::testing::SetFirebaseOptions({});
  }

  // A token for `uid` (e-mail "<uid>@example.test" unless given).
  std::string tokenFor(const std::string& uid, bool emailVerified = true,
                       const std::string& email = "") {
    auto claims = firebase::testing::IDTokenClaims(kProject, uid, tokenClock.Now());
    if (!email.empty()) claims["email"] = email;
    claims["email_verified"] = emailVerified;
    return signer().Sign(claims);
  }
  // Signs the user in once, as the middleware would on a first request.
  Caller signIn(const std::string& uid, bool emailVerified = true, const std::string& email = "") {
    Caller c{uid, email.empty() ? uid + "@example.test" : email,
             tokenFor(uid, emailVerified, email), ""};
    auto id = middleware::ValidateFirebaseToken(c.token);
    if (!id) throw std::runtime_error(id.error().text());
    c.id = *id;
    return c;
  }

  test::HttpResponse call(const std::string& method, const std::string& path, const Caller* who,
                          const std::string& body = "") {
    test::HeaderList headers;
    if (who != nullptr) headers.emplace_back("Authorization", "Bearer " + who->token);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return test::Request(srv->port(), method, "/api/v1" + path, headers, body);
  }
  json callJSON(const std::string& method, const std::string& path, const Caller* who,
                const std::string& body = "", int status = 200) {
    auto r = call(method, path, who, body);
    EXPECT_EQ(r.status, status) << method << " " << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  services::OrganizationService& orgs() { return *h->organizations; }
  services::InvitationService& invitations() { return *h->invitations; }

  // The answer's keys in their written order.
  static std::vector<std::string> keysOf(const std::string& body, const char* member = nullptr) {
    auto j = nlohmann::ordered_json::parse(body);
    if (member != nullptr) j = j.at(member);
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  }

  void advance(std::chrono::seconds by) { now += by.count(); }

  database::Manager mgr;
  firebase::testing::KeyServer keys;
  firebase::testing::FakeClock tokenClock{1'700'000'000};
  std::atomic<int64_t> now{base::Time::Now().Unix()};  // the invitations' clock
  std::unique_ptr<AccountHandlers> h;
  web::testing::LogLines requestLog;
  web::Engine engine;
  std::unique_ptr<web::testing::TestServer> srv;
  test::ScopedEnv enableAuth{"ENABLE_AUTH", std::nullopt};
  test::ScopedEnv credPath{"FIREBASE_CREDENTIALS_PATH", "/nonexistent/firebase-admin-key.json"};
};

}  // namespace velquin::handlers::testing
