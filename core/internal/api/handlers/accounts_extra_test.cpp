// Access keys end to end, the sign-in hand-off store on a test clock, the
// sign-in audience and the administration gate, over real HTTP on loopback
// against a harness PostgreSQL database.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "internal/api/handlers/accounts_extra_routes.hpp"
#include "internal/api/middleware/auth.hpp"
#include "internal/api/middleware/firebase_testing.hpp"
#include "internal/api/common/verify_token_testing.hpp"
#include "internal/firebase/testing.hpp"
#include "internal/services/organization_service.hpp"
#include "internal/web/web_test_server.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/postgres.hpp"
#include "tests/harness/temp_dir.hpp"

namespace velquin::handlers {
namespace {

using nlohmann::json;
constexpr const char* kProject = "velquin-extra";

// Shared by every test in the process, so the key is made once.
const firebase::testing::SigningKey& signer() {
  static const firebase::testing::SigningKey k("extra-key");
  return k;
}

// The token is the bearer sent over HTTP; the id is the stored user id that validation returned,
// which the organization services and ADMIN_USER_IDS expect.
struct Caller {
  std::string token;
  std::string id;
};

// Gives each test a fresh database, a key server, fake clocks and a running HTTP server. The
// environment overrides are members, so they are in force before SetUp loads the settings. The
// server is declared last and so is destroyed first, ahead of the engine and handlers it uses.
class AccountsExtraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    middleware::testing::ResetFirebase();
    auto st = mgr.SwapConnection(
        {std::string(database::kPostgres), "", test::CreatePostgresDatabase("extra"), true});
    ASSERT_TRUE(st) << st.error().text();
    // Two verifiers need the same key server and clock: the middleware's identity client, set
    // here, and the separate key cache behind VerifyToken, set on the next line.
    middleware::testing::SetFirebaseOptions(keys.ClientOptions(clock));
    api::testing::SetPublicKeysSource(keys.ClientOptions(clock));
    keys.SetKeys({&signer()});
    // Comes after the options and keys are in place, so the client starts against the loopback
    // server.
    ASSERT_TRUE(middleware::InitFirebase(&mgr, config::LoadAuthOptions()));
    start();
    orgs = services::NewOrganizationService(mgr);
  }
  // (Re)builds the handlers and their routes, so settings read at start-up take effect.
  void start() {
    // The old server must stop before its engine and handlers are replaced below, since it still
    // refers to them.
    srv.reset();
    const config::AuthOptions auth = config::LoadAuthOptions();
    engine = std::make_unique<web::Engine>();
    // The exchange store is a fixture member, so hand-offs survive a restart of the routes.
    h = NewAccountsExtraHandlers(mgr, auth, exchange);
    auto& v1 = engine->Group("/api/v1");
    registerAccountsExtraPublicRoutes(v1, *h);
    // An empty prefix keeps the /api/v1 paths while giving these routes a middleware list of their
    // own; the public routes on v1 stay open.
    auto& prot = v1.Group("");
    prot.Use(middleware::AuthMiddleware(auth));
    registerAccountsExtraProtectedRoutes(prot, *h);
    auto& priv = v1.Group("");
    priv.Use(middleware::AuthMiddleware(auth));
    registerAccountsExtraPrivateRoutes(priv, *h);
    registerOrganizationAccessKeyRoutes(v1, *h);
    // Desktop form: no authentication step in front of the administration API.
    registerAccountsExtraPrivateRoutes(engine->Group("/desktop"), *h);
    srv = std::make_unique<web::testing::TestServer>(*engine);
  }
  void TearDown() override {
    // Stopping the server first means no request thread is verifying a token while the
    // process-wide options are reset.
    srv.reset();
    middleware::testing::ResetFirebase();
    middleware::testing::SetFirebaseOptions({});
    api::testing::SetPublicKeysSource({});
  }

  // Passing another project yields a correctly signed token with the wrong audience and issuer for
  // this server.
  std::string tokenFor(const std::string& uid, const std::string& project = kProject) {
    return signer().Sign(firebase::testing::IDTokenClaims(project, uid, clock.Now()));
  }
  Caller signIn(const std::string& uid) {
    Caller c{tokenFor(uid), ""};
    auto id = middleware::ValidateFirebaseToken(c.token);
    // Throws because GoogleTest's ASSERT macros need a function that returns void; the framework
    // reports the exception as a failure.
    if (!id) throw std::runtime_error(id.error().text());
    c.id = *id;
    return c;
  }
  // Takes the full path, so one helper reaches both /api/v1 and /desktop. An empty bearer sends no
  // Authorization header at all.
  test::HttpResponse call(const std::string& method, const std::string& path,
                          const std::string& bearer, const std::string& body = "") {
    test::HeaderList headers;
    if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return test::Request(srv->port(), method, path, headers, body);
  }
  static std::string err(const std::string& text) { return json{{"error", text}}.dump(); }

  test::ScopedEnv creds{"FIREBASE_CREDENTIALS_JSON",
                        firebase::testing::ServiceAccountJSON(kProject)};
  test::ScopedEnv enableAuth{"ENABLE_AUTH", std::nullopt};
  test::ScopedEnv admins{"ADMIN_USER_IDS", std::nullopt};
  database::Manager mgr;
  firebase::testing::KeyServer keys;
  firebase::testing::FakeClock clock{1'700'000'000};
  // Atomic because request threads read it through the exchange store's clock while the test
  // thread may move it. It is declared before the store whose clock reads it.
  std::atomic<int64_t> storeNow{1'700'000'000};
  ExchangeStore exchange{[this] { return base::Time::FromUnix(storeNow.load()); }};
  std::unique_ptr<AccountsExtraHandlers> h;
  std::unique_ptr<services::OrganizationService> orgs;
  std::unique_ptr<web::Engine> engine;
  std::unique_ptr<web::testing::TestServer> srv;
};

// Follows one key from creation through listing, verification and use as a bearer to revocation,
// checking at each step who may act and how much of the key is shown.
TEST_F(AccountsExtraTest, KeyLife) {
  Caller owner = signIn("owner-uid");
  Caller viewer = signIn("viewer-uid");
  ASSERT_TRUE(orgs->CreateOrganization(owner.id, "Acme", "acme"));
  auto org = orgs->GetOrganizationBySlug("acme");
  ASSERT_TRUE(org);
  // The viewer is a real member, so the 403 answers below come from the role and not from being
  // outside the organization.
  ASSERT_TRUE(orgs->AddMember(org->ID, viewer.id, "viewer", std::nullopt));

  // Role rule on all three routes; an unknown slug is 404 even for a stranger.
  for (auto [method, path, who, status, body] :
       {std::tuple{"GET", "/organizations/acme/access-keys", &viewer, 403,
                   err("Insufficient permissions")},
        {"POST", "/organizations/acme/access-keys", &viewer, 403, err("Insufficient permissions")},
        {"DELETE", "/organizations/acme/access-keys/x", &viewer, 403,
         err("Insufficient permissions")},
        {"GET", "/organizations/nope/access-keys", &viewer, 404, err("Organization not found")}}) {
    // No key named "x" exists, yet the DELETE row expects 403: the role is judged before the key
    // is looked up.
    auto r = call(method, std::string("/api/v1") + path, who->token, "{\"name\":\"k\"}");
    EXPECT_EQ(r.status, status) << method << " " << path;
    EXPECT_EQ(r.body, body);
  }
  // An empty list has two forms: the organization route writes a bare null, the caller's own
  // listing an empty array inside an object.
  EXPECT_EQ(call("GET", "/api/v1/organizations/acme/access-keys", owner.token).body, "null");
  EXPECT_EQ(call("GET", "/api/v1/keys", owner.token).body, R"({"access_keys":[]})");

  auto created = call("POST", "/api/v1/organizations/acme/access-keys", owner.token,
                      R"({"name":"ci"})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto k = json::parse(created.body);
  const std::string key = k["token"];
  // "atk_" takes 4 characters, which leaves 64 for the rest.
  ASSERT_EQ(key.size(), 68u);
  EXPECT_TRUE(key.starts_with("atk_"));
  // The creation answer masks to the first 8 and the last 4 characters, since substr(64) of 68
  // leaves 4.
  EXPECT_EQ(k["masked_token"], key.substr(0, 8) + "..." + key.substr(64));
  // The first and last occurrence coincide, so no other field of the answer repeats the full key.
  EXPECT_EQ(created.body.find(key), created.body.rfind(key));  // the key appears once

  auto listed = json::parse(call("GET", "/api/v1/organizations/acme/access-keys", owner.token).body);
  ASSERT_EQ(listed.size(), 1u);
  // Listings use a different mask from creation: the first 12 characters and no tail.
  EXPECT_EQ(listed[0]["masked_token"], key.substr(0, 12) + "...");
  EXPECT_FALSE(listed[0].contains("token"));
  auto mine = json::parse(call("GET", "/api/v1/keys", owner.token).body)["access_keys"];
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["status"], "active");
  // A viewer administers nothing, so lists no keys.
  EXPECT_EQ(call("GET", "/api/v1/keys", viewer.token).body, R"({"access_keys":[]})");

  // Sent without a bearer: the key in the body is the credential being checked.
  auto verified = call("POST", "/api/v1/auth/verify-key", "", json{{"access_key", key}}.dump());
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(json::parse(verified.body)["organization"]["slug"], "acme");
  EXPECT_EQ(call("POST", "/api/v1/auth/verify-key", "", "{}").body,
            err("access_key is required"));

  // As a bearer the key authenticates, but cannot manage keys or reach the admin API.
  test::ScopedEnv adminIDs("ADMIN_USER_IDS", owner.id);
  start();  // administrators are named at start-up
  for (auto [method, path] : {std::pair{"GET", "/api/v1/keys"}, {"GET", "/api/v1/admin/stats"},
                              {"POST", "/api/v1/keys/x/revoke"}}) {
    // The key's creator is now an administrator, so these refusals show that a key does not
    // inherit that right. The status is 403 rather than 401 because the key itself is still
    // accepted.
    auto r = call(method, path, key);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, err("Insufficient permissions"));
  }

  const std::string revoke = "/api/v1/organizations/acme/access-keys/" + k["id"].get<std::string>();
  EXPECT_EQ(call("DELETE", revoke, owner.token).body, R"({"message":"Key revoked"})");
  // Revoking is not idempotent: the second call finds no active key and answers 400.
  auto again = call("DELETE", revoke, owner.token);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, err("key not found or already revoked"));
  auto refused = call("POST", "/api/v1/auth/verify-key", "", json{{"access_key", key}}.dump());
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, err("Invalid access key"));
  // The same bearer that got 403 above now gets 401, because a revoked key no longer
  // authenticates.
  EXPECT_EQ(call("GET", "/api/v1/keys", key).status, 401);
}

// Covers how the key-generation route names an organization, what it answers to bad input or a
// failing database, and what becomes of a key once its creator leaves the organization.
TEST_F(AccountsExtraTest, AdminFormsAndDepartedCreator) {
  Caller owner = signIn("owner2-uid");
  Caller admin = signIn("admin2-uid");
  ASSERT_TRUE(orgs->CreateOrganization(owner.id, "Beta", "beta"));
  auto org = orgs->GetOrganizationBySlug("beta");
  ASSERT_TRUE(orgs->AddMember(org->ID, admin.id, "admin", std::nullopt));

  // The organization_id field takes either the slug or the stored id.
  for (auto [ref, status] : {std::pair{std::string("beta"), 201}, {org->ID, 201}}) {
    auto r = call("POST", "/api/v1/keys/generate", owner.token,
                  json{{"name", "n"}, {"organization_id", ref}, {"description", "d"}}.dump());
    EXPECT_EQ(r.status, status) << r.body;
  }
  // An organization that is not there is 404, a body that does not read 400;
  // 500 is left to a server that cannot answer.
  struct Refusal {
    const char* name;
    std::string body;
    int status;
    // Left empty where the wording is not fixed; then only the status, the JSON shape and the
    // absence of details are checked.
    std::string error;
    std::string breakSQL = {}, mendSQL = {};  // around the call: a server that fails
  } refusals[] = {
      {"unknown slug", R"({"name":"n","organization_id":"nowhere"})", 404,
       "Organization not found"},
      {"unknown id", R"({"name":"n","organization_id":"6f1c1f7e-58b4-4c59-9a51-3c0a3f0f6c11"})",
       404, "Organization not found"},
      {"no name", R"({"organization_id":"beta"})", 400, ""},
      {"no organization", R"({"name":"n"})", 400, ""},
      {"organization not a text", R"({"name":"n","organization_id":7})", 400, ""},
      {"not JSON", "{name", 400, ""},
      {"organizations unreadable", R"({"name":"n","organization_id":"beta"})", 500,
       "Failed to generate key", "ALTER TABLE organizations RENAME COLUMN slug TO slug_gone",
       "ALTER TABLE organizations RENAME COLUMN slug_gone TO slug"},
      {"memberships unreadable", R"({"name":"n","organization_id":"beta"})", 500,
       "Failed to generate key", "ALTER TABLE organization_members RENAME COLUMN role TO role_gone",
       "ALTER TABLE organization_members RENAME COLUMN role_gone TO role"},
  };
  // Counts a table that neither rename touches, so it still works while the schema is broken for a
  // row.
  auto keyCount = [&] {
    auto n = mgr.QueryRow("SELECT COUNT(*) FROM organization_access_keys");
    return n ? (*n)[0].AsText() : "<error " + n.error().text() + ">";
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    if (!c.breakSQL.empty()) {
      ASSERT_TRUE(mgr.Exec(c.breakSQL));
    }
    // Taken after the break and compared after the call, so a refusal that still stored a key
    // would show.
    const std::string before = keyCount();
    auto r = call("POST", "/api/v1/keys/generate", owner.token, c.body);
    // Mended before any check on the answer, because an ASSERT that returns early would otherwise
    // leave the column renamed.
    if (!c.mendSQL.empty()) {
      ASSERT_TRUE(mgr.Exec(c.mendSQL));
    }
    EXPECT_EQ(keyCount(), before);
    EXPECT_EQ(r.status, c.status) << r.body;
    // With exceptions off, unreadable text parses to a discarded value, which the is_object check
    // then reports.
    auto body = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(body["error"], c.error) << r.body;
    }
    // The extra field goes with server failures only; a 400 or 404 must not carry it.
    EXPECT_EQ(body.contains("details"), c.status == 500) << r.body;
  }

  // Made by the second member, not the owner, so that the creator can be removed below while the
  // organization keeps its owner.
  auto made = json::parse(call("POST", "/api/v1/keys/generate", admin.token,
                               json{{"name", "a"}, {"organization_id", "beta"}}.dump())
                              .body);
  const std::string key = made["access_key"];
  EXPECT_EQ(made["key"]["key"], key.substr(0, 12) + "...");
  auto verify = [&] {
    return call("POST", "/api/v1/auth/verify-key", "", json{{"access_key", key}}.dump()).status;
  };
  EXPECT_EQ(verify(), 200);
  // The key row is left alone. Verification turns from 200 to 401 because the creator's membership
  // is no longer active.
  ASSERT_TRUE(mgr.Exec("UPDATE organization_members SET status = 'removed' WHERE user_id = $1",
                       {admin.id}));
  EXPECT_EQ(verify(), 401);
}

// Steps a hand-off store through its 300-second lifetime on a clock the test moves, with no real
// waiting.
TEST(ExchangeStoreTest, TimingOnClock) {
  std::atomic<int64_t> now{1000};
  ExchangeStore s([&] { return base::Time::FromUnix(now.load()); });
  EXPECT_TRUE(s.Store("a", {"t1", nullptr, {}}));
  now += 299;
  auto got = s.Take("a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Token, "t1");
  // The entry was stored with an empty time, so 1000 is the store's own stamp from its clock.
  EXPECT_EQ(got->CreatedAt.Unix(), 1000);
  EXPECT_FALSE(s.Take("a"));  // handed out once

  EXPECT_TRUE(s.Store("b", {"t1", nullptr, {}}));
  now += 200;
  EXPECT_TRUE(s.Store("b", {"t2", nullptr, {}}));  // replaces, and its age counts from here
  // Stored at 1299, replaced at 1499 and taken at 1749: 450 seconds after the first write would be
  // too old, but 250 after the second is not.
  now += 250;
  got = s.Take("b");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Token, "t2");

  EXPECT_TRUE(s.Store("c", {"t", nullptr, {}}));
  now += 300;
  EXPECT_TRUE(s.Take("c"));  // exactly 300 seconds is still valid
  EXPECT_TRUE(s.Store("d", {"t", nullptr, {}}));
  // One second past the limit: stored at 2049 and asked for at 2350.
  now += 301;
  EXPECT_FALSE(s.Take("d"));

  EXPECT_TRUE(s.Store("e", {"t", nullptr, {}}));
  now += 301;
  EXPECT_TRUE(s.Store("f", {"t", nullptr, {}}));  // a write drops the expired entry
  EXPECT_EQ(s.Size(), 1u);

  // The clock stands still here, so nothing expires and the count limit alone does the trimming.
  // Every Store still succeeds, since older entries give way instead of the new one being refused.
  for (size_t i = 0; i < ExchangeStore::kMaxEntries + 5; ++i) {
    EXPECT_TRUE(s.Store("s" + std::to_string(i), {"t", nullptr, {}}));
  }
  EXPECT_EQ(s.Size(), ExchangeStore::kMaxEntries);
}

// The store holds kMaxBytes at most: the oldest hand-offs make room for a new
// one, the newest are the ones kept, and one larger than the whole bound is
// refused without touching the others.
TEST(ExchangeStoreTest, BoundedInBytes) {
  std::atomic<int64_t> now{1000};
  ExchangeStore s([&] { return base::Time::FromUnix(now.load()); });
  // 60 << 10 is 61440 characters, large enough for the byte bound to be reached before the entry
  // bound.
  const std::string token(60 << 10, 't');
  // Adding 100000 keeps the ids at the same width, so every entry costs the same number of bytes.
  auto id = [](size_t i) { return "s" + std::to_string(100000 + i); };
  // 7 for the id, 61440 for the token and 4 for the null user written as JSON: 61451 bytes.
  const size_t each = id(0).size() + token.size() + 4;  // the id, the token, "null"
  // Integer division gives the number of whole entries that fit, and the loop stores ten more than
  // that.
  const size_t room = ExchangeStore::kMaxBytes / each;
  for (size_t i = 0; i < room + 10; ++i) {
    ++now;  // each a second younger than the one before
    ASSERT_TRUE(s.Store(id(i), {token, nullptr, {}}));
  }
  EXPECT_EQ(s.Size(), room);
  EXPECT_EQ(s.Bytes(), room * each);
  for (size_t i = 0; i < 10; ++i) EXPECT_FALSE(s.Take(id(i)));  // the oldest went
  // With ids 0 to 9 gone, 10 is the oldest survivor and room + 9 the newest; both ends of the kept
  // range are checked.
  EXPECT_TRUE(s.Take(id(10)));
  EXPECT_TRUE(s.Take(id(room + 9)));

  const size_t before = s.Size();
  // The token alone fills the whole bound, so the id and user push it over. It must be refused
  // before anything is evicted for it.
  EXPECT_FALSE(s.Store("huge", {std::string(ExchangeStore::kMaxBytes, 'x'), nullptr, {}}));
  EXPECT_EQ(s.Size(), before);
  // A replaced hand-off no longer counts.
  ASSERT_TRUE(s.Store("again", {"a", nullptr, {}}));
  const size_t bytes = s.Bytes();
  ASSERT_TRUE(s.Store("again", {"b", nlohmann::ordered_json{{"n", 1}}, {}}));
  // The tokens are equally long, so only the user differs: {"n":1} takes 7 bytes where null took
  // 4, a growth of 3.
  EXPECT_EQ(s.Bytes(), bytes + std::string(R"({"n":1})").size() - 4);
  auto got = s.Take("again");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Token, "b");
  EXPECT_EQ(got->User, (nlohmann::ordered_json{{"n", 1}}));
}

// Runs the hand-off over real HTTP: one side posts a token under a session id, the other collects
// it once with no bearer.
TEST_F(AccountsExtraTest, ExchangeOverHTTP) {
  EXPECT_EQ(call("POST", "/api/v1/auth/exchange", "", R"({"session_id":"s"})").body,
            err("Missing session_id or token"));
  EXPECT_EQ(call("POST", "/api/v1/auth/exchange", "", "nope").body, err("Invalid request"));
  EXPECT_EQ(call("POST", "/api/v1/auth/exchange", "",
                 R"({"session_id":"s","token":"tok","user":{"n":1}})")
                .body,
            R"({"success":true})");
  auto r = call("GET", "/api/v1/auth/exchange/s", "");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["user"]["n"], 1);
  // The first poll removed the entry, so the second gets 404 with an empty body rather than an
  // error object.
  auto gone = call("GET", "/api/v1/auth/exchange/s", "");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "");

  // A body past the bound is refused and nothing of it is kept.
  const std::string tooLarge =
      err("Request body too large: a sign-in hand-off takes at most 65536 bytes");
  // The padding is as long as the whole limit, so the JSON around it takes the body past the
  // bound.
  const std::string padding(UserHandler::kMaxExchangeBody, 'p');
  auto big = call("POST", "/api/v1/auth/exchange", "",
                  json{{"session_id", "big"}, {"token", padding}}.dump());
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, tooLarge);
  EXPECT_EQ(call("GET", "/api/v1/auth/exchange/big", "").status, 404);
  // At the bound it is taken.
  const std::string head = R"({"session_id":"edge","token":")";
  // The 2 stands for the closing quote and brace, which makes the body exactly as long as the
  // limit.
  const std::string edge =
      head + std::string(UserHandler::kMaxExchangeBody - head.size() - 2, 'q') + "\"}";
  ASSERT_EQ(edge.size(), static_cast<size_t>(UserHandler::kMaxExchangeBody));
  EXPECT_EQ(call("POST", "/api/v1/auth/exchange", "", edge).status, 200);
  EXPECT_EQ(call("GET", "/api/v1/auth/exchange/edge", "").status, 200);
}

// Shows that login accepts tokens of the configured project alone, and that the id it returns is
// stable and is the one recorded on teams.
TEST_F(AccountsExtraTest, LoginAudienceAndStoredID) {
  const std::string token = tokenFor("login-uid");
  // The project goes in the body and the token in the header, so each can be varied by itself.
  auto login = [&](const std::string& project, const std::string& t) {
    return call("POST", "/api/v1/auth/login", t, json{{"project_id", project}}.dump());
  };
  EXPECT_EQ(call("POST", "/api/v1/auth/login", token, "{}").body, err("project_id is required"));
  EXPECT_EQ(login(kProject, "").body, err("missing token"));
  // The token is properly signed and matches the project named in the body, yet is refused:
  // agreement between the two is not enough when the server is set up for another project.
  EXPECT_EQ(login("other-project", tokenFor("login-uid", "other-project")).status, 401);
  auto first = login(kProject, token);
  ASSERT_EQ(first.status, 200) << first.body;
  auto second = login(kProject, token);
  // A second login finds the stored user again instead of creating another.
  EXPECT_EQ(json::parse(first.body)["id"], json::parse(second.body)["id"]);

  auto team = call("POST", "/api/v1/teams", token,
                   json{{"name", "T"}, {"project_id", kProject}}.dump());
  ASSERT_EQ(team.status, 201) << team.body;
  // The owner is the stored user id from login, not the provider's uid inside the token.
  EXPECT_EQ(json::parse(team.body)["owner_id"], json::parse(first.body)["id"]);
  EXPECT_EQ(call("POST", "/api/v1/teams", token, R"({"name":"T"})").body, err("unauthorized"));
}

TEST_F(AccountsExtraTest, AdminGate) {
  Caller boss = signIn("boss-uid");
  Caller plain = signIn("plain-uid");
  // The "x" ids match no row; the gate has to answer before any lookup of them.
  const char* routes[][2] = {{"GET", "/admin/stats"},          {"GET", "/admin/users"},
                             {"POST", "/admin/users/x/status"}, {"GET", "/admin/organizations"},
                             {"POST", "/admin/organizations/x/plan"}, {"GET", "/admin/audit-logs"}};
  for (auto& [method, path] : routes) {
    // Nobody is an administrator until the setting names them.
    EXPECT_EQ(call(method, std::string("/api/v1") + path, boss.token).status, 403) << path;
    // No middleware runs on /desktop, so the handler sees no caller at all and answers differently
    // from the 403 given to a known user who is not an administrator.
    EXPECT_EQ(call(method, std::string("/desktop") + path, "").body,
              err("authentication required"));
  }
  // The setting is a comma-separated list, and the space after the comma must not keep the second
  // id from matching.
  test::ScopedEnv adminIDs("ADMIN_USER_IDS", "someone, " + boss.id);
  start();  // administrators are named at start-up
  for (auto& [method, path] : routes) {
    EXPECT_EQ(call(method, std::string("/api/v1") + path, plain.token).status, 403) << path;
  }
  EXPECT_EQ(call("GET", "/api/v1/admin/stats", boss.token).status, 200);
  auto users = json::parse(call("GET", "/api/v1/admin/users", boss.token).body)["users"];
  // The two rows come from the signIn calls above; naming "someone" as an administrator creates no
  // user.
  EXPECT_EQ(users.size(), 2u);
  // An unknown status word and an empty body are both the client's error, so both give 400.
  for (auto [body, status] : {std::pair{R"({"status":"suspended"})", 200},
                              {R"({"status":"gone"})", 400}, {"", 400}}) {
    EXPECT_EQ(call("POST", "/api/v1/admin/users/" + plain.id + "/status", boss.token, body).status,
              status)
        << body;
  }
  EXPECT_EQ(call("POST", "/api/v1/admin/organizations/x/plan", boss.token, R"({"plan":"Pro"})")
                .status,
            400);
}

}  // namespace
}  // namespace velquin::handlers
