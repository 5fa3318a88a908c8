/*
 * Turns a Config into an open, pinged handle, and gives DB its default row helpers on top of
 * Query. InitDatabase chooses the backend by type, migrates when asked, then pings; a failure
 * after opening closes the handle first, so the caller gets either a handle that answered or an
 * error.
 */
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "internal/database/database.hpp"

namespace velquin::database {

// Query has loaded the whole result before the first callback. A false from `each` ends the loop
// early and still counts as success.
Status DB::QueryEach(std::string_view query, const base::sql::Args& args,
                     const base::sql::RowFunc& each) {
  auto rows = Query(query, args);
  if (!rows) return base::fail(rows.error());
  for (auto& row : rows->rows) {
    if (!each(rows->columns, row)) break;
  }
  return {};
}

Result<base::sql::Row> DB::QueryRow(std::string_view query, const base::sql::Args& args) {
  auto rows = Query(query, args);
  if (!rows) return base::fail(rows.error());
  if (rows->empty()) return base::fail(base::NoRowsError());
  // No LIMIT is added: the query runs in full and rows after the first are dropped.
  return base::sql::Row{std::move(rows->columns), std::move(rows->rows.front())};
}

// Exact match on PostgreSQL's SQLSTATEs for a deadlock, a serialization failure and an unavailable
// lock; an error without a code gives false.
bool IsPassingConflict(const base::Error& err) {
  const std::string& code = err.code();
  return code == "40P01" || code == "40001" || code == "55P03";
}

Result<Handle> InitDatabase(const Config& cfg) {
  Handle db;
  if (cfg.Type == kSQLite) {
    auto h = initSQLite(cfg.SQLitePath);
    if (!h) return base::fail_wrap("failed to initialize SQLite", h.error());
    db = std::move(*h);
    if (cfg.AutoMigrate) {
      if (auto st = migrateSQLite(*db); !st) {
        db->Close();
        return base::fail_wrap("failed to migrate SQLite", st.error());
      }
    }
  } else if (cfg.Type == kPostgres) {
    auto h = initPostgres(cfg.PostgresURL, cfg.PoolWait, cfg.LockWait);
    if (!h) return base::fail_wrap("failed to initialize PostgreSQL", h.error());
    db = std::move(*h);
    if (cfg.AutoMigrate) {
      // Only a missing directory leads to the built-in copy. A migration that fails from disk is
      // reported, not tried again from there.
      Status st;
      if (auto dir = FindMigrationsDir(); dir) {
        st = RunMigrations(*db, *dir, cfg.Type);
      } else {
        base::log::Printf("⚠️  Migrations directory not found for PostgreSQL: {}", dir.error().text());
        // Without tables a team workspace is useless: fall back to the copy built in.
        st = RunEmbeddedMigrations(*db, cfg.Type);
      }
      if (!st) {
        db->Close();
        return base::fail_wrap("failed to migrate PostgreSQL", st.error());
      }
    }
  } else {
    return base::fail("unsupported database type: " + cfg.Type, base::ErrorKind::kInvalidInput);
  }
  // initPostgres only parses the URL, so without AutoMigrate this is the first real connection.
  if (auto st = db->Ping(); !st) {
    db->Close();
    return base::fail_wrap("failed to ping database", st.error());
  }
  return db;
}

// Numbers the marks from left to right: "a = ? AND b = ?" becomes "a = $1 AND b = $2".
std::string TranslatePlaceholders(std::string_view query) {
  std::string out;
  out.reserve(query.size() + 8);
  int n = 0;
  for (size_t i = 0; i < query.size();) {
    auto d = base::DecodeRune(query, i);
    if (d.valid && d.rune == '?') {
      out.push_back('$');
      out.append(std::to_string(++n));
    } else if (d.valid) {
      out.append(query.substr(i, d.size));
    } else {
      base::AppendRune(out, base::kReplacementChar);
    }
    i += d.size;
  }
  return out;
}

Status CreateDatabase(DB& admin, const std::string& name) {
  auto created = admin.Exec("CREATE DATABASE \"" + name + "\"");
  if (!created) return base::fail(created.error());
  return {};
}

}  // namespace velquin::database
