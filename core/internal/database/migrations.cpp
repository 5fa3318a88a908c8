// Schema and migrations: the SQLite schema with its named steps, and the
// migration files (on disk or compiled in) with their bookkeeping table.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <vector>

#include "base/log.hpp"
#include "internal/database/database.hpp"
#include "internal/database/sqlite_schema.hpp"

namespace velquin::database {

namespace fs = std::filesystem;
using base::log::Printf;

// Works in two stages: the schema must succeed, while the named steps after it may fail one by one
// without failing the start. The caller still owns the handle and closes it on error.
Status migrateSQLite(DB& db) {
  // One transaction: a new file is written with one sync instead of one per
  // table, and a schema that fails half-way leaves the file as it was.
  auto tx = db.Begin();
  if (!tx) return base::fail_wrap("failed to execute schema", tx.error());
  if (auto r = (*tx)->Exec(SQLiteSchema()); !r) {
    (void)(*tx)->Rollback();
    return base::fail_wrap("failed to execute schema", r.error());
  }
  if (auto st = (*tx)->Commit(); !st) return base::fail_wrap("failed to execute schema", st.error());
  // No record is kept of finished steps, so they all run at each migration, in list order and
  // outside the schema's transaction. On a file that already has the change, the error is the
  // expected outcome.
  for (const auto& step : SQLiteMigrationSteps()) {
    auto r = db.Exec(step.sql);
    if (r) continue;
    Printf("SQLite migration ({}): already exists, skipping", step.name);
    // The line above reads the same for every cause; a locked or read-only
    // file deserves its own word.
    const std::string& cause = r.error().text();
    // "duplicate column name: x" ends with the skip line alone; "database is locked" matches
    // neither text and is logged again with its cause.
    if (cause.find("already exists") == std::string::npos &&
        cause.find("duplicate column") == std::string::npos) {
      Printf("⚠️  SQLite migration ({}) failed: {}", step.name, cause);
    }
  }
  return {};
}

// The candidates are relative to the working directory, not to the program, and the first that
// exists wins. The error_code overload makes an unreadable candidate count as absent instead of
// throwing.
Result<std::string> FindMigrationsDir() {
  for (const char* candidate : {"../migrations", "./migrations", "../../migrations"}) {
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) {
      // From /srv/app/bin, "../migrations" becomes /srv/app/migrations, so logs and later opens
      // show the real place.
      return fs::absolute(candidate, ec).lexically_normal().string();
    }
  }
  return base::fail("migrations directory not found in common locations", base::ErrorKind::kNotFound);
}

namespace {

// The name serves as sort key and as the version stored in schema_migrations. Reading is deferred,
// so files already applied are never opened.
struct MigrationFile {
  std::string name;
  std::function<Result<std::string>()> read;
};

// Keeps "001_a.up.sql" for both databases, "001_a_sqlite.up.sql" for SQLite only, and
// "001_a.down.sql" for neither. The length test comes first because size() - 7 would wrap around
// on a shorter name.
bool keep_name(const std::string& name, const DatabaseType& type) {
  if (name.size() < 7 || name.compare(name.size() - 7, 7, ".up.sql") != 0) return false;
  if (type == kPostgres && name.find("_sqlite.up.sql") != std::string::npos) return false;
  if (type == kSQLite && name.find("_postgres.up.sql") != std::string::npos) return false;
  return true;
}

// Applies the pending migrations of one source, each in its own transaction. The first failure
// stops the run; those committed before it stay recorded, so the next start resumes at the one
// that failed.
Status run_migration_set(DB& db, const DatabaseType& type,
                         const std::function<Result<std::vector<MigrationFile>>()>& list) {
  const char* create =
      type == kPostgres
          ? "CREATE TABLE IF NOT EXISTS schema_migrations (id SERIAL PRIMARY KEY, version TEXT "
            "UNIQUE NOT NULL, applied_at TIMESTAMP WITH TIME ZONE DEFAULT CURRENT_TIMESTAMP)"
          : "CREATE TABLE IF NOT EXISTS schema_migrations (id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "version TEXT UNIQUE NOT NULL, applied_at DATETIME DEFAULT CURRENT_TIMESTAMP)";
  if (auto r = db.Exec(create); !r) {
    return base::fail("failed to create schema_migrations table: " + r.error().text());
  }
  auto applied_rows = db.Query("SELECT version FROM schema_migrations");
  if (!applied_rows) {
    return base::fail("failed to fetch applied migrations: " + applied_rows.error().text());
  }
  // Versions are whole file names, extension included: renaming an applied file makes it run
  // again.
  std::set<std::string> applied;
  for (const auto& row : applied_rows->rows) applied.insert(row[0].AsText());

  auto listed = list();
  if (!listed) return base::fail(listed.error());
  std::vector<MigrationFile> files = std::move(*listed);
  std::erase_if(files, [&](const MigrationFile& f) {
    return !keep_name(f.name, type) || applied.contains(f.name);
  });
  // A directory lists its files in no set order. Names compare as text, so "10_b" comes before
  // "2_a"; numbers need leading zeros to run in sequence.
  std::sort(files.begin(), files.end(),
            [](const MigrationFile& a, const MigrationFile& b) { return a.name < b.name; });

  const char* record = type == kSQLite ? "INSERT INTO schema_migrations (version) VALUES (?)"
                                       : "INSERT INTO schema_migrations (version) VALUES ($1)";
  for (const auto& f : files) {
    Printf("Running migration: {}", f.name);
    // Read before the transaction opens, so an unreadable file leaves nothing to roll back.
    auto content = f.read();
    if (!content) {
      return base::fail("failed to read migration file " + f.name + ": " + content.error().text());
    }
    auto tx = db.Begin();
    if (!tx) {
      return base::fail("failed to start transaction for " + f.name + ": " + tx.error().text());
    }
    // A migration waits for the tables' locks as long as it takes, whatever
    // the sessions' own lock wait: a start that gave up on a busy table
    // would not start at all.
    if (type == kPostgres) {
      // LOCAL ends with this transaction, so the pooled connection goes back with its own
      // lock_timeout.
      if (auto r = (*tx)->Exec("SET LOCAL lock_timeout = 0"); !r) {
        (void)(*tx)->Rollback();
        return base::fail("failed to start migration " + f.name + ": " + r.error().text());
      }
    }
    // Passed without arguments, which on PostgreSQL lets one call run a script of several
    // statements. The script must not commit by itself: that would end the transaction before the
    // version is recorded.
    if (auto r = (*tx)->Exec(*content); !r) {
      (void)(*tx)->Rollback();
      return base::fail("failed to execute migration " + f.name + ": " + r.error().text());
    }
    // In the same transaction as the script, so a migration is never applied without its record,
    // nor recorded without being applied.
    if (auto r = (*tx)->Exec(record, {f.name}); !r) {
      (void)(*tx)->Rollback();
      return base::fail("failed to record migration " + f.name + ": " + r.error().text());
    }
    if (auto r = (*tx)->Commit(); !r) {
      return base::fail("failed to commit migration " + f.name + ": " + r.error().text());
    }
  }
  Printf("All migrations completed successfully");
  return {};
}

}  // namespace

Status RunMigrations(DB& db, const std::string& dir, const DatabaseType& type) {
  Printf("Starting migrations for {} from directory: {}", type, dir);
  return run_migration_set(db, type, [&]() -> Result<std::vector<MigrationFile>> {
    std::vector<MigrationFile> files;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      return base::fail("failed to read migrations directory: open " + dir + ": " + ec.message());
    }
    for (const auto& entry : it) {
      std::error_code e2;
      // Only directories are dropped here; other unsuitable files fall to keep_name later.
      if (entry.is_directory(e2)) continue;
      const std::string path = entry.path().string();
      // The path is captured by value, since the reader runs after this loop and its entry are
      // gone.
      files.push_back({entry.path().filename().string(), [path]() -> Result<std::string> {
                         std::ifstream in(path, std::ios::binary);
                         if (!in) return base::fail("open " + path + ": cannot read");
                         std::stringstream ss;
                         ss << in.rdbuf();
                         return ss.str();
                       }});
    }
    return files;
  });
}

// Follows the same filter, order and bookkeeping as the files on disk, so a migration applied from
// one source is skipped when the other offers the same name.
Status RunEmbeddedMigrations(DB& db, const DatabaseType& type) {
  Printf("Starting migrations for {} from the migrations built into the program", type);
  return run_migration_set(db, type, []() -> Result<std::vector<MigrationFile>> {
    std::vector<MigrationFile> files;
    for (const auto& m : EmbeddedMigrations()) {
      files.push_back(
          {std::string(m.name), [m]() -> Result<std::string> { return std::string(m.content); }});
    }
    return files;
  });
}

}  // namespace velquin::database
