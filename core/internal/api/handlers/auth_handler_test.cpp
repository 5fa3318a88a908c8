// The account routes over real HTTP: registration with its duplicate and
// identity rules, the caller's record, profile changes and onboarding, the
// answers over the sidecar's SQLite file, and the e-mail syntax rule.
#include "internal/api/handlers/auth_handler.hpp"

#include "internal/api/handlers/account_test_fixture.hpp"
#include "internal/api/handlers/request_context.hpp"

namespace velquin::handlers::testing {
namespace {

// Parses without throwing on bad text. The tests assert status 201 first, so a failed registration
// is reported with its body before its user is read.
json registered(const test::HttpResponse& r) { return json::parse(r.body, nullptr, false)["user"]; }

// Turns the text into a time so that the tests compare instants, not strings.
base::Time updatedAt(const json& user) {
  return base::Time::ParseRFC3339(user["updated_at"].get<std::string>()).value();
}

TEST_F(AccountTest, Registration) {
  auto first = call("POST", "/auth/register", nullptr, R"({"email":"New.User@example.test"})");
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(json::parse(first.body)["message"], "User registered successfully");
  // Fields without a value, such as firebase_uid or display_name, are left out of the answer, not
  // sent as null.
  EXPECT_EQ(keysOf(first.body, "user"),
            (std::vector<std::string>{"id", "email", "email_verified", "onboarding_completed",
                                      "created_at", "updated_at"}));
  const json user = registered(first);
  EXPECT_EQ(user["email"], "New.User@example.test");
  EXPECT_EQ(user["email_verified"], false);
  EXPECT_EQ(user["onboarding_completed"], false);
  EXPECT_EQ(user["created_at"], user["updated_at"]);

  auto again = call("POST", "/auth/register", nullptr, R"({"email":"New.User@example.test"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, err("User already exists"));
  // The duplicate check is case-sensitive: the same address in lower case counts as a new user and
  // gets 201, not 409.
  EXPECT_EQ(call("POST", "/auth/register", nullptr, R"({"email":"new.user@example.test"})").status,
            201);

  // A firebase_uid is kept only when the caller's own verified token names it.
  auto expired = firebase::testing::IDTokenClaims(kProject, "uid-e", tokenClock.Now());
  // Ten seconds before the test clock's present. The token is otherwise well formed and properly
  // signed, so expiry alone decides the case.
  expired["exp"] = tokenClock.Now() - 10;
  // Each case registers an address built from its own uid, so none trips over the duplicate rule.
  // The malformed header has two spaces after "Bearer", and its token does name the right uid,
  // which shows that the header's form alone is enough to lose it.
  struct Case {
    const char* name;
    std::string uid;
    std::string authorization;
    bool kept;
  } cases[] = {
      {"no token", "uid-a", "", false},
      {"a token of another uid", "uid-b", "Bearer " + tokenFor("uid-other"), false},
      {"an expired token", "uid-e", "Bearer " + signer().Sign(expired), false},
      {"a malformed header", "uid-c", "Bearer  " + tokenFor("uid-c"), false},
      {"the uid's own token", "uid-d", "Bearer " + tokenFor("uid-d"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HeaderList headers{{"Content-Type", "application/json"}};
    if (!c.authorization.empty()) headers.emplace_back("Authorization", c.authorization);
    // Sent by hand because the Authorization header is the thing under test and differs per case.
    auto r =
        test::Request(srv->port(), "POST", "/api/v1/auth/register", headers,
                      json{{"email", c.uid + "@example.test"}, {"firebase_uid", c.uid}}.dump());
    // A rejected token must not fail the registration; the missing firebase_uid key below is the
    // only visible difference.
    ASSERT_EQ(r.status, 201) << r.body;
    const json u = registered(r);
    EXPECT_EQ(u.contains("firebase_uid"), c.kept);
    if (c.kept) {
      EXPECT_EQ(u["firebase_uid"], c.uid);
    }
  }
  // Registration verifies without provisioning: the token's own user was not created.
  EXPECT_FALSE(h->users->GetUserByEmail("uid-other@example.test"));
}

TEST_F(AccountTest, ProfileAndOnboarding) {
  const Caller me = signIn("me");
  const json start = callJSON("GET", "/auth/me", &me);
  EXPECT_EQ(start["id"], me.id);
  EXPECT_EQ(start["firebase_uid"], "me");
  EXPECT_EQ(start["display_name"], "User me");
  EXPECT_FALSE(start.contains("avatar_url"));
  EXPECT_EQ(start["onboarding_completed"], false);

  const std::string done = message("Profile updated successfully");
  // The steps build on one another: each starts from the profile the previous one left, so "null
  // keeps the value" expects the name "Me" set one step earlier. Reordering them changes the
  // expected values.
  struct Step {
    const char* name;
    std::string body;
    json displayName;  // null: the key is absent from GET /auth/me
    json avatarURL;
  } steps[] = {
      {"an empty object changes nothing", "{}", "User me", nullptr},
      {"a name and an avatar", R"({"display_name":"Me","avatar_url":"https://a.test/me.png"})",
       "Me", "https://a.test/me.png"},
      {"null keeps the value", R"({"display_name":null})", "Me", "https://a.test/me.png"},
      {"an empty text is stored", R"({"avatar_url":""})", "Me", ""},
  };
  base::Time lastUpdate = updatedAt(start);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(call("PUT", "/auth/profile", &me, s.body).body, done);
    const json now = callJSON("GET", "/auth/me", &me);
    // The default json() is null, so an absent key compares equal to a nullptr expectation; after
    // the last step avatar_url is present as "" and no longer null.
    EXPECT_EQ(now.value("display_name", json()), s.displayName);
    EXPECT_EQ(now.value("avatar_url", json()), s.avatarURL);
    // Strictly later each time, even for the first step, whose empty object changes no field: a
    // successful profile request moves updated_at regardless.
    EXPECT_GT(updatedAt(now), lastUpdate);
    lastUpdate = updatedAt(now);
  }

  EXPECT_EQ(call("POST", "/auth/onboarding/complete", &me).body, message("Onboarding completed"));
  const json onboarded = callJSON("GET", "/auth/me", &me);
  EXPECT_EQ(onboarded["onboarding_completed"], true);
  EXPECT_GT(updatedAt(onboarded), lastUpdate);

  // A caller whose row went away (the provisioning cache still knows it).
  ASSERT_TRUE(mgr.Exec("DELETE FROM users WHERE id = $1", {me.id}));
  // Reading the record needs the row and gives 404, whereas the two writes still report success,
  // because an update that matches no row is not treated as an error.
  EXPECT_EQ(call("GET", "/auth/me", &me).body, err("User not found"));
  EXPECT_EQ(call("PUT", "/auth/profile", &me, R"({"display_name":"Ghost"})").body, done);
  EXPECT_EQ(call("POST", "/auth/onboarding/complete", &me).status, 200);
}

// The sidecar's own SQLite file has no server columns or invitations: the
// three open routes answer as their failures say.
TEST(AccountRoutesOnSQLite, OpenRoutesFail) {
  test::TempDir dir;
  database::Manager mgr;
  // Connects the manager to a fresh file in the temporary directory, so no earlier data can
  // influence the answers.
  ASSERT_TRUE(mgr.SwapConnection({std::string(database::kSQLite), dir.file("app.db"), "", true}));
  auto handlers = NewAccountHandlers(mgr);
  web::Engine engine;
  web::testing::LogLines log;
  engine.SetLogWriter(log.Sink());
  registerAccountRoutes(engine.Group("/api/v1"), *handlers);
  web::testing::TestServer srv(engine);
  // The first case shows that the duplicate lookup does not stop the request on this database: it
  // gets past the 409 check and fails only at creation. The last case is not an open route; with
  // no Firebase set up it answers 503 rather than 401.
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {"POST", "/api/v1/auth/register", R"({"email":"a@example.test"})", 500,
       "Failed to create user"},
      {"GET", "/api/v1/invitations/abc", "", 404, "Invitation not found"},
      {"POST", "/api/v1/invitations/abc/decline", "", 400, "Failed to decline invitation"},
      {"GET", "/api/v1/auth/me", "", 503, "Firebase authentication not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r =
        test::Request(srv.port(), c.method, c.path, {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Compares only the fixed error text, so any further detail in the body may vary without
    // breaking the test.
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""), c.error);
  }
}

TEST(EmailRule, Addresses) {
  // Covers dots at either end or doubled, hyphens at the edge of a domain label, and an underscore
  // in the domain. Letters outside ASCII are accepted as valid UTF-8 on both sides of the @, but
  // the lone byte \xff is not. The \x63 escape is needed because a plain c after \xbc would be
  // read as a further hex digit of that escape.
  struct Case {
    const char* address;
    bool valid;
  } cases[] = {
      {"a@b", true},
      {"first.last+tag@mail.example.co.uk", true},
      {"o'brien@example.test", true},
      {"j\xc3\xbcrgen@b\xc3\xbc\x63her.example", true},
      {"a@", false},
      {"@b.test", false},
      {"a b@c.test", false},
      {".a@c.test", false},
      {"a.@c.test", false},
      {"a..b@c.test", false},
      {"a@-b.test", false},
      {"a@b-.test", false},
      {"a@b..test", false},
      {"a@b_c.test", false},
      {"a<b>@c.test", false},
      {"\xff@c.test", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isEmail(c.address), c.valid) << c.address;
  }
  // Pins the length limits on both sides: 64 bytes before the @ pass and 65 fail, and a domain
  // label of 63 passes while 64 fails.
  EXPECT_TRUE(isEmail(std::string(64, 'l') + "@" + std::string(63, 'd') + ".test"));
  EXPECT_FALSE(isEmail(std::string(65, 'l') + "@d.test"));
  EXPECT_FALSE(isEmail("l@" + std::string(64, 'd') + ".test"));
}

}  // namespace
}  // namespace velquin::handlers::testing
