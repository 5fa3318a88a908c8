#include "tests/harness/postgres.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/uuid.hpp"
#include "tests/harness/temp_dir.hpp"

extern char** environ;

namespace velquin::test {

namespace fs = std::filesystem;

namespace {

std::string bin_dir() {
  std::string best;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    auto initdb = e.path() / "bin" / "initdb";
    if (fs::exists(initdb) &&
        (best.empty() ||
         e.path().filename().string() > fs::path(best).parent_path().filename().string())) {
      best = (e.path() / "bin").string();
    }
  }
  if (best.empty())
    throw std::runtime_error("no PostgreSQL server installed under /usr/lib/postgresql");
  return best;
}

// Runs argv (as the postgres user when we are root, since the server refuses
// root); throws when it exits non-zero.
void run(std::vector<std::string> argv) {
  if (::geteuid() == 0) {
    argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd;
    for (auto& a : argv) cmd += a + " ";
    throw std::runtime_error("command failed: " + cmd);
  }
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// A run leaves a cluster of a couple of gigabytes in tens of thousands of files, which a loaded
// disk takes minutes to delete; the folder is renamed out of the way at once and deleted by a
// detached `rm`, with its output away from the test runner's pipes so nothing waits for it.
void remove_in_background(const fs::path& dir) {
  std::error_code ec;
  fs::path doomed = dir;
  doomed += ".deleted";
  fs::rename(dir, doomed, ec);
  if (ec) doomed = dir;
  posix_spawn_file_actions_t io;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&io);
  posix_spawnattr_init(&attr);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&io, fd, "/dev/null", O_RDWR, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string target = doomed.string();
  char rm[] = "rm";
  char rf[] = "-rf";
  char* argv[] = {rm, rf, target.data(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "rm", &io, &attr, argv, environ) != 0) fs::remove_all(doomed, ec);
  posix_spawn_file_actions_destroy(&io);
  posix_spawnattr_destroy(&attr);
}

struct Private {
  TempDir state;
  Private() { StartPostgresCluster(state.path()); }
  ~Private() {
    try {
      StopPostgresCluster(state.path());
    } catch (...) {
    }
  }
};

}  // namespace

void StartPostgresCluster(const std::string& state_dir) {
  const std::string bin = bin_dir();
  std::string tmpl = (fs::temp_directory_path() / "velquin-pg-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::string root = tmpl;
  if (::geteuid() == 0) {
    passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) throw std::runtime_error("no postgres user; install the postgresql package");
    if (::chown(root.c_str(), pw->pw_uid, pw->pw_gid) != 0)
      throw std::runtime_error("chown failed");
  }
  const std::string data = root + "/data";
  run({bin + "/initdb", "-D", data, "-U", "postgres", "--auth=trust", "-E", "UTF8", "--no-sync",
       "--locale=C.UTF-8"});
  // The port is free when chosen but may be taken before the server binds it (tests run side by
  // side), so a start that fails is tried again on another port.
  int port = 0;
  for (int attempt = 1;; ++attempt) {
    port = free_port();
    const std::string opts = "-p " + std::to_string(port) + " -k " + root +
                             " -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off"
                             " -c full_page_writes=off -c max_connections=200";
    try {
      run({bin + "/pg_ctl", "-D", data, "-o", opts, "-l", root + "/server.log", "-w", "-t", "60",
           "start"});
      break;
    } catch (const std::runtime_error&) {
      if (attempt == 5) throw;
    }
  }
  fs::create_directories(state_dir);
  const std::string url =
      "postgres://postgres@127.0.0.1:" + std::to_string(port) + "/postgres?sslmode=disable";
  WriteFile(state_dir + "/url", url);
  WriteFile(state_dir + "/datadir", data);
}

void StopPostgresCluster(const std::string& state_dir) {
  std::string data = ReadFile(state_dir + "/datadir");
  if (data.empty()) return;
  // The state goes first: a stop cut short (a slow disk deleting a large cluster) must not leave
  // the next run's start pointing at a half-deleted folder.
  std::error_code ec;
  fs::remove(state_dir + "/url", ec);
  fs::remove(state_dir + "/datadir", ec);
  if (fs::exists(fs::path(data) / "postmaster.pid", ec)) {
    run({bin_dir() + "/pg_ctl", "-D", data, "-m", "immediate", "-w", "stop"});
  }
  remove_in_background(fs::path(data).parent_path());
}

void RestartPostgresCluster(const std::string& state_dir) {
  const std::string data = ReadFile(state_dir + "/datadir");
  if (data.empty()) throw std::runtime_error("no cluster recorded in " + state_dir);
  // The options of the start (port, socket folder) are kept in postmaster.opts.
  const std::string log = (fs::path(data).parent_path() / "server.log").string();
  run({bin_dir() + "/pg_ctl", "-D", data, "-l", log, "-m", "fast", "-w", "-t", "60", "restart"});
}

std::string PostgresAdminURL() {
  static std::once_flag once;
  static std::string url;
  static Private* priv = nullptr;
  std::call_once(once, [] {
    if (const char* state = std::getenv("VELQUIN_TEST_PG_STATE")) {
      url = ReadFile(std::string(state) + "/url");
    }
    if (url.empty()) {
      static Private p;  // stopped by its destructor at exit
      priv = &p;
      url = ReadFile(p.state.path() + "/url");
    }
  });
  (void)priv;
  return url;
}

std::string CreatePostgresDatabase(std::string_view prefix) {
  std::string admin = PostgresAdminURL();
  std::string id = base::NewUUID().substr(0, 8);
  std::string name = std::string(prefix) + "_" + std::to_string(::getpid()) + "_" + id;
  for (auto& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  ExecPostgres(admin, "CREATE DATABASE " + name);
  auto pos = admin.find("/postgres?");
  return admin.substr(0, pos) + "/" + name + admin.substr(pos + 9);
}

namespace {

// The statements' first column of the first row; throws with `what` and the
// server's message when one fails.
std::string execOn(PGconn* c, const std::string& sql, const char* what) {
  PGresult* r = PQexec(c, sql.c_str());
  const auto status = PQresultStatus(r);
  std::string out;
  if (status == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
  std::string msg = PQerrorMessage(c);
  PQclear(r);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(std::string(what) + msg);
  }
  return out;
}

PGconn* connectTo(const std::string& url) {
  PGconn* c = PQconnectdb(url.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("cannot reach test PostgreSQL: " + msg);
  }
  return c;
}

}  // namespace

std::string ExecPostgres(const std::string& url, const std::string& sql) {
  PGconn* c = connectTo(url);
  struct Finish {
    PGconn* c;
    ~Finish() { PQfinish(c); }
  } finish{c};
  return execOn(c, sql, "test PostgreSQL: ");
}

PostgresSession::PostgresSession(const std::string& url) : c_(connectTo(url)) {}
PostgresSession::~PostgresSession() { PQfinish(c_); }
std::string PostgresSession::Exec(const std::string& sql) {
  return execOn(c_, sql, "test PostgreSQL session: ");
}

}  // namespace velquin::test
