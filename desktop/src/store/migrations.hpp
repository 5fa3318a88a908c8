// The local store's schema: nine named migrations, each applied at most once
// per file and recorded in `_migrations`. Every statement is conditional (IF
// NOT EXISTS, INSERT OR IGNORE), so a file that already holds a table of the
// same name (the sidecar's database) keeps that table's layout and only gains
// what it lacks. Owned by the store; thread safety: the caller holds the
// `LocalStore` lock (or, at start-up, owns the connection alone).
#pragma once

#include <span>
#include <string_view>

#include "base/error.hpp"
#include "desktop/src/store/connection.hpp"

namespace velquin::store {

struct Migration {
  std::string_view name;
  std::string_view sql;  // one or more statements
};

// The nine migrations in the order they are applied.
std::span<const Migration> migrations();

// Applies every migration that `_migrations` does not list, printing
// "Running migration: NAME" and "✓ Migration NAME applied" for each. Stops at
// the first failing statement: what that migration did before it stays, it is
// not recorded, and the later ones are not attempted. Each migration is one
// commit (a caller's open transaction is joined instead).
base::Status run_migrations(Connection& conn);

}  // namespace velquin::store
