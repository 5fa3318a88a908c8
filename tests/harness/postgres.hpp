// The PostgreSQL server of a test run.
//
// Under ctest the cluster is started once for the whole run by the
// `postgres_start` fixture (see tests/CMakeLists.txt) and its address is read
// from the state folder in $VELQUIN_TEST_PG_STATE. A test binary run on its own
// starts a private cluster on first use and stops it at exit. Each test takes
// a fresh database so binaries running in parallel never share tables.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

struct pg_conn;  // libpq's connection

namespace velquin::test {

// Starts a cluster in a new temporary folder on 127.0.0.1 at a free port and
// records it in state_dir ("url" and "datadir" files). Throws on failure.
void StartPostgresCluster(const std::string& state_dir);
void StopPostgresCluster(const std::string& state_dir);
// Restarts that cluster as an operator would (a fast shutdown: every session
// is ended) and returns once it accepts connections again, on the same port.
// Only for a cluster the test started itself: the run's is shared.
void RestartPostgresCluster(const std::string& state_dir);

// postgres://... URL of the maintenance database of the run's cluster.
std::string PostgresAdminURL();

// Creates an empty database with a unique name and returns its URL.
std::string CreatePostgresDatabase(std::string_view prefix = "t");

// Runs the statements on the database of `url` over a connection of its own:
// the first column of the first row, or "" without one. Throws when the
// database cannot be reached or a statement fails.
std::string ExecPostgres(const std::string& url, const std::string& sql);

// A test's own session on a database, kept open for what it holds (a row
// lock inside a transaction it began, an advisory lock). Used by one thread
// at a time.
class PostgresSession {
 public:
  explicit PostgresSession(const std::string& url);  // throws when it cannot connect
  ~PostgresSession();
  PostgresSession(const PostgresSession&) = delete;
  PostgresSession& operator=(const PostgresSession&) = delete;
  // As ExecPostgres, on this session.
  std::string Exec(const std::string& sql);

 private:
  ::pg_conn* c_;
};

}  // namespace velquin::test
