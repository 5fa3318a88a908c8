// The team server, started as its users start it, when its surroundings fail
// under it: its database made unreachable and brought back (a database of its
// own on the run's cluster, closed to connections, so no other test notices).
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/http_client.hpp"
#include "tests/harness/postgres.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/velquin_process.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::sidecar {
namespace {

using testing::VelquinProcess;

constexpr const char* kUnavailableLine = "Database unavailable while checking a credential: ";

// Runs SQL on the database of `url`; throws when it fails.
std::string sql(const std::string& url, const std::string& statement) {
  PGconn* c = PQconnectdb(url.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("cannot reach PostgreSQL: " + msg);
  }
  PGresult* r = PQexec(c, statement.c_str());
  const auto status = PQresultStatus(r);
  std::string out;
  if (status == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
  std::string msg = PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(statement + ": " + msg);
  }
  return out;
}

// The name in postgres://user@host:port/name?sslmode=disable.
std::string databaseName(const std::string& url) {
  const auto slash = url.rfind('/');
  return url.substr(slash + 1, url.find('?', slash) - slash - 1);
}

// An owner, an organization and a key of it; the key.
std::string seedAccessKey(const std::string& db) {
  const std::string key = "atk_" + std::string(32, 'a') + std::string(32, '7');
  sql(db,
      "INSERT INTO users (id, email) VALUES ('u-owner', 'owner@example.test');"
      "INSERT INTO organizations (id, name, slug, owner_id) VALUES ('o-1', 'Org', 'org', "
      "'u-owner');"
      "INSERT INTO organization_members (id, organization_id, user_id, role) VALUES ('m-1', "
      "'o-1', 'u-owner', 'owner');"
      "INSERT INTO organization_access_keys (id, organization_id, name, token, created_by) "
      "VALUES ('k-1', 'o-1', 'k', encode(sha256(convert_to('" +
          key + "', 'UTF8')), 'hex'), 'u-owner')");
  return key;
}

// Makes the test's own database refuse every connection, the server's open
// ones included, until Reopen; the rest of the cluster serves on.
class DatabaseSwitch {
 public:
  explicit DatabaseSwitch(std::string db)
      : admin_(test::PostgresAdminURL()), name_(databaseName(db)) {}
  ~DatabaseSwitch() {
    try {
      Reopen();
    } catch (...) {
    }
  }
  void Close() {
    sql(admin_, "ALTER DATABASE " + name_ + " ALLOW_CONNECTIONS false");
    const std::string sessions = "FROM pg_stat_activity WHERE datname = '" + name_ + "'";
    sql(admin_, "SELECT pg_terminate_backend(pid) " + sessions);
    // Terminating only signals the sessions: wait until they are gone.
    ASSERT_TRUE(test::WaitUntil([&] { return sql(admin_, "SELECT COUNT(*) " + sessions) == "0"; }));
  }
  void Reopen() { sql(admin_, "ALTER DATABASE " + name_ + " ALLOW_CONNECTIONS true"); }

 private:
  std::string admin_, name_;
};

// `velquin serve` on a loopback port over `db`, its log in a folder of its
// own. Its standard output is read all along, so the server never waits for
// a full pipe.
class TeamServer {
 public:
  explicit TeamServer(const std::string& db)
      : process_(home_.path(),
                 {"DATABASE_URL=" + db, "APP_HOST=127.0.0.1", "APP_PORT=0",
                  "RATE_LIMIT_REQUESTS=1000000", "SERVER_LOG_DIR=" + home_.file("log")},
                 {.args = {"serve"}, .with_stderr = true}),
        reader_([this] {
          while (auto line = process_.next_line()) {
            std::lock_guard lock(mu_);
            output_ += *line;
          }
          std::lock_guard lock(mu_);
          ended_ = true;
        }) {
    // A server that fails to start ends, and so does its output.
    if (!test::WaitUntil([&] { return port() != 0; }) || port() < 0) {
      throw std::runtime_error("the team server did not start:\n" + Output());
    }
  }
  ~TeamServer() {
    process_.stop();
    reader_.join();
  }

  // 0 until the listening line is out; -1 once the output ended without it.
  int port() {
    const std::string listening = "Team server listening on http://127.0.0.1:";
    std::lock_guard lock(mu_);
    if (auto at = output_.find(listening); at != std::string::npos) {
      return std::atoi(output_.c_str() + at + listening.size());
    }
    return ended_ ? -1 : 0;
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return output_;
  }
  // Lines of server.log holding `text`: the standard logger and the request
  // log both write there, each line before its request is answered.
  size_t LogLines(const std::string& text) {
    const std::string log = test::ReadFile(home_.file("log/server.log"));
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

 private:
  test::TempDir home_;
  VelquinProcess process_;
  std::mutex mu_;
  std::string output_;
  bool ended_ = false;
  std::thread reader_;
};

test::HttpResponse get(int port, const std::string& target, const std::string& token = "") {
  test::HeaderList h;
  if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
  return test::Request(port, "GET", target, h);
}

std::string err(const std::string& message) { return R"({"error":")" + message + R"("})"; }

TEST(ServeFaults, DatabaseOutageIsNoBadCredential) {
  const std::string db = test::CreatePostgresDatabase("outage");
  TeamServer server(db);
  const int port = server.port();
  const std::string key = seedAccessKey(db);
  const std::string unknown = "atk_" + std::string(64, 'b');
  const std::string verifyKey = R"({"access_key":")" + key + R"("})";
  ASSERT_EQ(get(port, "/api/v1/sync/status", key).status, 200);
  ASSERT_EQ(get(port, "/api/v1/sync/status", unknown).body, err("Invalid or expired token"));

  DatabaseSwitch database(db);
  database.Close();
  struct Case {
    const char* name;
    std::string method, target, token, body;
    int status;
    std::string answer;
  } cases[] = {
      {"the key", "GET", "/api/v1/sync/status", key, "", 503, err("Database unavailable")},
      {"the key on a guarded route", "GET", "/api/v1/projects", key, "", 503,
       err("Database unavailable")},
      // Without the database an unknown key cannot be told from a good one.
      {"an unknown key", "GET", "/api/v1/sync/status", unknown, "", 503,
       err("Database unavailable")},
      {"the desktop's key check", "POST", "/api/v1/auth/verify-key", "", verifyKey, 503,
       err("Database unavailable")},
      // Refused without a look-up.
      {"not a key at all", "GET", "/api/v1/projects", "not-a-key", "", 401,
       err("Invalid or expired token")},
      {"health", "GET", "/health", "", "", 200, R"({"service":"velquin-core","status":"ok"})"},
  };
  size_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HeaderList h;
    if (!c.token.empty()) h.emplace_back("Authorization", "Bearer " + c.token);
    if (!c.body.empty()) h.emplace_back("Content-Type", "application/json");
    auto r = test::Request(port, c.method, c.target, h, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    // One line for each request refused for the database, naming the cause.
    if (c.status == 503) ++refused;
    EXPECT_EQ(server.LogLines(kUnavailableLine), refused);
  }
  EXPECT_EQ(server.LogLines(std::string(kUnavailableLine) + "access key look-up failed: "),
            refused);
  EXPECT_EQ(server.Output().find(key), std::string::npos);

  // Back: the same key works again, and an unknown one is refused as before.
  database.Reopen();
  EXPECT_TRUE(test::WaitUntil([&] { return get(port, "/api/v1/sync/status", key).status == 200; }))
      << server.Output();
  EXPECT_EQ(get(port, "/api/v1/sync/status", unknown).body, err("Invalid or expired token"));
  EXPECT_EQ(test::Request(port, "POST", "/api/v1/auth/verify-key",
                          {{"Content-Type", "application/json"}}, verifyKey)
                .status,
            200);
}

}  // namespace
}  // namespace velquin::sidecar
