#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/log.hpp"
#include "internal/audit/audit.hpp"
#include "internal/caller/caller.hpp"
#include "internal/database/database.hpp"
#include "internal/web/web_test_server.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/postgres.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::audit {
namespace {

TEST(Audit, ExtractResourceType) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/api/v1/projects/7/tasks", "projects"}, {"/api/v1/health", "health"},
      {"/api/collections", "collections"},      {"/health", "health"},
      {"/mock/m1/users", "/mock"},              {"/api/v1/", "v1"},
      {"/api/", "/api"},                        {"", ""},
      {"/api/v1/x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractResourceType(c.path), c.want) << c.path;
}

// Both engines store the row the same way: UUID-shaped ids or NULL.
void check_log_rules(database::Manager& m) {
  const std::string user = "2f1b1c0e-8d4a-4b7e-9a51-0d6a3c2e9f10";
  struct Case {
    std::string user_id, resource_id;
    bool user_null, resource_null;
  } cases[] = {
      {user, "5d0c4f3a-1111-4222-8333-944455556666", false, false},
      {user, "not-a-uuid", false, true},
      {"mock-user-id", "", true, true},
      {"", "5d0c4f3a-1111-4222-8333-944455556666", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    AuditLog e;
    e.UserID = c.user_id;
    e.ResourceID = c.resource_id;
    e.Action = "GET /api/v1/projects/" + std::to_string(n);
    e.ResourceType = "projects";
    e.Status = "200";
    e.Details = "{}";
    ASSERT_TRUE(Log(m, e));
    auto row = m.QueryRow("SELECT id, user_id, resource_id, created_at FROM audit_logs WHERE action = $1",
                          {e.Action});
    ASSERT_TRUE(row) << row.error().text();
    EXPECT_EQ((*row)[1].is_null(), c.user_null) << c.user_id;
    EXPECT_EQ((*row)[2].is_null(), c.resource_null) << c.resource_id;
    EXPECT_EQ((*row)[0].AsText().size(), 36u);
    EXPECT_FALSE((*row)[3].is_null());
    ++n;
  }
}

TEST(Audit, LogOnSQLiteAndPostgres) {
  test::TempDir tmp;
  database::Manager sqlite;
  ASSERT_TRUE(sqlite.SwapConnection({"sqlite", tmp.file("a.db"), "", true}));
  check_log_rules(sqlite);

  database::Manager pg;
  ASSERT_TRUE(pg.SwapConnection({"postgres", "", test::CreatePostgresDatabase("audit"), true}));
  check_log_rules(pg);

  // A failed insert is logged twice over and reported.
  ASSERT_TRUE(sqlite.Exec("DROP TABLE audit_logs"));
  base::log::Capture cap;
  auto st = Log(sqlite, AuditLog{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "failed to create audit log: no such table: audit_logs");
  EXPECT_EQ(cap.Count("Failed to create audit log: no such table: audit_logs"), 1u);
}

// The step runs before authentication, as the router puts it, and records
// the caller that a later step found.
TEST(Audit, TheMiddlewareRecordsTheCallerALaterStepSet) {
  test::TempDir tmp;
  database::Manager m;
  ASSERT_TRUE(m.SwapConnection({"sqlite", tmp.file("a.db"), "", true}));
  const std::string user = "2f1b1c0e-8d4a-4b7e-9a51-0d6a3c2e9f10";
  {
    web::Engine e;
    e.SetLogWriter([](std::string_view) {});
    e.Use(Middleware(m));
    auto& g = e.Group("/api/v1");
    g.Use([](web::Context& c) {
      if (auto u = c.GetQuery("as")) caller::SetCaller(c, caller::SignedInCaller(*u));
      c.Next();
    });
    g.GET("/projects", [](web::Context& c) { c.String(200, "ok"); });
    web::testing::TestServer srv(e);
    EXPECT_EQ(test::Request(srv.port(), "GET", "/api/v1/projects?as=" + user).status, 200);
    EXPECT_EQ(test::Request(srv.port(), "GET", "/api/v1/projects").status, 200);
  }  // the step's end waits for its writes
  auto rows = m.Query("SELECT user_id FROM audit_logs ORDER BY user_id IS NULL");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->rows[0][0].AsText(), user);
  EXPECT_TRUE(rows->rows[1][0].is_null());
}

// Whatever bytes a client puts in its request, the row is written, each of
// its texts as the database can keep it and cut when over-long; a row that
// fails all the same is logged with the request's method and path.
TEST(Audit, TheClientsTextsAreStoredWhateverTheyHold) {
  database::Manager pg;
  ASSERT_TRUE(pg.SwapConnection({"postgres", "", test::CreatePostgresDatabase("audittext"), true}));
  test::TempDir tmp;
  database::Manager lite;
  ASSERT_TRUE(lite.SwapConnection({"sqlite", tmp.file("a.db"), "", true}));
  ASSERT_TRUE(lite.Exec("DROP TABLE audit_logs"));
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string cut = "\xE2\x80\xA6";
  const std::string things = "/api/v1/things/";
  base::log::Capture cap;
  for (database::Manager* m : {&pg, &lite}) {
    web::Engine e;
    e.SetLogWriter([](std::string_view) {});
    e.Use(Middleware(*m));
    e.GET("/api/v1/things/:id", [](web::Context& c) { c.String(404, "no"); });
    web::testing::TestServer srv(e);
    auto odd =
        test::Request(srv.port(), "GET", things + "a%00%FF?q=%C3", {{"User-Agent", "\xFF\xFE"}});
    EXPECT_EQ(odd.status, 404);
    auto big = test::Request(srv.port(), "GET", things + std::string(5000, 'a'),
                             {{"User-Agent", std::string(5000, '\xFF')}});
    EXPECT_EQ(big.status, 404);
  }  // the steps' ends wait for their writes
  auto rows = pg.Query(
      "SELECT action, resource_type, user_agent, details FROM audit_logs ORDER BY length(action)");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  const auto& odd = rows->rows[0];
  EXPECT_EQ(odd[0].AsText(), "GET " + things + "a\\x00" + fffd);
  EXPECT_EQ(odd[1].AsText(), "things");
  EXPECT_EQ(odd[2].AsText(), fffd + fffd);
  auto details = nlohmann::json::parse(odd[3].AsText());
  EXPECT_EQ(details["path"], things + "a\\x00" + fffd);
  EXPECT_EQ(details["query"], "q=%C3");
  const auto& big = rows->rows[1];
  EXPECT_EQ(big[0].AsText(), "GET " + things + std::string(4096 - 19, 'a') + cut);
  std::string agents;
  for (int i = 0; i < 4096 / 3; ++i) agents += fffd;
  EXPECT_EQ(big[2].AsText(), agents + cut);
  EXPECT_EQ(nlohmann::json::parse(big[3].AsText())["path"],
            things + std::string(4096 - 15, 'a') + cut);

  // The SQLite rows, whose table is gone, are lost and say whose they were.
  EXPECT_EQ(cap.Count("Audit logging failed: GET " + things + "a\\x00" + fffd +
                      ": failed to create audit log: no such table: audit_logs"),
            1u);
}

// A pool with no connection free only delays the rows: the writer waits its
// turn again and writes them once a connection comes free.
TEST(Audit, RowsOutlastABusyPool) {
  database::Manager m;
  ASSERT_TRUE(m.SwapConnection({"postgres", "", test::CreatePostgresDatabase("auditbusy"), true,
                                std::chrono::milliseconds(100)}));
  auto db = m.GetDB();
  ASSERT_TRUE(db);
  base::log::Capture cap;
  {
    web::Engine e;
    e.SetLogWriter([](std::string_view) {});
    e.Use(Middleware(m));
    e.GET("/health", [](web::Context& c) { c.String(200, "ok"); });
    web::testing::TestServer srv(e);
    std::vector<std::unique_ptr<database::Tx>> held;
    for (int i = 0; i < 25; ++i) {
      auto tx = (*db)->Begin();
      ASSERT_TRUE(tx) << tx.error().text();
      held.push_back(std::move(*tx));
    }
    EXPECT_EQ(test::Request(srv.port(), "GET", "/health").status, 200);
    // The writer was turned away at least once...
    EXPECT_TRUE(test::WaitUntil([&] {
      for (const auto& line : cap.Lines()) {
        if (line.starts_with("Failed to create audit log: database busy")) return true;
      }
      return false;
    }));
    held.clear();  // ...and comes back once the connections are free
    // The step's end, as the block closes, waits for its writes.
  }
  auto n = m.QueryRow("SELECT COUNT(*) FROM audit_logs WHERE action = 'GET /health'");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ((*n)[0].integer(), 1);
  for (const auto& line : cap.Lines()) {
    EXPECT_FALSE(line.starts_with("Audit logging failed")) << line;
  }
}

}  // namespace
}  // namespace velquin::audit
