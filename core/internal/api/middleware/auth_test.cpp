// The authentication steps through real HTTP on loopback, over real
// databases (the harness's PostgreSQL and SQLite files) and a key server on
// loopback that serves certificates of keys made at test time: header forms,
// development tokens, ID tokens, access keys, the Firebase set-up's
// credential sources and the provisioning of users.
#include "internal/api/middleware/auth.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/log.hpp"
#include "internal/api/middleware/firebase_testing.hpp"
#include "internal/caller/caller.hpp"
#include "internal/firebase/testing.hpp"
#include "internal/web/web_test_server.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/postgres.hpp"
#include "tests/harness/temp_dir.hpp"

namespace velquin::middleware {
namespace {

using firebase::testing::FakeClock;
using firebase::testing::IDTokenClaims;
using firebase::testing::KeyServer;
using firebase::testing::ServiceAccountJSON;
using firebase::testing::SigningKey;
using test::ScopedEnv;

// The service account and the signed tokens must name the same project; Provisioning shows a token
// for another one being refused.
constexpr const char* kProject = "velquin-auth";
constexpr const char* kOwner = "u-owner";
constexpr const char* kOrg = "o-1";

// One key for the whole process: the static is built on first use, so a token signed in any test
// matches a KeyServer that was given this signer.
const SigningKey& signer() {
  static const SigningKey k("auth-key");
  return k;
}

// The same seed gives the same key: "atk_" and the 64 hex digits of the seed's hash, 68 characters
// in all.
std::string accessKey(std::string_view seed) { return "atk_" + hashAccessToken(seed); }

// One real database of either kind, with an owner, an organization and keys.
struct Database {
  std::string kind;
  test::TempDir dir;
  // Declared after dir and so destroyed before it: the manager goes before the folder that holds
  // its SQLite file.
  database::Manager mgr;

  explicit Database(std::string k) : kind(std::move(k)) {
    database::Config cfg{kind, dir.file("auth.db"), "", true};
    // A PostgreSQL database is created just for that kind; a SQLite run needs the file path alone.
    if (kind == database::kPostgres) cfg.PostgresURL = test::CreatePostgresDatabase("auth");
    auto st = mgr.SwapConnection(cfg);
    if (!st) throw std::runtime_error(st.error().text());
    // Parents come first: the organization names the owner, and the membership names both. The
    // membership matters to the keys as well, since a key stops working once its creator has left.
    exec("INSERT INTO users (id, email) VALUES ($1, 'owner@example.test')", {kOwner});
    exec("INSERT INTO organizations (id, name, slug, owner_id) VALUES ($1, 'Org', 'org', $2)",
         {kOrg, kOwner});
    exec("INSERT INTO organization_members (id, organization_id, user_id, role) VALUES ('m-owner', $1, $2, 'owner')",
         {kOrg, kOwner});
  }
  // The row stays and its status changes, which is enough for the creator's keys to be refused.
  void leave() { exec("UPDATE organization_members SET status = 'removed' WHERE id = 'm-owner'"); }
  // Throws instead of using an ASSERT macro, because the constructor calls it and those macros
  // cannot be used there. A broken fixture statement therefore ends the test at once.
  void exec(std::string_view q, const base::sql::Args& args = {}) {
    auto r = mgr.Exec(q, args);
    if (!r) throw std::runtime_error(r.error().text());
  }
  // Stores the key's hash as the key service does.
  void addKey(const std::string& id, std::string_view key, bool revoked = false) {
    // CURRENT_TIMESTAMP is SQL and cannot be passed as a bound value, hence two statements. Both
    // take the same four arguments in the same order.
    exec(revoked ? "INSERT INTO organization_access_keys (id, organization_id, name, token, "
                   "token_prefix, "
                   "created_by, revoked_at) VALUES ($1, $2, 'k', $3, 'atk_', $4, CURRENT_TIMESTAMP)"
                 : "INSERT INTO organization_access_keys (id, organization_id, name, token, "
                   "token_prefix, "
                   "created_by) VALUES ($1, $2, 'k', $3, 'atk_', $4)",
         {id, kOrg, hashAccessToken(key), kOwner});
  }
  base::sql::Row row(std::string_view q, const base::sql::Args& args) {
    return mgr.QueryRow(q, args).value();
  }
  // True once last_used_at holds a value; addKey does not set it, so a change from false to true
  // shows that validation stamped the row.
  bool lastUsed(const std::string& id) {
    return !row("SELECT last_used_at FROM organization_access_keys WHERE id = $1", {id})[0]
                .is_null();
  }
};

// The caller as the fields each step fills: the bearer step names the kind
// of credential, the ID-token step the token's e-mail and subject instead.
void echo(web::Context& c) {
  using caller::CallerKind;
  const caller::Caller& who = caller::CallerOf(c);
  // The tests compare the body as text, so the members must keep the order in which they are added
  // here; expected bodies list them in the same order.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (who.Kind != CallerKind::kNone) j["user_id"] = who.UserID;
  if (who.Kind == CallerKind::kAccessKey) j["organization_id"] = who.OrganizationID;
  // An empty FirebaseUID marks a caller set by the bearer step. Development tokens read as
  // "firebase" too, since access keys are the one kind told apart here.
  if (who.Kind != CallerKind::kNone && who.FirebaseUID.empty()) {
    j["auth_type"] = who.Kind == CallerKind::kAccessKey ? "access_key" : "firebase";
  }
  if (who.Email) j["user_email"] = *who.Email;
  if (!who.FirebaseUID.empty()) j["firebase_uid"] = who.FirebaseUID;
  c.JSON(200, j);
}

// The steps where the router puts them: AuthMiddleware on a group of core
// paths, FirebaseAuthMiddleware as the first handler of a route.
struct AuthServer {
  web::testing::LogLines requestLog;
  web::Engine engine;
  // Declared last and so destroyed first: the server goes before the engine and the log lines it
  // works with.
  std::unique_ptr<web::testing::TestServer> srv;

  // The steps as start-up builds them from the settings as they are now.
  explicit AuthServer(const config::AuthOptions& auth = config::LoadAuthOptions()) {
    // Request lines are collected in memory, where HeaderForms searches them for credentials.
    engine.SetLogWriter(requestLog.Sink());
    auto& v1 = engine.Group("/api/v1");
    auto& guarded = v1.Group("");
    guarded.Use(AuthMiddleware(auth));
    // One plain path and three that end in /stream or /ws, so both answers of the query-token rule
    // are reached. The task stream has a parameter in the middle, which shows that the ending of
    // the real path counts.
    for (const char* p :
         {"/projects", "/notifications/stream", "/projects/:id/tasks/stream", "/sync/ws"}) {
      guarded.GET(p, echo);
    }
    // Registered on v1 and not on guarded, so the bearer step does not run before the ID-token
    // step and cannot answer in its place.
    v1.Handle("GET", "/auth/me", {FirebaseAuthMiddleware(), echo});
    // The server is started last, when the engine already has its routes.
    srv = std::make_unique<web::testing::TestServer>(engine);
  }
  // An empty authorization sends no header at all, which is the case that lets the bearer step
  // look at the query.
  test::HttpResponse get(const std::string& target, const std::string& authorization = "") {
    test::HeaderList h;
    if (!authorization.empty()) h.emplace_back("Authorization", authorization);
    return test::Request(srv->port(), "GET", target, h);
  }
};

// The exact JSON text of a refusal, to be compared with the whole body.
std::string err(std::string_view message) { return nlohmann::json{{"error", message}}.dump(); }

// Firebase state belongs to the process and its set-up runs at most once, so without a reset a
// test would inherit what an earlier one had set up. The scoped variables keep the settings of the
// machine running the tests out of the results.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ResetFirebase(); }
  // Runs after the locals of the test body are gone. The options came from a test's own key server
  // and clock, so they are cleared along with the state and do not reach the next test.
  void TearDown() override {
    testing::ResetFirebase();
    testing::SetFirebaseOptions({});
  }

  // Must stay above credPath, whose initializer already asks this folder for a file name; members
  // are initialized in the order of their declaration.
  test::TempDir tmp;
  // No credential source and no development token unless a test sets one.
  ScopedEnv enableAuth{"ENABLE_AUTH", std::nullopt};
  ScopedEnv credJSON{"FIREBASE_CREDENTIALS_JSON", std::nullopt};
  // Names a file that does not exist instead of being unset: unset would fall back to
  // ./firebase-admin-key.json and make the result depend on the working folder.
  ScopedEnv credPath{"FIREBASE_CREDENTIALS_PATH", tmp.file("absent.json")};
  ScopedEnv dev{"DEV_AUTH_TOKEN", std::nullopt};
  ScopedEnv devAlt{"DEV_AUTH_TOKEN_ALT", std::nullopt};
  ScopedEnv appEnv{"APP_ENV", std::nullopt};
  ScopedEnv allowSetup{"ALLOW_SYSTEM_SETUP", std::nullopt};
};

// Firebase on, its keys served by `keys`, credentials from the environment.
void startFirebase(database::Manager* mgr, const KeyServer& keys, FakeClock& clock) {
  // The options have to be in place before InitFirebase, which sets the client up once and would
  // not pick them up on a later call.
  testing::SetFirebaseOptions(keys.ClientOptions(clock));
  // The variable gets its earlier value back when this helper returns. That is late enough,
  // because the credentials are used during InitFirebase; settings loaded afterwards no longer
  // contain them.
  ScopedEnv creds("FIREBASE_CREDENTIALS_JSON", ServiceAccountJSON(kProject));
  ASSERT_TRUE(InitFirebase(mgr, config::LoadAuthOptions()));
  ASSERT_TRUE(IsFirebaseEnabled());
}

// Runs the bearer step with Firebase off, so a token is tried as a development token and then as
// an access key. Most cases send the same good key and vary where and how it is sent, so the
// answer depends on the form of the request.
TEST_F(AuthTest, HeaderForms) {
  Database db("sqlite");
  const std::string key = accessKey("header-forms");
  db.addKey("k-1", key);
  ScopedEnv d("DEV_AUTH_TOKEN", "dev-secret-1");
  ScopedEnv e("APP_ENV", "development");
  // No credentials: Firebase off, the database known.
  ASSERT_TRUE(InitFirebase(&db.mgr, config::LoadAuthOptions()));
  // Built after the variables are set, because its default argument reads the settings at this
  // moment and the step keeps a copy.
  AuthServer s;
  base::log::Capture logs;

  const std::string asKey = nlohmann::ordered_json{
      {"user_id", kOwner},
      {"organization_id", kOrg},
      {"auth_type",
       "access_key"}}.dump();
  // The development caller has no organization, so the body has two members.
  const std::string asDev =
      nlohmann::ordered_json{{"user_id", kDevelopmentUserID}, {"auth_type", "firebase"}}.dump();
  const std::string badFormat = err("Invalid authorization format");
  const std::string required = err("Bearer token required");
  const std::string invalid = err("Invalid or expired token");
  // The header is split at runs of white space and must give two fields. Two blanks or a tab still
  // give "Bearer" and the key; "Bearer" alone gives one field and "Bearer key extra" three, and
  // both are refused before the token is examined. A header that is present also stops the query
  // from being read: with a good key in the query and "Bearer atk_wrong" in the header the answer
  // is 401.
  struct Case {
    const char* name;
    std::string target;
    std::string authorization;
    int status;
    std::string body;
  } cases[] = {
      {"Bearer", "/api/v1/projects", "Bearer " + key, 200, asKey},
      {"lower-case bearer", "/api/v1/projects", "bearer " + key, 200, asKey},
      {"upper-case bearer", "/api/v1/projects", "BEARER " + key, 200, asKey},
      {"two blanks", "/api/v1/projects", "Bearer  " + key, 200, asKey},
      {"a tab", "/api/v1/projects", "Bearer\t" + key, 200, asKey},
      {"three words", "/api/v1/projects", "Bearer " + key + " extra", 401, badFormat},
      {"Bearer alone", "/api/v1/projects", "Bearer", 401, badFormat},
      {"other scheme", "/api/v1/projects", "Basic " + key, 401, badFormat},
      {"no token", "/api/v1/projects", "", 401, required},
      {"query token on a plain path", "/api/v1/projects?token=" + key, "", 401, required},
      {"query token on /stream", "/api/v1/notifications/stream?token=" + key, "", 200, asKey},
      {"query token on a task stream", "/api/v1/projects/p1/tasks/stream?token=" + key, "", 200,
       asKey},
      {"query token on /ws", "/api/v1/sync/ws?token=" + key, "", 200, asKey},
      {"stream without token", "/api/v1/notifications/stream", "", 401, required},
      {"header wins over a good query", "/api/v1/sync/ws?token=" + key, "Bearer atk_wrong", 401,
       invalid},
      {"header wins over a bad query", "/api/v1/sync/ws?token=atk_wrong", "Bearer " + key, 200,
       asKey},
      {"unknown key", "/api/v1/projects", "Bearer " + accessKey("nobody"), 401, invalid},
      {"development token", "/api/v1/projects", "Bearer dev-secret-1", 200, asDev},
      {"development token in the query", "/api/v1/notifications/stream?token=dev-secret-1", "", 200,
       asDev},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.get(c.target, c.authorization);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // Neither the request log nor the standard log ever shows a credential.
  auto lines = s.requestLog.Lines();
  const auto more = logs.Lines();
  lines.insert(lines.end(), more.begin(), more.end());
  // Without this check the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) {
    // Several cases carry the key or the development token in the request target, so a request
    // line written unmasked would show it here.
    EXPECT_EQ(l.find(key), std::string::npos) << l;
    EXPECT_EQ(l.find("dev-secret-1"), std::string::npos) << l;
  }
}

// InitFirebase is not called, so Firebase is off and there is no Manager. A token that is not
// accepted as a development token goes on to the access-key check, fails there and gets the
// general 401 text.
TEST_F(AuthTest, DevelopmentTokenConditions) {
  // token and alt are the two settings, sent is what the client presents. The table shows two ways
  // to allow development tokens: APP_ENV "development", or ALLOW_SYSTEM_SETUP spelled exactly
  // "true", which works in production as well; "TRUE" does not count. The match is on the whole
  // text: with "d1-long" configured, "d1" is refused, and with "d1" configured, so is "d1x".
  struct Case {
    const char* name;
    std::optional<std::string> token, alt, appEnv, allowSetup;
    std::string sent;
    bool accepted;
  } cases[] = {
      {"development environment", "d1", std::nullopt, "development", std::nullopt, "d1", true},
      {"the second token, set-up allowed", std::nullopt, "d2", "production", "true", "d2", true},
      {"production", "d1", "d2", "production", std::nullopt, "d1", false},
      {"set-up flag not exactly true", "d1", std::nullopt, std::nullopt, "TRUE", "d1", false},
      {"prefix of the token", "d1-long", std::nullopt, "development", std::nullopt, "d1", false},
      {"token longer than the setting", "d1", std::nullopt, "development", std::nullopt, "d1x",
       false},
      {"settings empty", "", "", "development", "true", "anything", false},
      {"settings unset", std::nullopt, std::nullopt, "development", "true", "anything", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings are copied when the step is built, so each case sets its variables first and
    // then makes a server of its own.
    ScopedEnv t("DEV_AUTH_TOKEN", c.token), a("DEV_AUTH_TOKEN_ALT", c.alt), e("APP_ENV", c.appEnv),
        al("ALLOW_SYSTEM_SETUP", c.allowSetup);
    AuthServer s;
    auto r = s.get("/api/v1/projects", "Bearer " + c.sent);
    EXPECT_EQ(r.status, c.accepted ? 200 : 401);
    if (!c.accepted) {
      EXPECT_EQ(r.body, err("Invalid or expired token"));
    }
  }
}

// Firebase stays off throughout, since nothing sets it up here. What decides is the mode, the
// token and the environment, and each silent case changes one of them from the case that warns.
TEST_F(AuthTest, DevelopmentTokenWarning) {
  const std::string warning =
      "⚠️  Development bearer tokens are active in server mode (DEV_AUTH_TOKEN / "
      "DEV_AUTH_TOKEN_ALT); "
      "unset them before exposing this server";
  struct Case {
    const char* name;
    bool serverMode;
    std::optional<std::string> token, appEnv;
    size_t lines;
  } cases[] = {
      {"server, active", true, "d1", "development", 1},
      {"desktop", false, "d1", "development", 0},
      {"server, unset", true, std::nullopt, "development", 0},
      {"server, not allowed", true, "d1", "production", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv t("DEV_AUTH_TOKEN", c.token), e("APP_ENV", c.appEnv);
    base::log::Capture logs;
    WarnDevelopmentTokens(c.serverMode, config::LoadAuthOptions());
    EXPECT_EQ(logs.Count(warning), c.lines);
    // The total is compared as well as the count of the warning, so a different or additional line
    // fails the test too.
    EXPECT_EQ(logs.Lines().size(), c.lines);
  }
}

// Texts of unequal length, such as "abc" and "abcd", are still compared in full, because digests
// of equal size are compared instead of the texts. Two empty texts count as equal, so it is
// IsDevelopmentToken that must keep an empty setting from matching.
TEST_F(AuthTest, SecretsEqual) {
  EXPECT_TRUE(secretsEqual("abc", "abc"));
  EXPECT_TRUE(secretsEqual("", ""));
  EXPECT_FALSE(secretsEqual("abc", "abd"));
  EXPECT_FALSE(secretsEqual("abc", "abcd"));
  EXPECT_FALSE(secretsEqual("abc", ""));
}

// The 503 comes with and without a header, so the ID-token step checks that the provider's client
// is there before it judges the request.
TEST_F(AuthTest, FirebaseOff) {
  AuthServer s;
  for (const std::string auth : {"", "Bearer x"}) {
    auto r = s.get("/api/v1/auth/me", auth);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, err("Firebase authentication not available"));
  }
  EXPECT_EQ(ValidateFirebaseToken("x").error().text(), "firebase not initialized");
}

// Sends the same credentials to both steps while Firebase is on, to pin down where they differ,
// then breaks the users table to see a failed look-up kept apart from a bad token.
TEST_F(AuthTest, IDTokensOnBothSteps) {
  Database db("postgres");
  const std::string key = accessKey("id-tokens");
  db.addKey("k-1", key);
  KeyServer keys;
  keys.SetKeys({&signer()});
  // Time stands still: claims are made relative to this clock, which the client options also
  // receive, so the run does not depend on the real date.
  FakeClock clock(1'700'000'000);
  startFirebase(&db.mgr, keys, clock);
  // Set after startFirebase but before AuthServer, which is where the step's settings are read.
  // The development token is thus configured and allowed, and it is Firebase being on that gets it
  // refused.
  ScopedEnv d("DEV_AUTH_TOKEN", "dev-secret-1");
  ScopedEnv e("APP_ENV", "development");
  AuthServer s;

  const std::string valid = signer().Sign(IDTokenClaims(kProject, "uid-a", clock.Now()));
  auto expiredClaims = IDTokenClaims(kProject, "uid-a", clock.Now());
  // Ten seconds in the past, with the other claims and the signing key unchanged, so expiry is the
  // one reason left to refuse this token.
  expiredClaims["exp"] = clock.Now() - 10;
  const std::string expired = signer().Sign(expiredClaims);

  // The row that provisioning made.
  auto first = s.get("/api/v1/projects", "Bearer " + valid);
  ASSERT_EQ(first.status, 200) << first.body;
  // On PostgreSQL the row has an id of its own, different from the provider's uid, so the expected
  // bodies can be built only after the first request has created the row.
  const std::string id =
      db.row("SELECT id FROM users WHERE firebase_uid = $1", {"uid-a"})[0].AsText();
  ASSERT_FALSE(id.empty());
  const std::string asUser =
      nlohmann::ordered_json{{"user_id", id}, {"auth_type", "firebase"}}.dump();
  const std::string asKey = nlohmann::ordered_json{
      {"user_id", kOwner},
      {"organization_id", kOrg},
      {"auth_type",
       "access_key"}}.dump();
  // No auth_type here: the ID-token step fills in the subject, and echo leaves that member out
  // when there is one.
  const std::string asFirebase = nlohmann::ordered_json{
      {"user_id", id},
      {"user_email", "uid-a@example.test"},
      {"firebase_uid", "uid-a"}}.dump();
  // The bearer step takes any case of "bearer", and the token from a stream's query. The ID-token
  // step is stricter: "bearer", two blanks or a third word are a format error, a query token
  // counts as no header, and an access key is just an invalid token.
  struct Case {
    const char* name;
    std::string target;
    std::string authorization;
    int status;
    std::string body;
  } cases[] = {
      {"ID token", "/api/v1/projects", "Bearer " + valid, 200, asUser},
      {"ID token, lower-case bearer", "/api/v1/projects", "bearer " + valid, 200, asUser},
      {"ID token in a stream's query", "/api/v1/notifications/stream?token=" + valid, "", 200,
       asUser},
      {"expired ID token", "/api/v1/projects", "Bearer " + expired, 401,
       err("Invalid or expired token")},
      {"access key while Firebase is on", "/api/v1/projects", "Bearer " + key, 200, asKey},
      {"development token while Firebase is on", "/api/v1/projects", "Bearer dev-secret-1", 401,
       err("Invalid or expired token")},
      {"Firebase step: ID token", "/api/v1/auth/me", "Bearer " + valid, 200, asFirebase},
      {"Firebase step: no header", "/api/v1/auth/me", "", 401,
       err("Authorization header required")},
      {"Firebase step: lower-case bearer", "/api/v1/auth/me", "bearer " + valid, 401,
       err("Invalid authorization format")},
      {"Firebase step: two blanks", "/api/v1/auth/me", "Bearer  " + valid, 401,
       err("Invalid authorization format")},
      {"Firebase step: three words", "/api/v1/auth/me", "Bearer " + valid + " x", 401,
       err("Invalid authorization format")},
      {"Firebase step: query token", "/api/v1/auth/me?token=" + valid, "", 401,
       err("Authorization header required")},
      {"Firebase step: expired", "/api/v1/auth/me", "Bearer " + expired, 401,
       err("Invalid or expired token")},
      {"Firebase step: access key", "/api/v1/auth/me", "Bearer " + key, 401,
       err("Invalid or expired token")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.get(c.target, c.authorization);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // One fetch of the certificates served the whole table, and the requests with the valid token
  // left a single cached user, uid-a.
  EXPECT_EQ(keys.Hits(), 1u);
  EXPECT_EQ(testing::UserCacheSize(), 1u);

  // A good token whose user cannot be looked up: the database's fault, not
  // the token's, on both steps, each logging its cause once.
  db.exec("ALTER TABLE users RENAME TO users_gone");
  // A uid that has not signed in yet: the cache cannot answer for it, so the provisioning
  // statement has to run and meets the missing table.
  const std::string newcomer = signer().Sign(IDTokenClaims(kProject, "uid-new", clock.Now()));
  base::log::Capture logs;
  for (const char* target : {"/api/v1/auth/me", "/api/v1/projects"}) {
    SCOPED_TRACE(target);
    auto r = s.get(target, "Bearer " + newcomer);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, err("Database unavailable"));
  }
  size_t lines = 0;
  for (const auto& l : logs.Lines()) {
    // Adds 1 for a line that starts with this text and 0 otherwise. The two requests must give two
    // such lines, one from each step.
    lines += l.starts_with(
        "Database unavailable while checking a credential: failed to provision authenticated "
        "user: ");
    EXPECT_EQ(l.find(newcomer), std::string::npos) << l;
  }
  EXPECT_EQ(lines, 2u);
  EXPECT_EQ(s.get("/api/v1/projects", "Bearer " + valid).status, 200);  // cached: no statement
  db.exec("ALTER TABLE users_gone RENAME TO users");
}

// Each backend provisions the provider's users in its own layout.
class Provisioning : public AuthTest, public ::testing::WithParamInterface<const char*> {};

// Follows users through creation, a cached second sign-in, the update of an existing row, and two
// failures. The cache size is checked along the way, because a wrong entry would go on answering
// later requests without touching the database.
TEST_P(Provisioning, NewExistingCachedAndFailing) {
  Database db(GetParam());
  const bool pg = db.kind == database::kPostgres;
  KeyServer keys;
  keys.SetKeys({&signer()});
  FakeClock clock(1'700'000'000);
  startFirebase(&db.mgr, keys, clock);
  const int64_t now = clock.Now();
  // Gives both table layouts the same five columns (id, e-mail, name, picture, whether the time
  // was set), so the checks below can use the same indexes. PostgreSQL finds the row by
  // firebase_uid; on SQLite the uid is the row's id.
  const auto userRow = [&](const std::string& uid) {
    return pg ? db.row(
                    "SELECT id, email, display_name, photo_url, last_login IS NOT NULL FROM users "
                    "WHERE firebase_uid = $1",
                    {uid})
              : db.row(
                    "SELECT id, email, name, avatar_url, updated_at IS NOT NULL FROM users WHERE "
                    "id = $1",
                    {uid});
  };

  // A new user.
  auto id = ValidateFirebaseToken(signer().Sign(IDTokenClaims(kProject, "uid-new", now)));
  ASSERT_TRUE(id) << id.error().text();
  auto row = userRow("uid-new");
  EXPECT_EQ(row[0].AsText(), *id);
  if (pg) {
    EXPECT_NE(*id, "uid-new");  // the table's own id
  } else {
    EXPECT_EQ(*id, "uid-new");
  }
  EXPECT_EQ(row[1].AsText(), "uid-new@example.test");
  EXPECT_EQ(row[2].AsText(), "User uid-new");
  EXPECT_EQ(row[3].AsText(), "https://img.example.test/uid-new.png");
  EXPECT_EQ(row[4].AsBool(), true);

  // The second request of that user writes nothing: a changed name stays unwritten.
  auto claims = IDTokenClaims(kProject, "uid-new", now);
  claims["name"] = "Renamed";
  // This token carries a new name and verifies like the first, but its uid is already cached, so
  // the stored id is returned without a statement.
  EXPECT_EQ(ValidateFirebaseToken(signer().Sign(claims)).value(), *id);
  EXPECT_EQ(userRow("uid-new")[2].AsText(), "User uid-new");

  // A row already there is updated and keeps its id; claims that are not text read as empty.
  if (pg) {
    db.exec(
        "INSERT INTO users (id, email, firebase_uid, display_name) VALUES ('kept-id', 'old@x', "
        "'uid-old', 'Old')");
  } else {
    db.exec("INSERT INTO users (id, email, name) VALUES ('uid-old', 'old@x', 'Old')");
  }
  auto old = IDTokenClaims(kProject, "uid-old", now);
  // One claim is missing and one is a number. Both are written as empty text, so the stored name
  // 'Old' is overwritten and not kept.
  old.erase("name");
  old["picture"] = 7;
  EXPECT_EQ(ValidateFirebaseToken(signer().Sign(old)).value(), pg ? "kept-id" : "uid-old");
  row = userRow("uid-old");
  EXPECT_EQ(row[1].AsText(), "uid-old@example.test");
  EXPECT_EQ(row[2].AsText(), "");
  EXPECT_EQ(row[3].AsText(), "");
  // Two entries: uid-new and uid-old.
  EXPECT_EQ(testing::UserCacheSize(), 2u);

  // Refusals.
  auto bad = ValidateFirebaseToken(signer().Sign(IDTokenClaims("other-project", "uid-x", now)));
  ASSERT_FALSE(bad);
  // Position 0 means the error begins with this text; what follows it is left open.
  EXPECT_EQ(bad.error().text().find("invalid firebase token: ID token has invalid \"aud\" claim"),
            0u);
  db.exec("ALTER TABLE users RENAME TO users_gone");
  auto failed = ValidateFirebaseToken(signer().Sign(IDTokenClaims(kProject, "uid-late", now)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text().find("failed to provision authenticated user: "), 0u);
  EXPECT_TRUE(IsLookupFailure(failed.error()));
  // Neither uid-x nor uid-late was cached, so a failed attempt is tried afresh the next time.
  EXPECT_EQ(testing::UserCacheSize(), 2u);
  db.exec("ALTER TABLE users_gone RENAME TO users");
}

// The strings become GetParam() and from there the database kind, so the test runs once on each
// backend.
INSTANTIATE_TEST_SUITE_P(Backends, Provisioning, ::testing::Values("postgres", "sqlite"));

class AccessKeys : public AuthTest, public ::testing::WithParamInterface<const char*> {};

// Checks a key through its life: refused without a Manager, accepted and stamped, unaffected by
// failed look-ups, and refused once its creator has left.
TEST_P(AccessKeys, Validation) {
  Database db(GetParam());
  const std::string good = accessKey("good"), revoked = accessKey("revoked");
  const std::string unprefixed = hashAccessToken("unprefixed");  // stored, but not of the key form
  db.addKey("k-good", good);
  db.addKey("k-revoked", revoked, true);
  db.addKey("k-unprefixed", unprefixed);

  // The key is stored and good, so this refusal comes from the absent Manager alone.
  EXPECT_FALSE(ValidateAccessKey(good)) << "no Manager before InitFirebase";
  // Finds no credentials, yet succeeds and hands over the Manager: access keys do not need
  // Firebase.
  ASSERT_TRUE(InitFirebase(&db.mgr, config::LoadAuthOptions()));
  ASSERT_FALSE(db.lastUsed("k-good"));
  auto owner = ValidateAccessKey(good);
  ASSERT_TRUE(owner) << owner.error().text();
  EXPECT_EQ(owner->UserID, kOwner);
  EXPECT_EQ(owner->OrganizationID, kOrg);
  EXPECT_TRUE(db.lastUsed("k-good"));

  // All four get the same text, so a client cannot tell a revoked key from one that never existed.
  for (const std::string& key : {revoked, unprefixed, accessKey("unknown"), std::string("atk_")}) {
    SCOPED_TRACE(key);
    auto r = ValidateAccessKey(key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid access key");
  }
  // The row of this key exists, so the refusal was due to its form, and a refused key must not be
  // stamped as used.
  EXPECT_FALSE(db.lastUsed("k-unprefixed"));
  // A look-up that fails says nothing about the key.
  struct Broken {
    const char* table;
    std::string error;
  } broken[] = {
      {"organization_access_keys", "access key look-up failed: "},
      {"users", "key creator look-up failed: "},  // read on PostgreSQL only
  };
  for (const auto& b : broken) {
    if (db.kind != database::kPostgres && std::string_view(b.table) == "users") continue;
    SCOPED_TRACE(b.table);
    // Renaming the table makes the statement itself fail. The name is put back before the checks,
    // so that the next round and the checks after the loop find the schema whole.
    db.exec(std::string("ALTER TABLE ") + b.table + " RENAME TO gone");
    auto r = ValidateAccessKey(good);
    db.exec(std::string("ALTER TABLE gone RENAME TO ") + b.table);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsLookupFailure(r.error()));
    EXPECT_EQ(r.error().text().find(b.error), 0u) << r.error().text();
  }
  // Both tables are back and the key works as before: a failed look-up did not change it.
  EXPECT_TRUE(ValidateAccessKey(good));
  // Its creator leaving the organization ends the key.
  db.leave();
  auto gone = ValidateAccessKey(good);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "invalid access key");
}

INSTANTIATE_TEST_SUITE_P(Backends, AccessKeys, ::testing::Values("postgres", "sqlite"));

// Keys are stored as this hash, so a change of algorithm or letter case would make stored keys
// unknown. The text for "abc" is the published SHA-256 example; an empty input also gives 64
// digits.
TEST(HashAccessToken, IsLowerCaseSHA256) {
  EXPECT_EQ(hashAccessToken("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hashAccessToken("").size(), 64u);
}

// Changes the working folder for a scope (the default credentials file is relative).
struct ScopedCwd {
  // The initializer runs before the constructor's body, so this holds the folder as it was before
  // the change.
  std::filesystem::path old = std::filesystem::current_path();
  explicit ScopedCwd(const std::string& dir) { std::filesystem::current_path(dir); }
  ~ScopedCwd() { std::filesystem::current_path(old); }
};

// Walks through the credential sources in their order of preference. Each case compares the
// status, whether Firebase is on, and the complete list of log lines.
TEST_F(AuthTest, InitFirebaseCredentialSources) {
  Database db("sqlite");
  const std::string good = ServiceAccountJSON(kProject);
  test::WriteFile(tmp.file("sa.json"), good);
  // The default name in the same folder; it is found only by the case that makes this folder the
  // working one.
  test::WriteFile(tmp.file("firebase-admin-key.json"), good);
  const std::string fromDB = "✓ Loading Firebase credentials from database";
  const std::string fromEnv = "✓ Loading Firebase credentials from env (FIREBASE_CREDENTIALS_JSON)";
  const std::string success = "✓ Firebase Admin SDK initialized successfully";
  const std::string none =
      "⚠️  Firebase credentials not found (DB/File) - Firebase auth disabled";
  // For the sources, nullopt means not set at all; an empty error means the set-up must succeed.
  // Unusable values sit behind good ones on purpose: in the first case the environment holds "not
  // json", yet the database value is taken and the set-up succeeds, so a later source is not even
  // parsed.
  struct Case {
    const char* name;
    std::optional<std::string> dbValue, envJSON, path, enableAuth;
    bool inTmp;  // run from the folder holding ./firebase-admin-key.json
    std::string error;
    bool enabled;
    std::vector<std::string> lines;
  } cases[] = {
      {"database first",
       good,
       "not json",
       tmp.file("sa.json"),
       std::nullopt,
       false,
       "",
       true,
       {fromDB, success}},
      {"empty database value",
       "",
       good,
       std::nullopt,
       std::nullopt,
       false,
       "",
       true,
       {fromEnv, success}},
      {"environment before file",
       std::nullopt,
       good,
       "/nonexistent/x.json",
       std::nullopt,
       false,
       "",
       true,
       {fromEnv, success}},
      {"file",
       std::nullopt,
       std::nullopt,
       tmp.file("sa.json"),
       std::nullopt,
       false,
       "",
       true,
       {"✓ Loading Firebase credentials from file: " + tmp.file("sa.json"), success}},
      {"default file",
       std::nullopt,
       std::nullopt,
       "",
       std::nullopt,
       true,
       "",
       true,
       {"✓ Loading Firebase credentials from file: ./firebase-admin-key.json", success}},
      {"nothing",
       std::nullopt,
       std::nullopt,
       tmp.file("absent.json"),
       std::nullopt,
       false,
       "",
       false,
       {none}},
      {"disabled",
       good,
       good,
       std::nullopt,
       "false",
       false,
       "",
       false,
       {"⚠️  Firebase disabled by configuration (ENABLE_AUTH=false)"}},
      {"unreadable credentials",
       std::nullopt,
       "{\"private_key\": \"secret-material\"",
       std::nullopt,
       std::nullopt,
       false,
       "error initializing firebase app: credentials are not a JSON object",
       false,
       {fromEnv}},
      {"no project id",
       std::nullopt,
       ServiceAccountJSON(""),
       std::nullopt,
       std::nullopt,
       false,
       "error getting firebase auth client: project id is required to access the auth service",
       false,
       {fromEnv}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The set-up runs once per process, so without this the second case would do nothing and see
    // the result of the first.
    testing::ResetFirebase();
    db.exec("DELETE FROM system_config");
    // No value leaves the table without a row, while an empty one stores an empty text. The second
    // case shows that an empty text counts as not found and the environment is used.
    if (c.dbValue) {
      db.exec(
          "INSERT INTO system_config (config_key, config_value) VALUES "
          "('firebase_service_account', $1)",
          {*c.dbValue});
    }
    ScopedEnv j("FIREBASE_CREDENTIALS_JSON", c.envJSON), p("FIREBASE_CREDENTIALS_PATH", c.path),
        a("ENABLE_AUTH", c.enableAuth);
    // The working folder belongs to the whole process; the optional changes it just for the case
    // that asks and puts it back at the end of the round.
    std::optional<ScopedCwd> cwd;
    if (c.inTmp) cwd.emplace(tmp.path());
    base::log::Capture logs;
    auto st = InitFirebase(&db.mgr, config::LoadAuthOptions());
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
    // Finding no credentials is not an error: the status is good and Firebase simply stays off.
    EXPECT_EQ(IsFirebaseEnabled(), c.enabled);
    // Comparing the whole list fixes the order too, and a line showing the private key of the
    // unreadable credentials would not match.
    EXPECT_EQ(logs.Lines(), c.lines);

    // The set-up runs once: a second call does nothing and reports nothing.
    if (!c.enableAuth) {
      // The credentials are swapped for their opposite: unusable ones where Firebase is on, good
      // ones where it is off. A second set-up that really ran would therefore report an error or
      // turn Firebase on. This covers a failed first call as well.
      ScopedEnv other("FIREBASE_CREDENTIALS_JSON", c.enabled ? "not json" : good);
      base::log::Capture again;
      EXPECT_TRUE(InitFirebase(&db.mgr, config::LoadAuthOptions()));
      EXPECT_EQ(IsFirebaseEnabled(), c.enabled);
      EXPECT_TRUE(again.Lines().empty());
    }
  }
}

TEST_F(AuthTest, DisabledByConfigurationKeepsTheDatabaseAway) {
  Database db("sqlite");
  const std::string key = accessKey("disabled");
  db.addKey("k-1", key);
  ScopedEnv a("ENABLE_AUTH", "false");
  ASSERT_TRUE(InitFirebase(&db.mgr, config::LoadAuthOptions()));
  EXPECT_FALSE(IsFirebaseEnabled());
  // The key is stored and not revoked, but a set-up turned off by configuration does not pass the
  // Manager on, so no look-up can take place.
  EXPECT_FALSE(ValidateAccessKey(key));
  AuthServer s;
  // The missing Manager counts as an invalid token and not as a failed look-up, so the client is
  // not told that the database is unavailable.
  EXPECT_EQ(s.get("/api/v1/projects", "Bearer " + key).body, err("Invalid or expired token"));
}

TEST_F(AuthTest, FirebaseWithoutManager) {
  KeyServer keys;
  keys.SetKeys({&signer()});
  FakeClock clock(1'700'000'000);
  // The credentials come from the environment, so the set-up succeeds without a Manager. The token
  // itself is good, and the refusal comes from the step that needs the users table.
  startFirebase(nullptr, keys, clock);
  auto r = ValidateFirebaseToken(signer().Sign(IDTokenClaims(kProject, "uid-a", clock.Now())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "database not initialized");
}

}  // namespace
}  // namespace velquin::middleware
