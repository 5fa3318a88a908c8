// The layout of the sidecar's SQLite file: the schema text run at every
// opening, then the named steps that bring files of earlier layouts up to
// date. Owned by the database layer (migrateSQLite runs both); the desktop
// shell opens the same file, so this is a file format: grow it by appending
// steps, never by editing or reordering them.
//
// Everything here is immutable static data, safe to read from any thread.
#pragma once

#include <span>
#include <string_view>

namespace velquin::database {

// 30 CREATE TABLE IF NOT EXISTS statements, each followed by its CREATE INDEX
// IF NOT EXISTS statements (33 in all); lines end in "\r\n". The view's data
// is followed by a NUL, so it can go straight to C APIs.
extern const std::string_view kSQLiteSchema;

// Same text as kSQLiteSchema, for callers in other translation units that
// run during static initialisation.
std::string_view SQLiteSchema();

struct MigrationStep {
  std::string_view name;
  std::string_view sql;  // exactly one statement, no trailing ';'
};

// The 54 steps in their fixed order. A step fails harmlessly when what it adds
// is already there, so callers run every step at every opening and log
// failures instead of stopping.
std::span<const MigrationStep> SQLiteMigrationSteps();

}  // namespace velquin::database
