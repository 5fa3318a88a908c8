// `velquin serve`, the real program started as its users start it: over a
// fresh database of the run's PostgreSQL cluster, on a loopback address, its
// log in a folder of its own; and its refusals to start.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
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

namespace fs = std::filesystem;
using testing::VelquinProcess;

const VelquinProcess::Start kServe{.args = {"serve"}, .with_stderr = true};

// The safety net of a test that reads the process's output until a line
// comes or the output ends: a process that never gets there is killed, so
// the read ends and the test fails instead of hanging.
class Watchdog {
 public:
  explicit Watchdog(pid_t pid)
      : thread_([this, pid] {
          if (!done_.Wait()) ::kill(pid, SIGKILL);
        }) {}
  ~Watchdog() {
    done_.Open();
    thread_.join();
  }

 private:
  test::Gate done_;
  std::thread thread_;
};

// Every line the process writes until it ends.
std::string drain(VelquinProcess& p) {
  std::string out;
  while (auto line = p.next_line()) out += *line;
  return out;
}

// The first column of the first row, or "" without one.
std::string scalar(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  std::string out;
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
    PQclear(r);
  }
  PQfinish(c);
  return out;
}

// A loopback port that is bound but not listening: connecting to it is
// refused for as long as the socket lives, and nobody else can take it.
struct RefusingPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  RefusingPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd); }
};

// The URL's parts as the DB_* keys name them.
struct UrlParts {
  std::string host, port, user, name;
};
UrlParts partsOf(const std::string& url) {  // postgres://user@host:port/name?sslmode=disable
  const auto at = url.find('@'), colon = url.find(':', at), slash = url.find('/', colon),
             q = url.find('?', slash);
  return {url.substr(at + 1, colon - at - 1), url.substr(colon + 1, slash - colon - 1),
          url.substr(11, at - 11), url.substr(slash + 1, q - slash - 1)};
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
}

TEST(Serve, StartsAsATeamServerAndDrainsOnSIGTERMOrSIGHUP) {
  const std::string db = test::CreatePostgresDatabase("serve");
  const UrlParts parts = partsOf(db);
  const std::string dev = "Bearer dev-trial-token";
  struct Case {
    const char* name;
    std::vector<std::string> env;  // besides the log folder
    std::string listening;         // the address the start-up line names, up to the port
    std::vector<std::string> lines;  // start-up lines that tell what is in force
    int dev_status;                  // of a request signed with DEV_AUTH_TOKEN
    int limit;                       // requests per minute the limiter lets through
    int stop_signal;
  } cases[] = {
      {"DATABASE_URL on loopback, APP_ENV unset",
       {"DATABASE_URL=" + db, "APP_HOST=127.0.0.1", "APP_PORT=0", "RATE_LIMIT_REQUESTS=4",
        "DEV_AUTH_TOKEN=dev-trial-token"},
       "Team server listening on http://127.0.0.1:",
       {"Environment: production (APP_ENV unset)",
        "Authentication: on (organization access keys only; Firebase ID tokens are off without "
        "credentials; DEV_AUTH_TOKEN is ignored unless APP_ENV=development)"},
       401,
       4,
       SIGTERM},
      // The DB_* keys and the default address: every interface. A limit that
      // is no number keeps the default, and says so.
      {"DB_* keys on all interfaces, APP_ENV=development",
       {"DB_HOST=" + parts.host, "DB_PORT=" + parts.port, "DB_USER=" + parts.user,
        "DB_NAME=" + parts.name, "APP_PORT=0", "RATE_LIMIT_REQUESTS=ten", "APP_ENV=development",
        "DEV_AUTH_TOKEN=dev-trial-token"},
       "Team server listening on http://0.0.0.0:",
       {"Environment: development",
        "Authentication: on (organization access keys and the development token of "
        "DEV_AUTH_TOKEN; Firebase ID tokens are off without credentials)",
        "⚠️  RATE_LIMIT_REQUESTS: \"ten\" is not a whole number above 0; the limit is 100 "
        "requests per client and minute"},
       200,
       100,
       SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    const std::string log_dir = home.file("log/team");
    auto env = c.env;
    env.push_back("SERVER_LOG_DIR=" + log_dir);
    VelquinProcess p(home.path(), env, kServe);
    std::optional<Watchdog> watchdog(p.pid());
    std::string startup;
    std::optional<std::string> port_text;
    while (auto line = p.next_line()) {
      startup += *line;
      if (auto at = line->find(c.listening); at != std::string::npos) {
        port_text = line->substr(at + c.listening.size());
        break;
      }
    }
    watchdog.reset();
    ASSERT_TRUE(port_text) << startup;
    const int port = std::atoi(port_text->c_str());
    ASSERT_GT(port, 0) << startup;
    std::vector<std::string> wants = {"Starting Velquin team server...", "Deployment Mode: server",
                                      "✓ Rate limiting enabled", "✓ Audit logging enabled",
                                      "Database initialized: postgres"};
    wants.insert(wants.end(), c.lines.begin(), c.lines.end());
    for (const auto& want : wants) {
      EXPECT_NE(startup.find(want + "\n"), std::string::npos) << want << "\n" << startup;
    }
    for (const char* never : {"Desktop Mode", "desktop mode", "PORT: ", "Deployment Mode: desktop",
                              "RATE_LIMIT_REQUESTS: \"4\""}) {
      EXPECT_EQ(startup.find(never), std::string::npos) << never << "\n" << startup;
    }

    // The limit's worth of requests pass the limiter; the next within the
    // minute is refused.
    auto health = test::Request(port, "GET", "/api/v1/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"service":"velquin-core","status":"ok"})");
    auto projects = test::Request(port, "GET", "/api/v1/projects");
    EXPECT_EQ(projects.status, 401) << projects.body;
    auto signed_in = test::Request(port, "GET", "/api/v1/projects", {{"Authorization", dev}});
    EXPECT_EQ(signed_in.status, c.dev_status) << signed_in.body;
    test::HttpConnection more(port);
    for (int i = 3; i < c.limit; ++i) EXPECT_EQ(more.Request("GET", "/health").status, 200) << i;
    auto refused = more.Request("GET", "/api/v1/health");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, R"({"error":"Rate limit exceeded","message":"Maximum )" +
                                std::to_string(c.limit) + R"( requests per minute allowed"})");
    // Each admitted request leaves an audit row (written beside the answer);
    // both cases write to the same database.
    EXPECT_TRUE(test::WaitUntil([&] {
      return scalar(db, "SELECT COUNT(*) FROM audit_logs WHERE action = 'GET /api/v1/projects'") ==
             std::to_string(2 * (&c - cases + 1));
    }));

    EXPECT_EQ(p.stop(c.stop_signal), 0);
    const std::string log = test::ReadFile(log_dir + "/server.log");
    for (const char* want : {"Team server listening on", "Shutting down team server...",
                             "Team server exited", "\"/api/v1/projects\""}) {
      EXPECT_NE(log.find(want), std::string::npos) << want;
    }
    EXPECT_EQ(modeOf(log_dir), 0700u);
    EXPECT_EQ(modeOf(log_dir + "/server.log"), 0600u);
    // Nothing of the desktop's: no data folder, so no .port and no app.log.
    EXPECT_FALSE(fs::exists(home.file("com.velquin.app")));
    EXPECT_FALSE(fs::exists(home.file(".port")));
  }
}

// Runs statements on the database; false when one fails.
bool execSQL(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  bool ok = PQstatus(c) == CONNECTION_OK;
  if (ok) {
    PGresult* r = PQexec(c, sql.c_str());
    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) ADD_FAILURE() << PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(c);
  return ok;
}

// A task created through the API in an organization's project reaches the
// other members' pulls, which select tasks by their organization.
TEST(Serve, ATaskOfAnOrganizationsProjectReachesItsMembers) {
  const std::string db = test::CreatePostgresDatabase("serve");
  test::TempDir home;
  // Alice signs in with the development token, Bob with an access key.
  const std::string alice = "dev-token-of-alice", bob = "atk_" + std::string(64, 'b');
  VelquinProcess p(
      home.path(),
      {"DATABASE_URL=" + db, "APP_HOST=127.0.0.1", "APP_PORT=0", "RATE_LIMIT_REQUESTS=1000",
       "SERVER_LOG_DIR=" + home.file("log"), "APP_ENV=development", "DEV_AUTH_TOKEN=" + alice},
      kServe);
  std::optional<Watchdog> watchdog(p.pid());
  auto port_text = p.wait_for_text("Team server listening on http://127.0.0.1:");
  watchdog.reset();
  ASSERT_TRUE(port_text);
  const int port = std::atoi(port_text->c_str());

  // Both in organization one; the development token's user is the desktop's.
  ASSERT_TRUE(execSQL(db, R"sql(
    INSERT INTO users (id, email) VALUES
      ('00000000-0000-0000-0000-000000000001', 'alice@example.com'),
      ('u-bob', 'bob@example.com');
    INSERT INTO organizations (id, name, slug, owner_id)
      VALUES ('org-1', 'One', 'one', '00000000-0000-0000-0000-000000000001');
    INSERT INTO organization_members (id, organization_id, user_id, role, status) VALUES
      ('m1', 'org-1', '00000000-0000-0000-0000-000000000001', 'owner', 'active'),
      ('m2', 'org-1', 'u-bob', 'member', 'active');
  )sql"));
  ASSERT_TRUE(execSQL(db,
                      "INSERT INTO organization_access_keys (id, organization_id, name, token, "
                      "token_prefix, created_by) VALUES ('k2', 'org-1', 'bob', "
                      "encode(sha256('" +
                          bob + "'::bytea), 'hex'), 'atk_', 'u-bob')"));
  auto call = [&](const std::string& key, const std::string& method, const std::string& path,
                  const std::string& body = "") {
    return test::CallJSON(port, method, "/api/v1" + path, body,
                          {{"Authorization", "Bearer " + key}});
  };

  auto project = call(alice, "POST", "/projects", R"({"name":"Road","organization_id":"org-1"})");
  ASSERT_EQ(project.status, 201) << project.body;
  const std::string projectID = project.json()["id"];
  auto task =
      call(alice, "POST", "/tasks", R"({"project_id":")" + projectID + R"(","title":"Ship"})");
  ASSERT_EQ(task.status, 201) << task.body;
  const std::string taskID = task.json()["id"];

  auto pulled = call(bob, "GET", "/sync/pull?since=0");
  ASSERT_EQ(pulled.status, 200) << pulled.body;
  const auto items = pulled.json()["items"];
  auto it = std::find_if(items.begin(), items.end(), [&](const auto& i) {
    return i["item_type"] == "task" && i["item_id"] == taskID;
  });
  ASSERT_TRUE(it != items.end()) << "the task is not pulled: " << pulled.body;
  EXPECT_EQ((*it)["payload"]["organization_id"], "org-1");
  EXPECT_EQ((*it)["payload"]["project_id"], projectID);
  EXPECT_EQ((*it)["payload"]["title"], "Ship");
  EXPECT_EQ(p.stop(), 0);
}

TEST(Serve, RefusesToStartWithoutAUsableSetting) {
  const std::string db = test::CreatePostgresDatabase("serve");
  RefusingPort closed;
  // A port the server cannot have, held by a listener of the test's.
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string held_port = std::to_string(ntohs(a.sin_port));

  const std::string unreachable =
      "postgres://postgres:s3cret-pw@127.0.0.1:" + std::to_string(closed.port) +
      "/x?sslmode=disable";
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> args;
    int status;
    std::string text;
  } cases[] = {
      {{}, {"serve"}, 1, "Cannot start the team server: no database given: set DATABASE_URL"},
      {{"DATABASE_URL=" + unreachable}, {"serve"}, 1, "Failed to initialize database: "},
      {{"DB_HOST=127.0.0.1", "DB_PORT=" + std::to_string(closed.port), "DB_PASSWORD=s3cret-pw"},
       {"serve"},
       1,
       "Failed to initialize database: "},
      {{"DATABASE_URL=" + db, "DB_TYPE=sqlite"}, {"serve"}, 1, "runs on PostgreSQL only"},
      {{"DATABASE_URL=" + db, "APP_PORT=70000"},
       {"serve"},
       1,
       "Cannot start the team server: APP_PORT is \"70000\"; it must be a whole number from 0 to "
       "65535"},
      {{"DATABASE_URL=" + db, "APP_PORT=abc"}, {"serve"}, 1, "APP_PORT is \"abc\"; it must be"},
      {{"DATABASE_URL=" + db, "DB_PORT=x"},
       {"serve"},
       1,
       "DB_PORT is \"x\"; it must be a whole number from 1 to 65535"},
      {{"DATABASE_URL=" + db, "TRUSTED_PROXIES=127.0.0.1, 10.0.0.0/33"},
       {"serve"},
       1,
       "Cannot start the team server: TRUSTED_PROXIES: \"10.0.0.0/33\" is not an address or "
       "CIDR range"},
      {{"DATABASE_URL=" + db, "ENABLE_AUTH=false"}, {"serve"}, 1, "always checks who calls"},
      {{"DATABASE_URL=" + db, "APP_HOST=127.0.0.1", "APP_PORT=" + held_port},
       {"serve"},
       1,
       "Failed to listen: listen tcp 127.0.0.1:" + held_port + ": bind: "},
      {{"DATABASE_URL=" + db}, {"serve", "--now"}, 2, "usage: velquin serve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::TempDir home;
    auto env = c.env;
    env.push_back("SERVER_LOG_DIR=" + home.file("log"));
    VelquinProcess p(home.path(), env, {.args = c.args, .with_stderr = true});
    std::optional<Watchdog> watchdog(p.pid());
    const std::string out = drain(p);
    watchdog.reset();
    EXPECT_EQ(p.wait_exit(), c.status) << out;
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cret-pw"), std::string::npos) << out;
    EXPECT_EQ(out.find("listening on"), std::string::npos) << out;
  }
  ::close(held);
}

// Behind a proxy every request comes from the proxy's address: only a proxy
// the server is told to trust may name the client in X-Forwarded-For.
TEST(Serve, RateLimitsTheClientThatATrustedProxyNames) {
  struct Send {
    std::string forwarded_for;
    int status;
  };
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<Send> sends;
    std::vector<std::pair<std::string, int>> audited;  // address, rows
  } cases[] = {
      {"proxy trusted: a bucket per client",
       {"TRUSTED_PROXIES=10.9.0.0/16, 127.0.0.1"},
       {{"198.51.100.7", 200},
        {"198.51.100.7", 200},
        {"198.51.100.7", 429},
        {"198.51.100.8", 200},
        // What the client wrote itself is left of what the proxy saw.
        {"198.51.100.8, 198.51.100.7", 429},
        // A trusted proxy in the chain is passed over.
        {"198.51.100.9, 10.9.4.4", 200}},
       {{"198.51.100.7", 2}, {"198.51.100.8", 1}, {"198.51.100.9", 1}, {"127.0.0.1", 0}}},
      {"no proxy trusted: the header changes nothing",
       {},
       {{"198.51.100.7", 200}, {"198.51.100.7", 200}, {"198.51.100.8", 429}, {"", 429}},
       {{"127.0.0.1", 2}, {"198.51.100.7", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = test::CreatePostgresDatabase("serve");
    test::TempDir home;
    std::vector<std::string> env = {"DATABASE_URL=" + db, "APP_HOST=127.0.0.1", "APP_PORT=0",
                                    "RATE_LIMIT_REQUESTS=2", "SERVER_LOG_DIR=" + home.file("log")};
    env.insert(env.end(), c.env.begin(), c.env.end());
    VelquinProcess p(home.path(), env, kServe);
    std::optional<Watchdog> watchdog(p.pid());
    const auto port_text = p.wait_for_text("Team server listening on http://127.0.0.1:");
    watchdog.reset();
    ASSERT_TRUE(port_text);
    const int port = std::atoi(port_text->c_str());
    for (const auto& s : c.sends) {
      test::HeaderList headers;
      if (!s.forwarded_for.empty()) headers.push_back({"X-Forwarded-For", s.forwarded_for});
      EXPECT_EQ(test::Request(port, "GET", "/api/v1/health", headers).status, s.status)
          << s.forwarded_for;
    }
    int rows = 0;
    for (const auto& [address, n] : c.audited) rows += n;
    EXPECT_TRUE(test::WaitUntil(
        [&] { return scalar(db, "SELECT COUNT(*) FROM audit_logs") == std::to_string(rows); }));
    for (const auto& [address, n] : c.audited) {
      EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM audit_logs WHERE ip_address = '" + address + "'"),
                std::to_string(n))
          << address;
    }
    EXPECT_EQ(p.stop(), 0);
  }
}

}  // namespace
}  // namespace velquin::sidecar
