// The rate limiter's window on a fake clock, the Host check's loopback names,
// and the server-mode chain (rate limiter before the audit step) through real
// HTTP. CORS and the Host check in their places in the chain are tested
// through the router (router_test.cpp).
#include "internal/api/middleware/middleware.hpp"

#include <gtest/gtest.h>

#include "internal/api/middleware/host_check.hpp"
#include "internal/api/router.hpp"
#include "internal/database/database.hpp"
#include "internal/web/web_test_server.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::middleware {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;

struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  RateLimiter::Clock fn() {
    return [this] { return now; };
  }
};

TEST(HostCheck, LoopbackHosts) {
  for (std::string h : {"localhost", "LOCALHOST:80", "127.0.0.1", "127.1.2.3:8080", "[::1]", "[::1]:5",
                        "127.0.0.1:65535", "[::ffff:127.0.0.1]:7"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (std::string h : {"", "evil.example", "127.0.0.1.evil.example", "128.0.0.1", "127.0.0.256", "[::2]",
                        "localhost.evil.example", "10.0.0.1:80", "[::1", "app.localhost:3",
                        "127.0.0.1:8080@evil.example", "localhost:80@evil.example", "127.0.0.1:",
                        "127.0.0.1:65536", "127.0.0.1:8x", "127.0.0.1:+80", "[::1]x", "[::1]:",
                        "127.1", "127.0.0.01", "::1", "localhost.", "127.0.0.1 ", " localhost"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

// Requests a client library would not send: an empty or missing Host, and
// absolute-form targets that name a host of their own.
TEST(RateLimiter, SlidingWindow) {
  FakeClock clock;
  const auto t0 = clock.now;
  RateLimiter rl(2, clock.fn(), false);
  struct Step {
    std::chrono::milliseconds at;
    bool allowed;
  } steps[] = {{0ms, true}, {1000ms, true}, {30000ms, false},
               // The entry of 0 s is exactly one window old at 60 s: dropped.
               {60000ms, true}, {60500ms, false},
               // Refusals were not counted: 1 s's entry leaves at 61 s.
               {61000ms, true}};
  for (const auto& s : steps) {
    clock.now = t0 + s.at;
    EXPECT_EQ(rl.allow("10.0.0.1"), s.allowed) << s.at.count();
  }
  EXPECT_TRUE(rl.allow("10.0.0.2"));  // clients are counted apart
  EXPECT_EQ(rl.clients(), 2u);
  clock.now = t0 + 61000ms + 5min;
  rl.cleanupOnce();
  EXPECT_EQ(rl.clients(), 0u);
}

TEST(RateLimiter, LimitFromEnvironment) {
  struct Case {
    std::optional<std::string> env;
    int64_t want;
  } cases[] = {{std::nullopt, 100}, {"", 100}, {"0", 100}, {"-3", 100}, {"abc", 100}, {"5", 5}};
  for (const auto& c : cases) {
    ScopedEnv e("RATE_LIMIT_REQUESTS", c.env);
    EXPECT_EQ(NewRateLimiter(config::LoadAPIOptions(true).RateLimitRequests)->limit(), c.want)
        << c.env.value_or("<unset>");
  }
}

TEST(ServerMode, RateLimitedRequestsAreRefusedAndNotAudited) {
  ScopedEnv rate("RATE_LIMIT_REQUESTS", "3");
  ScopedEnv cors("CORS_ALLOWED_ORIGINS", "http://a.example");
  test::TempDir tmp;
  database::Manager mgr;
  ASSERT_TRUE(mgr.SwapConnection({"sqlite", tmp.file("s.db"), "", true}));
  auto router = api::SetupRouter(mgr, {"server", false, false, true}, config::LoadAPIOptions(true));
  router->engine->SetLogWriter([](std::string_view) {});
  web::testing::TestServer srv(*router->engine);

  const test::HeaderList origin = {{"Origin", "http://a.example"}, {"User-Agent", "probe/1"}};
  EXPECT_EQ(test::Request(srv.port(), "GET", "/api/v1/health?token=abc&x=1", origin).status, 200);
  EXPECT_EQ(test::Request(srv.port(), "OPTIONS", "/api/v1/anything", origin).status, 204);
  EXPECT_EQ(test::Request(srv.port(), "GET", "/api/v1/nope", origin).status, 404);
  auto refused = test::Request(srv.port(), "GET", "/api/v1/health", origin);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"error":"Rate limit exceeded","message":"Maximum 3 requests per minute allowed"})");
  EXPECT_FALSE(refused.HasHeader("Access-Control-Allow-Origin"));

  // The rows are written in the background; dropping the router writes what
  // is queued, so every row there is to see is in.
  ASSERT_TRUE(srv.Shutdown(test::kSafetyNet));
  router.reset();
  auto rows = mgr.Query(
      "SELECT action, status, resource_type, user_id, ip_address, user_agent, details "
      "FROM audit_logs ORDER BY action");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 3u);
  const auto& health = rows->rows[0];
  EXPECT_EQ(health[0].text(), "GET /api/v1/health");
  EXPECT_EQ(health[1].text(), "200");
  EXPECT_EQ(health[2].text(), "health");
  EXPECT_TRUE(health[3].is_null());
  EXPECT_EQ(health[4].text(), "127.0.0.1");
  EXPECT_EQ(health[5].text(), "probe/1");
  auto details = nlohmann::json::parse(health[6].text());
  EXPECT_EQ(details["query"], "token=REDACTED&x=1");
  EXPECT_EQ(details["method"], "GET");
  EXPECT_FALSE(details.contains("errors"));
  EXPECT_EQ(rows->rows[1][0].text(), "GET /api/v1/nope");
  EXPECT_EQ(rows->rows[1][1].text(), "404");
  EXPECT_EQ(rows->rows[2][0].text(), "OPTIONS /api/v1/anything");
  EXPECT_EQ(rows->rows[2][1].text(), "204");
}

TEST(FirebaseAuth, UnavailableWhileNotInitialised) {
  web::Engine e;
  e.SetLogWriter([](std::string_view) {});
  e.Handle("GET", "/me", {FirebaseAuthMiddleware(), [](web::Context& c) { c.String(200, "reached"); }});
  web::testing::TestServer srv(e);
  auto r = test::Request(srv.port(), "GET", "/me", {{"Authorization", "Bearer x"}});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"Firebase authentication not available"})");
  EXPECT_FALSE(IsFirebaseEnabled());
}

}  // namespace
}  // namespace velquin::middleware
