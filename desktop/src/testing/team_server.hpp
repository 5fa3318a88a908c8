// Test aid: a real team server for the shell's sync tests, started as its
// users start one: `velquin serve` on a loopback address and a port the
// system picks, over a fresh database of the run's PostgreSQL cluster, with
// its log in a folder of its own. It accepts the development token `token()`
// (a development setting of the server, active while APP_ENV is
// "development" and no Firebase credentials are configured) as its
// development user. That user is an active member of the organization
// `kTeamOrg`, so the organization's records travel; `add_member` adds members
// who sign in with access keys of that organization, or of another one that
// `add_organization` made. Its output, from the
// first line, is drained on a thread of its own and kept for `output()`;
// after `stop()` it is all there. `kill()` ends it at once (SIGKILL), as a
// crash would.
// Used by one test thread; `output()` and `kill()` may be called from others.
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/harness/postgres.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/velquin_process.hpp"

namespace velquin::testing {

inline constexpr const char* kTeamUser = "00000000-0000-0000-0000-000000000001";
inline constexpr const char* kTeamOrg = "org-team";

// The start-up line that names the address; the port follows it.
inline constexpr const char* kListening = "Team server listening on http://127.0.0.1:";

class TeamServer {
 public:
  // `prepare` runs on the fresh database as the cluster's superuser before
  // the server opens it (a setting its sessions start with, say).
  explicit TeamServer(const std::string& prepare = "")
      : TeamServer(prepared(test::CreatePostgresDatabase("team"), prepare), true) {}
  // A second server over the database of `first`, as a team runs several
  // behind one proxy; it shares the first's members and keys.
  struct SameDatabaseAs {
    const TeamServer& first;
  };
  explicit TeamServer(SameDatabaseAs other) : TeamServer(other.first.db_url_, false) {}
  ~TeamServer() { stop(); }
  TeamServer(const TeamServer&) = delete;
  TeamServer& operator=(const TeamServer&) = delete;

 private:
  TeamServer(std::string db_url, bool seed)
      : db_url_(std::move(db_url)),
        proc_(home_.path(),
              {"DATABASE_URL=" + db_url_, "APP_HOST=127.0.0.1", "APP_PORT=0",
               "SERVER_LOG_DIR=" + home_.file("server-log"), "DEV_AUTH_TOKEN=" + token(),
               "APP_ENV=development", "ENABLE_MDNS=false", "RATE_LIMIT_REQUESTS=1000000"},
              {.args = {"serve"}, .with_stderr = true}) {
    while (auto line = proc_.next_line()) {
      out_ += *line;
      if (auto at = line->find(kListening); at != std::string::npos) {
        port_ = std::atoi(line->c_str() + at + std::strlen(kListening));
        break;
      }
    }
    if (port_ <= 0) throw std::runtime_error("the team server did not start");
    drain_ = std::thread([this] {
      while (auto line = proc_.next_line()) {
        std::lock_guard lock(mu_);
        out_ += *line;
      }
    });
    if (!seed) return;
    exec(std::string("INSERT INTO users (id, email, name) VALUES ('") + kTeamUser +
         "', 'dev@example.com', 'Dev') ON CONFLICT DO NOTHING;"
         "INSERT INTO organizations (id, name, slug, owner_id) VALUES ('" +
         kTeamOrg + "', 'Team', 'team', '" + kTeamUser +
         "');"
         "INSERT INTO organization_members (id, organization_id, user_id, role, status) VALUES "
         "('m-team', '" +
         kTeamOrg + "', '" + kTeamUser + "', 'owner', 'active');");
  }

 public:
  // Built at run time: no secret is fixed in the sources.
  static std::string token() {
    static const std::string t =
        "dev-" + std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));
    return t;
  }
  int port() const { return port_; }
  const std::string& database_url() const { return db_url_; }
  pid_t pid() const { return proc_.pid(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  void kill() {
    if (const pid_t pid = proc_.pid(); pid > 0) ::kill(pid, SIGKILL);
  }
  // Stops it as its users do and reads the rest of its output.
  void stop() {
    proc_.stop();
    if (drain_.joinable()) drain_.join();
  }

  // Another organization, `id`, owned by the development user, who is not
  // a member of it: its members are those add_member gives it.
  void add_organization(const std::string& id) {
    exec("INSERT INTO organizations (id, name, slug, owner_id) VALUES ('" + id + "', '" + id +
         "', '" + id + "', '" + kTeamUser + "')");
  }

  // Another active member of the team's organization (or of `org`), the
  // user "u-" + `name`, with an access key of theirs for it, made as the
  // organization's owner would make one; the key (the server keeps only its
  // digest).
  std::string add_member(const std::string& name, const std::string& org = kTeamOrg) {
    const std::string user = "u-" + name;
    const std::string key = "atk_" + exec("SELECT encode(sha256(convert_to('" + name + "-" +
                                          token() + "', 'UTF8')), 'hex')");
    exec("INSERT INTO users (id, email, name) VALUES ('" + user + "', '" + name +
         "@example.com', '" + name +
         "');"
         "INSERT INTO organization_members (id, organization_id, user_id, role, status) VALUES "
         "('m-" +
         name + "', '" + org + "', '" + user +
         "', 'member', 'active');"
         "INSERT INTO organization_access_keys (id, organization_id, name, token, token_prefix, "
         "created_by) VALUES ('k-" +
         name + "', '" + org + "', '" + name + "', encode(sha256('" + key + "'::bytea), 'hex'), '" +
         key.substr(0, 12) + "', '" + user + "');");
    return key;
  }

  // How often its output so far says `text`.
  size_t count_in_output(const std::string& text) {
    const std::string out = output();
    size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }

  // Sessions of the server's database waiting for the advisory lock `key`.
  int advisory_waiters(int key) {
    return std::stoi(
        exec("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND "
             "objid = " +
             std::to_string(key) +
             " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"));
  }

  // Sessions of the server's database waiting for a row's lock.
  int row_lock_waiters() {
    return std::stoi(exec(
        "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND wait_event IN "
        "('transactionid', 'tuple') AND datname = current_database()"));
  }

  // Runs SQL on the server's database; the first column of the first row, or "".
  std::string exec(const std::string& sql) { return test::ExecPostgres(db_url_, sql); }

 private:
  static std::string prepared(std::string url, const std::string& sql) {
    if (!sql.empty()) test::ExecPostgres(url, sql);
    return url;
  }

  test::TempDir home_;
  std::string db_url_;
  VelquinProcess proc_;
  int port_ = -1;
  std::mutex mu_;
  std::string out_;
  std::thread drain_;
};

}  // namespace velquin::testing
