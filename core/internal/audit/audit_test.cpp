#include <gtest/gtest.h>

#include "base/log.hpp"
#include "internal/audit/audit.hpp"
#include "internal/caller/caller.hpp"
#include "internal/database/database.hpp"
#include "internal/web/web_test_server.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/postgres.hpp"
#include "tests/harness/temp_dir.hpp"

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

}  // namespace
}  // namespace velquin::audit
