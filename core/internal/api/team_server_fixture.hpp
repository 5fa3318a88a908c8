// The team server of the server-mode tests: the real router in server mode
// with authentication on, over a fresh database of the run's PostgreSQL,
// signed-in users with ID tokens from a key server on loopback and an
// organization access key. Alice owns organization "one", Carol is a member
// of it and made its access key; Bob and Dave belong to no organization.
// Used by one test thread; the server runs on its own threads.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/api/middleware/auth.hpp"
#include "internal/api/middleware/firebase_testing.hpp"
#include "internal/api/router.hpp"
#include "internal/config/executor.hpp"
#include "internal/firebase/testing.hpp"
#include "internal/web/web_test_server.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/postgres.hpp"
#include "tests/harness/temp_dir.hpp"

namespace velquin::api::team {

using nlohmann::json;
using test::ScopedEnv;

inline constexpr const char* kProject = "velquin-team";
// The SetUp insert of this key stores only its hash and the literal prefix 'atk_00112233', the
// first 12 characters of this string. Changing the key here means changing that prefix too.
inline constexpr const char* kKey = "atk_00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Built on first use and then shared by the whole process. SetUp hands its address to the key
// server and signIn signs with the same object, so the published key matches the tokens.
inline const firebase::testing::SigningKey& signer() {
  static const firebase::testing::SigningKey k("team-key");
  return k;
}

// A signed-in user: `token` goes out as the bearer of requests, `id` is what token validation
// returned and what the SQL rows refer to.
struct User {
  std::string token;
  std::string id;
};

class TeamServer : public ::testing::Test {
 protected:
  // Runs before every test, so each gets its own database. The order matters: Firebase is reset
  // before the new options are set, the key is published before a token is validated, and the
  // users sign in before the inserts that need their ids.
  void SetUp() override {
    middleware::testing::ResetFirebase();
    middleware::testing::SetFirebaseOptions(keys.ClientOptions(clock));
    keys.SetKeys({&signer()});
    ASSERT_TRUE(mgr.SwapConnection({"postgres", "", test::CreatePostgresDatabase("team"), true}));
    start();
    alice = signIn("fb-alice");
    bob = signIn("fb-bob");
    carol = signIn("fb-carol");
    dave = signIn("fb-dave");
    exec("INSERT INTO organizations (id, name, slug, owner_id) VALUES ('org-1', 'One', 'one', $1)",
         {alice.id});
    exec(
        "INSERT INTO organization_members (id, organization_id, user_id, role, status) VALUES "
        "('m1', 'org-1', $1, 'owner', 'active'), ('m2', 'org-1', $2, 'member', 'active')",
        {alice.id, carol.id});
    exec(
        "INSERT INTO organization_access_keys (id, organization_id, name, token, token_prefix, "
        "created_by) VALUES ('k1', 'org-1', 'desk', $1, 'atk_00112233', $2)",
        {middleware::hashAccessToken(kKey), carol.id});
  }
  void TearDown() override {
    srv.reset();
    router.reset();
    middleware::testing::ResetFirebase();
    middleware::testing::SetFirebaseOptions({});
  }

  // (Re)builds the router, so settings read at start-up take effect.
  void start() {
    // The server holds a reference to the router's engine, so it has to go before the router does.
    // A test may call start() again after changing a setting; call() asks for the port each time
    // and so follows the new server.
    srv.reset();
    router.reset();
    router = SetupRouter(mgr, {"server", false, true, true}, config::LoadAPIOptions(true));
    router->engine->SetLogWriter([](std::string_view) {});
    srv = std::make_unique<web::testing::TestServer>(*router->engine);
  }

  // Signs claims for `uid` at the fake clock's time, the clock SetUp also gave to the Firebase
  // options, then validates the token to learn the user's id. It throws on failure because ASSERT_
  // macros need a function returning void.
  User signIn(const std::string& uid) {
    User u{signer().Sign(firebase::testing::IDTokenClaims(kProject, uid, clock.Now())), ""};
    auto id = middleware::ValidateFirebaseToken(u.token);
    if (!id) throw std::runtime_error(id.error().text());
    u.id = *id;
    return u;
  }

  // A failed ASSERT_TRUE leaves only exec, not its caller: the test is marked failed but its next
  // statements still run.
  void exec(const std::string& sql, const base::sql::Args& args = {}) {
    auto r = mgr.Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }
  std::string scalar(const std::string& sql, const base::sql::Args& args = {}) {
    auto r = mgr.QueryRow(sql, args);
    if (!r) return "<none>";
    return (*r)[0].is_null() ? "<null>" : (*r)[0].AsText();
  }

  test::HttpResponse call(const std::string& method, const std::string& path,
                          const std::string& bearer, const json& body = nullptr) {
    // An empty bearer sends no Authorization header, which makes the call anonymous. A null body,
    // the default, sends no Content-Type and an empty text; an empty object is still sent, as
    // "{}".
    test::HeaderList headers;
    if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
    std::string text;
    if (!body.is_null()) {
      headers.emplace_back("Content-Type", "application/json");
      text = body.dump();
    }
    return test::Request(srv->port(), method, path, headers, text);
  }
  // The answer of a call that must succeed with `status`.
  json ok(const std::string& method, const std::string& path, const User& who,
          const json& body = nullptr, int status = 200) {
    // A wrong status is recorded without stopping the test. Parsing runs with exceptions off, so a
    // body that is not JSON comes back as a discarded value.
    auto r = call(method, path, who.token, body);
    EXPECT_EQ(r.status, status) << method << " " << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  std::string collectionOf(const User& who, const char* name) {
    // If the answer carries no string "id", as after a refused create, the JSON library throws
    // here and the test ends instead of going on with a bad id.
    return ok("POST", "/api/v1/collections", who, {{"name", name}}, 201)["id"];
  }
  std::string requestOf(const User& who, const std::string& collection, const std::string& url) {
    return ok("POST", "/api/v1/requests", who,
              {{"name", "r"}, {"method", "GET"}, {"url", url}, {"collection_id", collection}},
              201)["id"];
  }

  firebase::testing::KeyServer keys;
  firebase::testing::FakeClock clock{1'700'000'000};
  // Members are destroyed in reverse order, so the server goes before the router and the router
  // before the manager it was built on, even without TearDown.
  database::Manager mgr;
  std::unique_ptr<Router> router;
  std::unique_ptr<web::testing::TestServer> srv;
  User alice, bob, carol, dave;

  // These are constructed with the fixture, before SetUp runs, so start() and the sign-ins already
  // see them.
  ScopedEnv creds{"FIREBASE_CREDENTIALS_JSON", firebase::testing::ServiceAccountJSON(kProject)};
  ScopedEnv credPath{"FIREBASE_CREDENTIALS_PATH", "/nonexistent/firebase-admin-key.json"};
  ScopedEnv enableAuth{"ENABLE_AUTH", std::nullopt};
  ScopedEnv cors{"CORS_ALLOWED_ORIGINS", std::nullopt};
  ScopedEnv rate{"RATE_LIMIT_REQUESTS", "100000"};
  ScopedEnv ranges{config::kAllowPrivateRequestRanges, std::nullopt};
  ScopedEnv devToken{"DEV_AUTH_TOKEN", std::nullopt};
};

}  // namespace velquin::api::team
