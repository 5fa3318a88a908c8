// The router's global chain and route table, through real HTTP on loopback.
#include "internal/api/router.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "internal/api/log_redaction.hpp"
#include "internal/api/middleware/cors.hpp"
#include "internal/api/middleware/firebase_testing.hpp"
#include "internal/caller/caller.hpp"
#include "internal/database/database.hpp"
#include "internal/web/web_test_server.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/postgres.hpp"
#include "tests/harness/temp_dir.hpp"

namespace velquin::api {
namespace {

using test::HeaderList;
using test::Request;
using middleware::kShellOrigin;
using test::ScopedEnv;
using web::testing::LogLines;
using web::testing::TestServer;

// A sidecar router over a fresh SQLite file, serving on loopback.
class RouterFixture {
 public:
  explicit RouterFixture(std::string mode = "desktop") {
    cfg_ = {"sqlite", tmp_.file("r.db"), "", true};
    auto db = database::InitDatabase(cfg_);
    if (!db) throw std::runtime_error(db.error().text());
    mgr_.SetDB(*db, cfg_);
    config::ModeConfig m{mode, false, false, true};
    router_ = SetupRouter(mgr_, m, config::LoadAPIOptions(mode == config::kModeServer));
    router_->engine->SetLogWriter(log_.Sink());
    web::ServerOptions opts;
    opts.max_body_bytes = router_->max_body_bytes;
    srv_ = std::make_unique<TestServer>(*router_->engine, opts);
  }
  int port() const { return srv_->port(); }
  database::Manager& db() { return mgr_; }
  LogLines& requestLog() { return log_; }

 private:
  test::TempDir tmp_;
  database::Config cfg_;
  database::Manager mgr_;
  std::unique_ptr<Router> router_;
  LogLines log_;
  std::unique_ptr<TestServer> srv_;
};

TEST(Router, HealthRoutesAndHeaders) {
  ScopedEnv cors("CORS_ALLOWED_ORIGINS", std::nullopt);
  ScopedEnv key("AI_API_KEY", std::nullopt);
  RouterFixture f;
  for (std::string path : {"/health", "/api/v1/health", "/api/health"}) {
    SCOPED_TRACE(path);
    auto r = Request(f.port(), "GET", path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"service":"velquin-core","status":"ok"})");
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("Permissions-Policy"), "geolocation=(), microphone=(), camera=()");
    EXPECT_TRUE(r.Header("Content-Security-Policy").starts_with("default-src 'self'; script-src 'self'"));
    EXPECT_FALSE(r.HasHeader("Strict-Transport-Security"));
    const bool legacy = path == "/api/health";
    EXPECT_EQ(r.Header("X-API-Deprecated"), legacy ? "true" : "");
    EXPECT_EQ(r.Header("X-API-Deprecation-Message"),
              legacy ? "This API version is deprecated. Please use /api/v1/* instead" : "");
  }
  // Routes only under /api/v1 do not exist under /api.
  for (std::string path : {"/api/system/diagnostics", "/api/setup/check", "/api/nope"}) {
    EXPECT_EQ(Request(f.port(), "GET", path).status, 404) << path;
  }
  EXPECT_EQ(Request(f.port(), "POST", "/api/ai/generate", {}, "{}").status, 404);
  auto ai = Request(f.port(), "POST", "/api/v1/ai/generate", {}, "{}");
  EXPECT_EQ(ai.status, 500);
  EXPECT_EQ(ai.body, R"({"error":"AI service unavailable: AI_API_KEY is not set"})");
}

TEST(Router, FirebaseMarkedRoutesAreUnavailableOnTheDesktop) {
  ScopedEnv cors("CORS_ALLOWED_ORIGINS", std::nullopt);
  RouterFixture f;
  struct Case {
    std::string method, path;
    int status;
  } cases[] = {
      {"GET", "/api/v1/auth/me", 503},
      {"GET", "/api/v1/organizations", 503},
      {"POST", "/api/v1/organizations/acme/members/invite", 503},
      {"GET", "/api/v1/invitations/pending", 503},
      {"POST", "/api/v1/invitations/tok/accept", 503},
      // Open routes reach their handlers.
      {"GET", "/api/v1/invitations/tok", 404},
      {"POST", "/api/v1/auth/register", 400},
      // Only under /api/v1.
      {"GET", "/api/organizations", 404},
  };
  for (const auto& c : cases) {
    auto r = Request(f.port(), c.method, c.path, {}, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
    if (c.status == 503) {
      EXPECT_EQ(r.body, R"({"error":"Firebase authentication not available"})");
    }
  }
}

TEST(Router, UnmatchedPathsRunTheGlobalChain) {
  ScopedEnv cors("CORS_ALLOWED_ORIGINS", std::nullopt);
  RouterFixture f;
  base::log::Capture cap;
  auto r = Request(f.port(), "GET", "/nope?token=secret", {{"Origin", kShellOrigin}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), kShellOrigin);
  EXPECT_EQ(cap.Count("[ERROR] Status: 404 | Path: /nope | Response: 404 page not found"), 1u);
  // The request log keeps no token from the query.
  EXPECT_EQ(f.requestLog().Find("secret"), "");
  EXPECT_NE(f.requestLog().Find("/nope?token=REDACTED"), "");
  for (const auto& l : cap.Lines()) EXPECT_EQ(l.find("/nope?"), std::string::npos) << l;
}

TEST(Router, CorsAndTheSenderCheck) {
  struct Case {
    std::optional<std::string> env;
    std::string mode, method, origin, host;
    int status;
    std::string allow_origin;  // "" = no CORS headers
    bool vary;
  } cases[] = {
      // Desktop default: the shell's page origin only.
      {std::nullopt, "desktop", "GET", kShellOrigin, "", 200, kShellOrigin, true},
      {std::nullopt, "desktop", "GET", "", "", 200, "", false},
      {std::nullopt, "desktop", "GET", "http://evil.example", "", 200, "", false},
      {std::nullopt, "desktop", "POST", "http://evil.example", "", 403, "", false},
      {std::nullopt, "desktop", "POST", "", "", 400, "", false},  // no Origin: a local tool, served
      {std::nullopt, "desktop", "OPTIONS", "http://evil.example", "", 204, "", false},
      {std::nullopt, "desktop", "OPTIONS", kShellOrigin, "", 204, kShellOrigin, true},
      // DNS rebinding: a foreign Host is refused whatever the method, before
      // any other step answers (a preflight included).
      {std::nullopt, "desktop", "GET", "", "evil.example:1234", 403, "", false},
      {std::nullopt, "desktop", "GET", "", "127.0.0.1:9@evil.example", 403, "", false},
      {std::nullopt, "desktop", "OPTIONS", kShellOrigin, "evil.example", 403, "", false},
      {std::nullopt, "desktop", "POST", kShellOrigin, "app.localhost", 403, "", false},
      {std::nullopt, "desktop", "GET", "", "localhost:9", 200, "", false},
      {std::nullopt, "desktop", "GET", "", "[::1]:9", 200, "", false},
      // A list with blanks and a trailing comma; letter case matters.
      {" http://a.example , http://b.example ,", "desktop", "GET", "http://b.example", "", 200, "http://b.example", true},
      {" http://a.example , http://b.example ,", "desktop", "POST", "HTTP://A.EXAMPLE", "", 403, "", false},
      {" http://a.example , http://b.example ,", "desktop", "GET", kShellOrigin, "", 200, kShellOrigin, true},
      // "*" restores the open API.
      {"*", "desktop", "GET", "", "", 200, "*", false},
      {"*", "desktop", "POST", "http://evil.example", "", 400, "*", false},
      {"*", "desktop", "GET", "", "evil.example", 200, "*", false},
      // Server mode without a list: no CORS headers, OPTIONS still 204.
      {std::nullopt, "server", "GET", "http://a.example", "", 200, "", false},
      {std::nullopt, "server", "OPTIONS", "http://a.example", "", 204, "", false},
      {std::nullopt, "server", "POST", "http://evil.example", "", 400, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.method + " origin=" + c.origin + " host=" + c.host + " env=" +
                 c.env.value_or("<unset>"));
    ScopedEnv cors("CORS_ALLOWED_ORIGINS", c.env);
    ScopedEnv rate("RATE_LIMIT_REQUESTS", std::nullopt);
    RouterFixture f(c.mode);
    HeaderList h;
    if (!c.origin.empty()) h.push_back({"Origin", c.origin});
    if (!c.host.empty()) h.push_back({"Host", c.host});
    // A team server has no database switch; its collections route answers the same 400.
    const std::string post = c.mode == "server" ? "/api/v1/collections" : "/api/v1/system/connect";
    const std::string path = c.method == "POST" ? post : "/api/v1/health";
    auto r = Request(f.port(), c.method, path, h, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, c.host.empty() ? R"({"error":"Origin not allowed"})" : R"({"error":"Host not allowed"})");
    }
    if (c.status == 204) {
      EXPECT_EQ(r.body, "");
    }
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), c.allow_origin);
    EXPECT_EQ(r.HasHeader("Access-Control-Allow-Methods"), !c.allow_origin.empty());
    if (!c.allow_origin.empty()) {
      EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS, PATCH");
      EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization, X-Requested-With, Accept, Origin");
      EXPECT_EQ(r.Header("Access-Control-Max-Age"), "86400");
    }
    EXPECT_EQ(r.Header("Vary"), c.vary ? "Origin" : "");
  }
}

TEST(Router, RequestBodyLimit) {
  struct Case {
    std::optional<std::string> env;
    int64_t want;
  } cases[] = {{std::nullopt, 20971520}, {"0", 20971520}, {"-5", 20971520}, {"abc", 20971520},
               {"1024", 1024}, {"", 20971520}};
  for (const auto& c : cases) {
    ScopedEnv e("MAX_REQUEST_BODY_BYTES", c.env);
    EXPECT_EQ(config::LoadAPIOptions(false).MaxRequestBodyBytes, c.want)
        << c.env.value_or("<unset>");
  }
  ScopedEnv e("MAX_REQUEST_BODY_BYTES", "1024");
  RouterFixture f;
  std::string body = R"({"type":"sqlite","sqlitePath":")" + std::string(1024, 'x') + "\"}";
  body.resize(1025);
  auto r = Request(f.port(), "POST", "/api/v1/system/connect", {{"Content-Type", "application/json"}}, body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"http: request body too large"})");
}

TEST(Router, ResolveUserID) {
  web::Engine e;
  e.SetLogWriter([](std::string_view) {});
  e.Use([](web::Context& c) {
    if (auto v = c.GetQuery("ctx")) caller::SetCaller(c, caller::SignedInCaller(std::string(*v)));
    c.Next();
  });
  e.GET("/who", [](web::Context& c) { c.String(200, caller::CallerOrQueryOrMockUser(c)); });
  TestServer srv(e);
  struct Case {
    std::string query, want;
  } cases[] = {{"", "mock-user-id"},
               {"?user_id=", ""},
               {"?user_id=u-7", "u-7"},
               {"?ctx=ctx-user&user_id=u-7", "ctx-user"},
               {"?ctx=&user_id=u-7", "u-7"}};  // an empty context value falls through
  for (const auto& c : cases) EXPECT_EQ(Request(srv.port(), "GET", "/who" + c.query).body, c.want) << c.query;
}

TEST(Router, TheHostCheckCannotBeSidestepped) {
  ScopedEnv cors("CORS_ALLOWED_ORIGINS", std::nullopt);
  RouterFixture f;
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  } cases[] = {
      {"empty Host", "GET /api/v1/health HTTP/1.1\r\nHost:\r\n", "HTTP/1.1 403"},
      {"no Host, HTTP/1.0", "GET /api/v1/health HTTP/1.0\r\n", "HTTP/1.1 403"},
      {"absolute target, foreign host", "GET http://evil.example/api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n",
       "HTTP/1.1 403"},
      {"absolute target, foreign Host header",
       "GET http://127.0.0.1/api/v1/health HTTP/1.1\r\nHost: evil.example\r\n", "HTTP/1.1 403"},
      {"absolute target without Host header", "GET http://evil.example/api/v1/health HTTP/1.0\r\n",
       "HTTP/1.1 403"},
      {"preflight from a rebound name",
       "OPTIONS /api/v1/collections HTTP/1.1\r\nHost: evil.example\r\nOrigin: http://evil.example\r\n",
       "HTTP/1.1 403"},
      {"absolute target, loopback both", "GET http://127.0.0.1/api/v1/health HTTP/1.1\r\nHost: localhost\r\n",
       "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    test::HttpConnection conn(f.port());
    conn.WriteRaw(c.request + "Connection: close\r\n\r\n");
    const std::string answer = conn.ReadUntilClosed();
    EXPECT_TRUE(answer.starts_with(c.status_line)) << c.name << ": " << answer;
    if (std::string_view(c.status_line).ends_with("403")) {
      EXPECT_NE(answer.find(R"({"error":"Host not allowed"})"), std::string::npos) << c.name;
      EXPECT_EQ(answer.find("Access-Control-Allow-Origin"), std::string::npos) << c.name;
    }
  }
}

// A value nested `levels` deep, objects and lists in turn.
std::string nestedJSON(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += i % 2 ? "[" : R"({"a":)";
  s += "1";
  for (int i = levels - 1; i >= 0; --i) s += i % 2 ? "]" : "}";
  return s;
}

// Copying or writing such a value recursed once per level and overflowed the
// worker's stack: the whole process went down.
TEST(Router, DeeplyNestedBodiesAreRefusedAndTheProcessLives) {
  ScopedEnv cors("CORS_ALLOWED_ORIGINS", std::nullopt);
  RouterFixture f;
  const std::string deep = nestedJSON(20000);
  ASSERT_GT(deep.size(), 40000u);
  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"POST", "/api/v1/collections", R"({"name":"c","description":)" + deep + "}"},
      {"POST", "/api/v1/requests?user_id=u",
       R"({"name":"r","method":"GET","url":"http://x","headers":)" + deep + "}"},
      {"POST", "/api/v1/request/execute", R"({"method":"GET","url":"http://127.0.0.1:1/","body":)" + deep + "}"},
      {"POST", "/api/v1/environments", R"({"name":"e","variables":)" + deep + "}"},
      {"POST", "/api/environments", deep},
      {"PUT", "/api/v1/collections/c-1", R"({"name":"c","x":)" + deep + "}"},
      {"POST", "/api/v1/runner/run", R"({"collection_id":"c","environment":)" + deep + "}"},
      {"POST", "/api/v1/system/connect", R"({"type":)" + deep + "}"},
  };
  for (const auto& c : cases) {
    auto r = Request(f.port(), c.method, c.path, {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.path;
    EXPECT_EQ(r.body, R"({"error":"json: nesting deeper than 512 levels"})") << c.path;
  }
  // As deep as admitted still works end to end: stored, read back, written.
  auto ok = Request(f.port(), "POST", "/api/v1/environments", {{"Content-Type", "application/json"}},
                    R"({"name":"deepest","variables":)" + nestedJSON(500) + "}");
  EXPECT_EQ(ok.status, 201) << ok.body.substr(0, 200);
  // A deep document stored by another program is read back as no value.
  auto put = f.db().Exec("UPDATE environments SET variables = $1", {nestedJSON(20000)});
  ASSERT_TRUE(put) << put.error().text();
  auto list = Request(f.port(), "GET", "/api/v1/environments");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(R"("variables":null)"), std::string::npos) << list.body.substr(0, 300);
  EXPECT_EQ(Request(f.port(), "GET", "/health").status, 200);
}

// Parse errors quoted the text they stopped at, and the error logger wrote
// that answer to the log: a password in a cut-off body landed there.
TEST(Router, TheLogKeepsNoSecretOfAnErrorAnswer) {
  ScopedEnv cors("CORS_ALLOWED_ORIGINS", std::nullopt);
  RouterFixture f;
  base::log::Capture cap;
  struct Case {
    std::string path, body;
  } cases[] = {
      {"/api/v1/system/connect", R"({"type":"postgres","postgresUrl":"postgres://u:hunter2@127.0.0.1:1/x)"},
      {"/api/v1/system/connect", R"({"type":"postgres","postgresUrl":"postgres://u:hunter2@127.0.0.1:1/x" )"},
      {"/api/v1/request/execute",
       R"({"method":"GET","url":"http://127.0.0.1:1/","auth":{"type":"basic","username":"u","password":"hunter2)"},
      {"/api/v1/request/execute",
       R"({"method":"GET","url":"http://127.0.0.1:1/","auth":{"type":"basic","username":"u","password":hunter2}})"},
  };
  for (const auto& c : cases) {
    auto r = Request(f.port(), "POST", c.path, {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_TRUE(r.body.starts_with(R"({"error":"parse error at line 1, column )")) << r.body;
    EXPECT_EQ(r.body.find("hunter2"), std::string::npos) << r.body;
  }
  int logged = 0;
  for (const auto& l : cap.Lines()) {
    logged += l.starts_with("[ERROR] Status: 400 | Path: /api/v1/system/connect | Response: ");
  }
  EXPECT_EQ(logged, 2);
  for (const auto& l : cap.Lines()) EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
  EXPECT_EQ(f.requestLog().Find("hunter2"), "");
}

TEST(Router, RedactErrorBody) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"404 page not found", "404 page not found"},
      {R"({"error":"Key: 'P.Type' Error:Field validation for 'Type' failed on the 'required' tag"})",
       R"({"error":"Key: 'P.Type' Error:Field validation for 'Type' failed on the 'required' tag"})"},
      {R"({"error":"Failed to connect: invalid sslmode value: \"hunter2\""})",
       R"({"error":"Failed to connect: invalid sslmode value: \"***\""})"},
      {R"({"error":"dial postgres://bob:hunter2@db.example/x failed"})",
       R"({"error":"dial postgres://***:***@db.example/x failed"})"},
      {R"({"error":"bad query a=1&Password=hunter2&b=2 and token = 'hunter2 x'"})",
       R"({"error":"bad query a=1\u0026Password=REDACTED\u0026b=2 and token = REDACTED"})"},
      {R"({"message":"denied","client_secret":"hunter2","nested":[{"API_KEY":7,"ok":"yes"}]})",
       R"({"message":"denied","client_secret":"REDACTED","nested":[{"API_KEY":"REDACTED","ok":"yes"}]})"},
      {R"({"error": "cut)", R"({"***": "***")"},
      {"upstream said secret=hunter2; retry", "upstream said secret=REDACTED; retry"},
      {R"(see "hunter2)", R"(see "***")"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactErrorBody(c.body), c.want) << c.body;
}

TEST(Router, SecretQueryValuesAndPathSegmentsStayOutOfTheLog) {
  ScopedEnv cors("CORS_ALLOWED_ORIGINS", std::nullopt);
  RouterFixture f;
  base::log::Capture cap;
  int n = 0;
  std::vector<std::string> secrets;
  for (std::string key : {"token", "api_key", "apikey", "key", "password", "passwd", "secret", "access_token",
                          "refresh_token", "client_secret", "signature", "sig", "code", "auth", "Token",
                          "API_KEY", "Client_Secret", "api%5Fkey"}) {
    const std::string value = "qv" + std::to_string(n++) + "x";
    secrets.push_back(value);
    // A database route, a mock call (routed or not) and a pair after ";".
    Request(f.port(), "GET", "/api/v1/collections?user_id=u&" + key + "=" + value + "&page=2");
    Request(f.port(), "GET", "/mock/m-1/orders?" + key + "=" + value);
    Request(f.port(), "POST", "/api/v1/mock/m-1?a=1;" + key + "=" + value, {}, "{}");
  }
  EXPECT_NE(f.requestLog().Find("/api/v1/collections?user_id=u&api_key=REDACTED&page=2"), "");
  EXPECT_NE(f.requestLog().Find("/mock/m-1/orders?Client_Secret=REDACTED"), "");
  EXPECT_NE(f.requestLog().Find("/api/v1/mock/m-1?a=1;token=REDACTED"), "");
  Request(f.port(), "GET", "/api/v1/collections?keyring=kept&monkey=kept");
  EXPECT_NE(f.requestLog().Find("?keyring=kept&monkey=kept"), "");

  // Secret path segments, under every prefix, answered or not.
  for (std::string path : {"/api/v1/invitations/ps-1", "/api/invitations/ps-2", "/api/v1/auth/exchange/ps-3",
                           "/api/auth/exchange/ps-4", "/invitations/ps-5"}) {
    Request(f.port(), "GET", path);
  }
  Request(f.port(), "POST", "/api/v1/invitations/ps-6/decline", {}, "{}");
  Request(f.port(), "GET", "/api/v1/invitations/pending");
  for (int i = 1; i <= 6; ++i) secrets.push_back("ps-" + std::to_string(i));
  EXPECT_NE(f.requestLog().Find("/api/v1/invitations/REDACTED/decline"), "");
  EXPECT_NE(f.requestLog().Find("/api/auth/exchange/REDACTED"), "");
  EXPECT_NE(f.requestLog().Find("/api/v1/invitations/pending"), "");
  EXPECT_GT(cap.Count("⚠️  DEPRECATED API called: GET /api/auth/exchange/REDACTED"), 0u);

  for (const auto& s : secrets) {
    EXPECT_EQ(f.requestLog().Find(s), "") << s;
    for (const auto& l : cap.Lines()) EXPECT_EQ(l.find(s), std::string::npos) << s << " in " << l;
  }
}

// Server mode with authentication on, over the real PostgreSQL.
TEST(Router, ServerModeAuthentication) {
  ScopedEnv cors("CORS_ALLOWED_ORIGINS", std::nullopt);
  ScopedEnv json("FIREBASE_CREDENTIALS_JSON", "{\"private_key\": \"never shown\"");
  ScopedEnv dev("DEV_AUTH_TOKEN", "dev-router-token");
  ScopedEnv app("APP_ENV", "development");
  middleware::testing::ResetFirebase();
  database::Manager mgr;
  ASSERT_TRUE(mgr.SwapConnection({"postgres", "", test::CreatePostgresDatabase("router"), true}));
  base::log::Capture logs;
  auto router = SetupRouter(mgr, {"server", false, true, true}, config::LoadAPIOptions(true));
  router->engine->SetLogWriter([](std::string_view) {});
  TestServer srv(*router->engine);
  EXPECT_EQ(logs.Count("Firebase initialization error: error initializing firebase app: "
                       "credentials are not a JSON object"),
            1u);
  EXPECT_EQ(logs.Count("⚠️  Development bearer tokens are active in server mode (DEV_AUTH_TOKEN / "
                       "DEV_AUTH_TOKEN_ALT); unset them before exposing this server"),
            1u);
  for (const auto& l : logs.Lines()) EXPECT_EQ(l.find("never shown"), std::string::npos) << l;

  const HeaderList dev_auth = {{"Authorization", "Bearer dev-router-token"}};
  struct Case {
    std::string path;
    HeaderList headers;
    int status;
  } cases[] = {
      {"/api/v1/health", {}, 200},
      {"/api/health", {}, 200},
      {"/api/v1/system/diagnostics", {}, 401},
      {"/api/v1/system/diagnostics", dev_auth, 200},
      {"/api/v1/setup/check", {}, 200},
      {"/api/v1/collections", {}, 401},
      {"/api/collections", {}, 401},
      {"/api/v1/collections", dev_auth, 200},
      {"/api/v1/projects/p-nope", dev_auth, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Request(srv.port(), "GET", c.path, c.headers).status, c.status);
  }
  middleware::testing::ResetFirebase();
}

}  // namespace
}  // namespace velquin::api
