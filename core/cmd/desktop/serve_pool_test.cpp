// The team server and its database pool as a team meets them, on the real
// `velquin serve`: a restart of PostgreSQL costs no request an error; a
// request that finds every connection taken waits a bounded time and is told
// "Database busy", and one whose client gave up meanwhile is never run; the
// sync status answers whatever the pool and the workers are doing; and the
// public sign-in hand-off keeps nothing large. Slow work is held by a lock
// the test holds (a trigger on collections waits for it), never by its size.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/http_client.hpp"
#include "tests/harness/peak_memory.hpp"
#include "tests/harness/postgres.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/velquin_process.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::sidecar {
namespace {

using nlohmann::json;
using testing::VelquinProcess;

constexpr const char* kDevToken = "dev-token-of-the-pool-test";
constexpr int kPoolConnections = 25;
constexpr int kPushConnections = 15;  // pushes that may hold a connection at once
constexpr int kGateLock = 4711;

// The database of `admin_url`'s cluster named `name`.
std::string databaseURL(const std::string& admin_url, const std::string& name) {
  const auto at = admin_url.find("/postgres?");
  return admin_url.substr(0, at) + "/" + name + admin_url.substr(at + 9);
}

// `velquin serve` over `db`, its output and log kept for the test.
class Server {
 public:
  explicit Server(const std::string& db, const std::vector<std::string>& extra = {})
      : process_(home_.path(), env(db, extra), {.args = {"serve"}, .with_stderr = true}),
        reader_([this] {
          while (auto line = process_.next_line()) {
            std::lock_guard lock(mu_);
            output_ += *line;
          }
        }) {
    const std::string listening = "Team server listening on http://127.0.0.1:";
    std::optional<int> port;
    (void)test::WaitUntil([&] {
      std::lock_guard lock(mu_);
      if (auto at = output_.find(listening); at != std::string::npos) {
        port = std::atoi(output_.c_str() + at + listening.size());
      }
      return port.has_value() || !process_.running();
    });
    if (!port) throw std::runtime_error("the team server did not start:\n" + output());
    port_ = *port;
  }
  ~Server() {
    process_.stop();
    reader_.join();
  }

  int port() const { return port_; }
  pid_t pid() const { return process_.pid(); }
  std::string output() {
    std::lock_guard lock(mu_);
    return output_;
  }
  // Whether the team server's log holds `text` (lines are written before
  // their request is answered).
  bool Logged(const std::string& text) const {
    return test::ReadFile(home_.file("log/server.log")).find(text) != std::string::npos;
  }

 private:
  std::vector<std::string> env(const std::string& db, const std::vector<std::string>& extra) {
    std::vector<std::string> e = {"DATABASE_URL=" + db,
                                  "APP_HOST=127.0.0.1",
                                  "APP_PORT=0",
                                  "SERVER_LOG_DIR=" + home_.file("log"),
                                  "RATE_LIMIT_REQUESTS=1000000",
                                  "ENABLE_MDNS=false",
                                  "APP_ENV=development",
                                  std::string("DEV_AUTH_TOKEN=") + kDevToken};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  test::TempDir home_;
  VelquinProcess process_;
  std::mutex mu_;
  std::string output_;
  std::thread reader_;
  int port_ = 0;
};

// An owner, an organization and a key of it; the key.
std::string seedAccessKey(const std::string& db) {
  const std::string key = "atk_" + std::string(32, 'c') + std::string(32, '5');
  test::ExecPostgres(
      db,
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

// Keys of `count` further members of the organization of seedAccessKey: one
// member runs only a few pushes at once.
std::vector<std::string> seedMemberKeys(const std::string& db, int count) {
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    const std::string key = "atk_" + std::string(60, 'd') + std::string(4 - n.size(), '0') + n;
    test::ExecPostgres(
        db,
        "INSERT INTO users (id, email) VALUES ('u-" + n + "', 'm" + n +
            "@example.test');"
            "INSERT INTO organization_members (id, organization_id, user_id, role) VALUES ('m-u-" +
            n + "', 'o-1', 'u-" + n +
            "', 'member');"
            "INSERT INTO organization_access_keys (id, organization_id, name, token, created_by) "
            "VALUES ('k-u-" +
            n + "', 'o-1', 'k', encode(sha256(convert_to('" + key + "', 'UTF8')), 'hex'), 'u-" + n +
            "')");
    keys.push_back(key);
  }
  return keys;
}

std::string pushBody(const std::string& id) {
  return json{{"items",
               {{{"item_type", "collection"},
                 {"item_id", id},
                 {"operation", "create"},
                 {"payload", {{"name", "c " + id}, {"organization_id", "o-1"}}}}}}}
      .dump();
}

test::HttpResponse push(int port, const std::string& token, const std::string& id) {
  return test::Request(port, "POST", "/api/v1/sync/push",
                       {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                       pushBody(id));
}

bool stored(const std::string& db, const std::string& id) {
  return test::ExecPostgres(db, "SELECT COUNT(*) FROM collections WHERE id = '" + id + "'") == "1";
}

// A collection made through the server's own route, by the development user.
test::HttpResponse create(int port, const std::string& name) {
  return test::Request(
      port, "POST", "/api/v1/collections",
      {{"Authorization", std::string("Bearer ") + kDevToken}, {"Content-Type", "application/json"}},
      json{{"name", name}}.dump());
}

bool created(const std::string& db, const std::string& name) {
  return test::ExecPostgres(db, "SELECT COUNT(*) FROM collections WHERE name = '" + name + "'") ==
         "1";
}

// The test's own session on the server's database, holding the lock every
// insert into collections waits for while it is held (for as long as it is
// held: the server's own lock wait does not end it).
class Gate {
 public:
  explicit Gate(const std::string& db) : db_(db), c_(PQconnectdb(db.c_str())) {
    if (PQstatus(c_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c_));
    test::ExecPostgres(
        db,
        "CREATE FUNCTION gate() RETURNS trigger LANGUAGE plpgsql SET lock_timeout = 0 AS $$ "
        "BEGIN PERFORM pg_advisory_xact_lock_shared(" +
            std::to_string(kGateLock) +
            "); RETURN NEW; END $$;"
            "CREATE TRIGGER gate BEFORE INSERT ON collections FOR EACH ROW EXECUTE FUNCTION "
            "gate();");
    exec("SELECT pg_advisory_lock(" + std::to_string(kGateLock) + ")");
  }
  ~Gate() { PQfinish(c_); }
  void Open() { exec("SELECT pg_advisory_unlock(" + std::to_string(kGateLock) + ")"); }
  // Sessions of the server waiting at the gate.
  int Waiting() const {
    return std::stoi(test::ExecPostgres(
        db_,
        "SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND "
        "database = (SELECT oid FROM pg_database WHERE datname = current_database())"));
  }

 private:
  void exec(const std::string& sql) {
    PGresult* r = PQexec(c_, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
    if (!ok) throw std::runtime_error(PQerrorMessage(c_));
  }
  std::string db_;
  PGconn* c_;
};

// Requests running on threads of their own, joined (after the test opened
// whatever holds them) by Wait or at the end of scope.
class Background {
 public:
  ~Background() { Wait(); }
  void Run(std::function<test::HttpResponse()> call) {
    auto slot = std::make_shared<Slot>();
    slots_.push_back(slot);
    threads_.emplace_back([slot, call = std::move(call)] {
      test::HttpResponse r;
      try {
        r = call();
      } catch (const std::exception& e) {
        r.body = e.what();
      }
      std::lock_guard lock(slot->mu);
      slot->answer = std::move(r);
    });
  }
  // How many have been answered so far.
  size_t Answered() const {
    size_t n = 0;
    for (const auto& s : slots_) {
      std::lock_guard lock(s->mu);
      n += s->answer.has_value();
    }
    return n;
  }
  std::vector<test::HttpResponse> Wait() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    std::vector<test::HttpResponse> out;
    for (const auto& s : slots_) out.push_back(s->answer.value_or(test::HttpResponse{}));
    return out;
  }

 private:
  struct Slot {
    mutable std::mutex mu;
    std::optional<test::HttpResponse> answer;
  };
  std::vector<std::shared_ptr<Slot>> slots_;
  std::vector<std::thread> threads_;
};

// Every connection of the pool held at the gate, one after the other, so
// none of them ever waits for a connection itself: by as many pushes as may
// hold one at once (each member's key pushing its few), and the rest by
// collections made through the route.
void holdEveryConnection(Background& held, Gate& gate, int port,
                         const std::vector<std::string>& keys) {
  for (int i = 0; i < kPoolConnections; ++i) {
    const std::string id = "held-" + std::to_string(i);
    if (i < kPushConnections) {
      const std::string key = keys[static_cast<size_t>(i) % keys.size()];
      held.Run([port, key, id] { return push(port, key, id); });
    } else {
      held.Run([port, id] { return create(port, id); });
    }
    ASSERT_TRUE(test::WaitUntil([&] { return gate.Waiting() == i + 1; })) << i;
  }
}

// Sends a whole push and closes the connection without waiting for the answer,
// as a client that gave up does.
void pushAndLeave(int port, const std::string& key, const std::string& id) {
  const std::string body = pushBody(id);
  const std::string request =
      "POST /api/v1/sync/push HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: Bearer " +
      key + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  ::close(fd);
}

TEST(ServePool, TheFirstRequestAfterADatabaseRestartSucceeds) {
  // A cluster of the test's own: the run's is shared with tests running beside it.
  test::TempDir state;
  test::StartPostgresCluster(state.path());
  struct Stop {
    std::string dir;
    ~Stop() { test::StopPostgresCluster(dir); }
  } stop{state.path()};
  const std::string admin = test::ReadFile(state.path() + "/url");
  test::ExecPostgres(admin, "CREATE DATABASE restarted");
  const std::string db = databaseURL(admin, "restarted");
  Server server(db);
  const std::string key = seedAccessKey(db);

  struct Case {
    const char* name;
    std::function<test::HttpResponse()> call;
  } cases[] = {
      {"a key's status check",
       [&] {
         return test::Request(server.port(), "GET", "/api/v1/sync/status",
                              {{"Authorization", "Bearer " + key}});
       }},
      {"a push", [&] { return push(server.port(), key, "after-restart"); }},
      {"a list",
       [&] {
         return test::Request(server.port(), "GET", "/api/v1/collections",
                              {{"Authorization", std::string("Bearer ") + kDevToken}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pool keeps idle connections from the requests before...
    for (int i = 0; i < 3; ++i) ASSERT_EQ(c.call().status / 100, 2);
    // ...which the restart ends, with no request meanwhile.
    test::RestartPostgresCluster(state.path());
    auto first = c.call();
    EXPECT_EQ(first.status / 100, 2) << first.status << " " << first.body;
  }
  EXPECT_TRUE(stored(db, "after-restart"));
}

// With every connection taken, a request that needs one is answered 503
// "Database busy" once the pool's bound has passed, whichever step asked
// (the key's look-up, or the handler after a credential that needs none);
// one whose client left while it waited is never run.
TEST(ServePool, AFullPoolTurnsRequestsAwayAndRunsNoneWhoseClientLeft) {
  const std::string db = test::CreatePostgresDatabase("fullpool");
  Server server(db, {"DB_POOL_WAIT_SECONDS=1"});
  const std::string key = seedAccessKey(db);
  // Declared first, so that a test cut short opens the gate before joining.
  Background held;
  Gate gate(db);
  holdEveryConnection(held, gate, server.port(), seedMemberKeys(db, kPushConnections));

  pushAndLeave(server.port(), key, "left");
  // It saw its client gone and gave up: waiting for a connection, or
  // already when a worker took it.
  EXPECT_TRUE(test::WaitUntil([&] {
    return server.Logged("the client left while waiting for a database connection") ||
           server.Logged("a request was not run: its client left while it waited for a worker");
  })) << server.output();

  struct Case {
    const char* name;
    std::string method, target, token, body;
  } cases[] = {
      {"a push, at its key's look-up", "POST", "/api/v1/sync/push", key, pushBody("busy-1")},
      {"a push, in its handler", "POST", "/api/v1/sync/push", kDevToken, pushBody("busy-2")},
      {"a list", "GET", "/api/v1/collections", kDevToken, ""},
      {"a legacy list", "GET", "/api/collections", kDevToken, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HeaderList h = {{"Authorization", "Bearer " + c.token}};
    if (!c.body.empty()) h.emplace_back("Content-Type", "application/json");
    auto r = test::Request(server.port(), c.method, c.target, h, c.body);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"error":"Database busy"})");
    EXPECT_EQ(r.Header("Retry-After"), "5");
    // The answer keeps what the steps before the handler gave it.
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.HasHeader("X-API-Deprecated"), c.target.starts_with("/api/collections"));
  }
  EXPECT_EQ(held.Answered(), 0u);

  gate.Open();
  for (const auto& r : held.Wait()) EXPECT_EQ(r.status / 100, 2) << r.body;
  EXPECT_EQ(push(server.port(), key, "after").status, 200);
  EXPECT_TRUE(stored(db, "held-0"));
  EXPECT_TRUE(created(db, "held-" + std::to_string(kPoolConnections - 1)));
  EXPECT_TRUE(stored(db, "after"));
  for (const char* id : {"left", "busy-1", "busy-2"}) EXPECT_FALSE(stored(db, id)) << id;
}

// Every connection and more requests than the web layer has workers are held
// (each waits for the pool, which here waits an hour): the sync status and
// the health check still answer, before any held request has.
TEST(ServePool, TheSyncStatusAnswersWhateverThePoolAndWorkersAreDoing) {
  const std::string db = test::CreatePostgresDatabase("statuspool");
  Server server(db, {"DB_POOL_WAIT_SECONDS=3600"});
  const std::string key = seedAccessKey(db);
  // Declared first, so that a test cut short opens the gate before joining.
  Background held;
  Gate gate(db);
  holdEveryConnection(held, gate, server.port(), seedMemberKeys(db, kPushConnections));
  constexpr int kWaiting = 60;  // beyond the workers there are
  for (int i = 0; i < kWaiting; ++i) {
    held.Run([&, i] { return create(server.port(), "waiting-" + std::to_string(i)); });
  }

  for (const char* target : {"/api/v1/sync/status", "/api/sync/status", "/health"}) {
    SCOPED_TRACE(target);
    test::HttpResponse r;
    EXPECT_NO_THROW(r = test::Request(server.port(), "GET", target));
    EXPECT_EQ(r.status, 200) << r.body;
    if (std::string_view(target).ends_with("sync/status")) {
      EXPECT_EQ(json::parse(r.body.empty() ? "{}" : r.body).value("status", ""), "online");
    }
  }
  EXPECT_EQ(held.Answered(), 0u);

  gate.Open();
  for (const auto& r : held.Wait()) EXPECT_EQ(r.status / 100, 2) << r.body;
}

// Twenty posts of 10 MB to the public hand-off are refused, and the server
// keeps none of them: its memory rises by less than three posts' worth (the
// web layer reads each body before the route sees it), where keeping them
// would take twenty.
TEST(ServePool, LargeHandOffsAreRefusedAndKeepNothing) {
  const std::string db = test::CreatePostgresDatabase("handoff");
  Server server(db);
  const std::string token(10 << 20, 't');
  test::PeakGrowth growth(server.pid());
  for (int i = 0; i < 20; ++i) {
    const std::string body =
        json{{"session_id", "s-" + std::to_string(i)}, {"token", token}}.dump();
    auto r = test::Request(server.port(), "POST", "/api/v1/auth/exchange",
                           {{"Content-Type", "application/json"}}, body);
    EXPECT_EQ(r.status, 413) << i;
    EXPECT_EQ(
        r.body,
        R"({"error":"Request body too large: a sign-in hand-off takes at most 65536 bytes"})");
  }
  EXPECT_EQ(test::Request(server.port(), "GET", "/api/v1/auth/exchange/s-0").status, 404);
  if (test::kPeakMemoryMeasured) {
    EXPECT_LT(growth.MiB(), 32.0);
  }
}

}  // namespace
}  // namespace velquin::sidecar
