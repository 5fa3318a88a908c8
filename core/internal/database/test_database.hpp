// Tests only: a fresh, migrated database installed in a Manager, either a
// SQLite file in a temporary folder or a new database of the test run's
// PostgreSQL cluster (tests/harness/postgres.hpp).
#pragma once

#include <string>
#include <string_view>

#include "internal/database/database.hpp"
#include "internal/database/manager.hpp"
#include "tests/harness/postgres.hpp"
#include "tests/harness/temp_dir.hpp"

namespace velquin::database::testing {

inline Status OpenFreshDatabase(Manager& mgr, std::string_view engine, const test::TempDir& dir,
                                std::string_view prefix) {
  const bool pg = engine == kPostgres;
  Config cfg{std::string(kSQLite), dir.file("velquin.db"), "", true};
  if (pg) cfg = {std::string(kPostgres), "", test::CreatePostgresDatabase(prefix), false};
  auto db = InitDatabase(cfg);
  if (!db) return base::fail(db.error());
  if (pg) {
    if (auto st = RunEmbeddedMigrations(**db, cfg.Type); !st) return st;
  }
  mgr.SetDB(*db, cfg);
  return {};
}

}  // namespace velquin::database::testing
