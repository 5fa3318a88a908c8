// The sidecar's database layer: opening SQLite or PostgreSQL, the schema and
// migrations, and the handle abstraction the `Manager` hands to the stores.
//
// A `DB` handle is safe to use from many threads. SQLite handles hold one
// connection behind a mutex, so statements run one at a time; PostgreSQL
// handles hold a pool of up to 25 connections; a caller waits for one at most
// the pool's bound (Config::PoolWait), then fails with kBusy, and a request
// whose client leaves while it waits fails with kClientGone
// (request_scope.hpp); an idle connection the server has closed (a restart)
// is dropped, not handed out. Every call reads its result
// fully before returning, so no open cursor ever holds a connection past the
// call; QueryEach hands the rows over one at a time inside the call, and its
// callback must neither block nor use the database (on SQLite it runs while
// the one connection is held). A `Tx`
// holds its connection until it commits or rolls back; it is used by one
// thread at a time.
//
// SQLite connections know one function of ours, storage_classes(v1, ...,
// vn) with n at most kMaxStorageClassArgs: the storage class of each
// argument (1 integer, 2 real, 3 text, 4 blob, 5 NULL) in three bits, the
// first argument in the lowest.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sql.hpp"
#include "base/utf8.hpp"

namespace velquin::database {

using base::Result;
using base::Status;

using DatabaseType = std::string;
inline constexpr std::string_view kSQLite = "sqlite";
inline constexpr std::string_view kPostgres = "postgres";
inline constexpr int kMaxStorageClassArgs = 21;
// The classes storage_classes gives, SQLite's own numbers.
enum class StorageClass : int { kInteger = 1, kReal = 2, kText = 3, kBlob = 4, kNull = 5 };

// PostgreSQL takes no NUL character in a text: a statement whose text
// argument holds one is refused with this error (kind kInvalidInput, code
// kNulTextCode, PostgreSQL's own for a character its encoding cannot hold)
// and never sent cut short. SQLite stores such a text whole.
inline constexpr std::string_view kNulTextRefused =
    "a text value holds a NUL character (\\u0000), which PostgreSQL cannot store";
inline constexpr std::string_view kNulTextCode = "22021";
// Nor a text that is not UTF-8, the encoding of its databases: refused the
// same way, with this error and the same code.
inline constexpr std::string_view kInvalidUTF8Refused =
    "a text value is not valid UTF-8, which PostgreSQL cannot store";

// Whether a PostgreSQL text can hold `s` (UTF-8, no NUL): an id that it
// cannot hold names no record there.
inline bool PostgresCanHold(std::string_view s) {
  return s.find('\0') == std::string_view::npos && base::IsValidUTF8(s);
}

// A failure that says nothing of the statement, only that another session
// was in the way: a deadlock broken by failing this one (40P01), a
// serialization failure (40001), a lock not granted within the lock wait
// (55P03). The same work tried again once the other has moved on gets
// through.
bool IsPassingConflict(const base::Error& err);

// How long a team server's statement waits for a lock another session holds
// before it fails as a passing conflict (Config::LockWait), so that one held
// row never holds the requests that need it, nor their connections, for
// longer.
inline constexpr std::chrono::milliseconds kServerLockWait{3000};

// How long a PostgreSQL caller waits for a pooled connection by default.
inline constexpr std::chrono::milliseconds kDefaultPoolWait{10000};

struct Config {
  DatabaseType Type;
  std::string SQLitePath;
  std::string PostgresURL;
  bool AutoMigrate = false;
  // PostgreSQL: the longest wait for a free connection of the pool.
  std::chrono::milliseconds PoolWait = kDefaultPoolWait;
  // PostgreSQL: the longest a statement waits for a lock (lock_timeout of
  // every pooled session); zero waits as long as the lock is held.
  std::chrono::milliseconds LockWait{0};
};

class Tx {
 public:
  virtual ~Tx() = default;  // rolls back when neither Commit nor Rollback ran
  virtual Result<base::sql::Rows> Query(std::string_view query,
                                        const base::sql::Args& args = {}) = 0;
  virtual Result<base::sql::ExecResult> Exec(std::string_view query,
                                             const base::sql::Args& args = {}) = 0;
  virtual Status Commit() = 0;
  virtual Status Rollback() = 0;
};

class DB {
 public:
  virtual ~DB() = default;
  virtual DatabaseType Type() const = 0;
  // Query returns the rows of the (last row-returning) statement.
  virtual Result<base::sql::Rows> Query(std::string_view query,
                                        const base::sql::Args& args = {}) = 0;
  // Exec without arguments runs every statement of the text.
  virtual Result<base::sql::ExecResult> Exec(std::string_view query,
                                             const base::sql::Args& args = {}) = 0;
  // The rows of Query, one at a time, for results too large to hold twice
  // (a list written straight into an answer). Stops early when `each` says
  // so; a failure may come after some rows were given. The default reads the
  // whole result first.
  virtual Status QueryEach(std::string_view query, const base::sql::Args& args,
                           const base::sql::RowFunc& each);
  // Single-row read: the first row, or the no-rows error.
  Result<base::sql::Row> QueryRow(std::string_view query, const base::sql::Args& args = {});
  virtual Result<std::unique_ptr<Tx>> Begin() = 0;
  virtual Status Ping() = 0;
  // A number that changes whenever committed data may have changed, by this
  // process or another one sharing the file, and differs between handles; none
  // when the engine cannot tell cheaply (PostgreSQL, a write-ahead-log file).
  // Taking it costs no statement, so readers may use it to reuse answers.
  virtual std::optional<uint64_t> DataVersion() { return std::nullopt; }
  // For a long write between its transactions, holding nothing: returns once
  // the callers that were waiting for the connection have had it, or after
  // `bound`. Without it the writer would take the connection straight back
  // and a waiter could sit through its next transaction too. Engines whose
  // callers do not share one connection return at once.
  virtual void LetWaitersIn(std::chrono::milliseconds bound) { (void)bound; }
  // Stops new statements; statements and transactions in progress finish and
  // their connections are closed when released.
  virtual void Close() = 0;
};

using Handle = std::shared_ptr<DB>;

// Opens the database of the configuration, migrates it when asked and pings it.
Result<Handle> InitDatabase(const Config& cfg);
// Opens only a regular file that holds a database (an empty one counts) or
// one it creates, and tightens only such a file to 0600; any other path (a
// device, FIFO, folder, symbolic link, other content) fails with kInvalidInput
// and is left as it was.
Result<Handle> initSQLite(const std::string& path);
Result<Handle> initPostgres(const std::string& url,
                            std::chrono::milliseconds pool_wait = kDefaultPoolWait,
                            std::chrono::milliseconds lock_wait = std::chrono::milliseconds(0));
Status migrateSQLite(DB& db);

// Creates a PostgreSQL database over an administrative connection. The name
// is quoted, not escaped: callers pass only names of letters, digits and
// underscores.
Status CreateDatabase(DB& admin, const std::string& name);

// Applies the *.up.sql files of the folder not yet recorded in schema_migrations.
Status RunMigrations(DB& db, const std::string& dir, const DatabaseType& type);

// The migration files compiled into the program, used for PostgreSQL when no
// folder is found on disk.
struct EmbeddedMigration {
  std::string_view name;
  std::string_view content;
};
std::span<const EmbeddedMigration> EmbeddedMigrations();
Status RunEmbeddedMigrations(DB& db, const DatabaseType& type);

Result<std::string> FindMigrationsDir();

// Every "?" becomes "$1", "$2", ... in order; nothing else changes except that
// ill-formed UTF-8 comes out as U+FFFD.
std::string TranslatePlaceholders(std::string_view query);

}  // namespace velquin::database
