// The team server, started as its users start it, when its surroundings fail
// under it: its database made unreachable and brought back (a database of its
// own on the run's cluster, closed to connections, so no other test notices),
// and its open-file limit low (a thousand websockets held open) or so small
// that accepting fails. Also the open-file limit both starts raise.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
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
using OpenFiles = std::pair<unsigned long, unsigned long>;

constexpr const char* kOutOfDescriptors = "accept: out of file descriptors";
constexpr const char* kUnavailableLine = "Database unavailable while checking a credential: ";

// Runs SQL on the database of `url`; throws when it fails.
std::string sql(const std::string& url, const std::string& statement) {
  return test::ExecPostgres(url, statement);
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

// The real program started as its users start it, in a home of its own,
// with a log folder there for the team server. Its standard output is read
// all along: a thousand websockets log a line each, more than a pipe holds,
// and a line the program never writes fails the wait instead of hanging it.
class Program {
 public:
  Program(std::vector<std::string> env, const VelquinProcess::Start& start)
      : process_(home_.path(), withLogDir(std::move(env)), start), reader_([this] {
          while (auto line = process_.next_line()) {
            std::lock_guard lock(mu_);
            output_ += *line;
          }
          std::lock_guard lock(mu_);
          ended_ = true;
        }) {}
  ~Program() {
    process_.stop();
    reader_.join();
  }

  // The rest of the first line holding `text`; none when the output ended
  // (or the safety net passed) without one.
  std::optional<std::string> WaitForText(const std::string& text) {
    std::optional<std::string> rest;
    (void)test::WaitUntil([&] {
      std::lock_guard lock(mu_);
      if (auto at = output_.find(text); at != std::string::npos) {
        const size_t from = at + text.size();
        rest = output_.substr(from, output_.find('\n', from) - from);
        return true;
      }
      return ended_;
    });
    return rest;
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return output_;
  }
  // Lines of the team server's log holding `text`: the standard logger and
  // the request log both write there, each line before its request is
  // answered.
  size_t LogLines(const std::string& text) {
    const std::string log = test::ReadFile(home_.file("log/server.log"));
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  int Stop() { return process_.stop(); }

 private:
  std::vector<std::string> withLogDir(std::vector<std::string> env) {
    env.push_back("SERVER_LOG_DIR=" + home_.file("log"));
    return env;
  }

  test::TempDir home_;
  VelquinProcess process_;
  std::mutex mu_;
  std::string output_;
  bool ended_ = false;
  std::thread reader_;
};

// `velquin serve` on a loopback port over `db`, under the given open-file
// limit.
class TeamServer : public Program {
 public:
  explicit TeamServer(const std::string& db, std::optional<OpenFiles> openFiles = std::nullopt)
      : Program({"DATABASE_URL=" + db, "APP_HOST=127.0.0.1", "APP_PORT=0",
                 "RATE_LIMIT_REQUESTS=1000000"},
                {.args = {"serve"}, .with_stderr = true, .open_files = openFiles}) {
    auto port = WaitForText("Team server listening on http://127.0.0.1:");
    if (!port) throw std::runtime_error("the team server did not start:\n" + Output());
    port_ = std::atoi(port->c_str());
  }
  int port() const { return port_; }

 private:
  int port_ = 0;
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

// Raises this process's own soft limit to at least `n`; false when its hard
// limit is lower.
bool AllowOpenFiles(rlim_t n) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max < n) return false;
  if (lim.rlim_cur >= n) return true;
  lim.rlim_cur = n;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

TEST(ServeFaults, BothStartsRaiseTheSoftLimitToTheHardOne) {
  const std::string db = test::CreatePostgresDatabase("limit");
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> args;
  } cases[] = {
      {"desktop", {}, {}},
      {"team server", {"DATABASE_URL=" + db, "APP_HOST=127.0.0.1", "APP_PORT=0"}, {"serve"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p(c.env, {.args = c.args, .with_stderr = true, .open_files = OpenFiles{1024, 4096}});
    EXPECT_EQ(p.WaitForText("Open-file limit: "), "4096") << p.Output();
    EXPECT_EQ(p.Stop(), 0);
  }
}

TEST(ServeFaults, AThousandWebsocketsUnderTheUsualSoftLimit) {
  constexpr int kSockets = 1100;
  // Each client holds its socket and its own I/O loop's descriptors.
  if (!AllowOpenFiles(kSockets * 4 + 256)) GTEST_SKIP() << "this process may not open enough files";
  const std::string db = test::CreatePostgresDatabase("sockets");
  TeamServer server(db, OpenFiles{1024, 4096});
  const int port = server.port();
  EXPECT_EQ(server.WaitForText("Open-file limit: "), "4096");
  const std::string key = seedAccessKey(db);

  std::vector<std::unique_ptr<test::WebSocketClient>> held;
  for (int i = 0; i < kSockets; ++i) {
    held.push_back(std::make_unique<test::WebSocketClient>(port, "/api/v1/sync/ws?token=" + key));
  }
  EXPECT_EQ(get(port, "/health").status, 200);
  auto status = get(port, "/api/v1/sync/status", key);
  EXPECT_EQ(status.status, 200) << status.body;
  // All of them registered and still open: none waited for others to be
  // dropped (the hub drops a client silent for a minute) to be taken.
  EXPECT_TRUE(test::WaitUntil([&] {
    return server.LogLines("[ws] Client registered: ") == static_cast<size_t>(kSockets);
  }));
  EXPECT_EQ(server.LogLines("[ws] Client unregistered: "), 0u);
  EXPECT_EQ(server.LogLines(kOutOfDescriptors), 0u);
}

// A plain client connection that can tell whether an answer has come.
class Conn {
 public:
  explicit Conn(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void AskHealth() {
    const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      throw std::runtime_error("send failed");
    }
  }
  bool AnswerWaiting() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // The status of the answer to AskHealth; 0 when none came.
  int ReadAnswer() {
    const std::string body = R"({"service":"velquin-core","status":"ok"})";
    std::string got;
    const auto end = std::chrono::steady_clock::now() + test::kSafetyNet;
    while (got.find("\r\n\r\n") == std::string::npos || !got.ends_with(body)) {
      if (std::chrono::steady_clock::now() > end) return 0;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      got.append(buf, static_cast<size_t>(n));
    }
    return got.starts_with("HTTP/1.1 ") ? std::atoi(got.c_str() + 9) : 0;
  }

 private:
  int fd_;
};

TEST(ServeFaults, OutOfDescriptorsKeepsServingAndAcceptsAgain) {
#ifdef __SANITIZE_ADDRESS__
  // The undefined-behaviour checker probes an object's memory through a pipe
  // before it tells its type, so in a process out of descriptors every
  // virtual call reads as a fault and stops the program.
  GTEST_SKIP() << "the sanitizers need free descriptors of their own";
#endif
  const std::string db = test::CreatePostgresDatabase("fds");
  TeamServer server(db, OpenFiles{64, 64});
  const int port = server.port();
  EXPECT_EQ(server.WaitForText("Open-file limit: "), "64");

  // Connections until the server cannot take one more: each is answered, or
  // the server tells that it is out of descriptors.
  std::vector<std::unique_ptr<Conn>> open;
  std::unique_ptr<Conn> waiting;
  while (!waiting) {
    ASSERT_LT(open.size(), 64u) << "every connection was taken";
    auto c = std::make_unique<Conn>(port);
    c->AskHealth();
    ASSERT_TRUE(test::WaitUntil(
        [&] { return c->AnswerWaiting() || server.LogLines(kOutOfDescriptors) > 0; }));
    if (c->AnswerWaiting()) {
      ASSERT_EQ(c->ReadAnswer(), 200);
      open.push_back(std::move(c));
    } else {
      waiting = std::move(c);
    }
  }
  ASSERT_GE(open.size(), 10u);

  // The connections it holds are still answered.
  for (auto& c : open) {
    c->AskHealth();
    EXPECT_EQ(c->ReadAnswer(), 200);
  }
  // Some close: the waiting connection is taken, and new ones are too.
  open.resize(open.size() - 10);
  EXPECT_EQ(waiting->ReadAnswer(), 200);
  Conn fresh(port);
  fresh.AskHealth();
  EXPECT_EQ(fresh.ReadAnswer(), 200);
  // One line for the whole burst, however often accepting was tried.
  EXPECT_EQ(server.LogLines(kOutOfDescriptors), 1u);
}

}  // namespace
}  // namespace velquin::sidecar
