/*
 * Reads and writes the installation's `system_config` rows, counts and creates users during
 * set-up, and empties the user tables on a reset. Each method is one statement through the shared
 * Manager, except the reset, which runs many under one transaction of its own. Failures come back
 * as results: the single statements pass the database's error on, while the reset words its own.
 * Where the two databases differ in their `users` columns, the code picks the statement by
 * IsPostgres().
 */
#include "internal/repository/system_repo.hpp"

namespace velquin::repository {

// A missing key and a failed query both arrive here as an error from QueryRow, so a caller that
// treats an unset key as normal has to tell them apart by the error.
base::Result<std::string> SystemRepository::ConfigValue(const std::string& key) const {
  auto row = db.QueryRow("SELECT config_value FROM system_config WHERE config_key = $1", {key});
  if (!row) return base::fail(row.error());
  return (*row)[0].AsText();
}

// One upsert covers both the first save and a replacement: a conflict on config_key overwrites the
// value and refreshes updated_at, so saving twice leaves one row.
base::Status SystemRepository::SaveFirebaseServiceAccount(const std::string& text) const {
  std::string q =
      "INSERT INTO system_config (config_key, config_value) VALUES ('firebase_service_account', "
      "$1) "
      "ON CONFLICT (config_key) DO UPDATE SET config_value = excluded.config_value, updated_at = "
      "CURRENT_TIMESTAMP";
  if (db.IsPostgres()) q = database::TranslatePlaceholders(q);
  if (auto res = db.Exec(q, {text}); !res) return base::fail(res.error());
  return {};
}

base::Status SystemRepository::MarkSetupCompleted() const {
  std::string q =
      "INSERT INTO system_config (config_key, config_value) VALUES ('setup_completed', 'true') "
      "ON CONFLICT (config_key) DO UPDATE SET config_value = 'true', updated_at = "
      "CURRENT_TIMESTAMP";
  if (auto res = db.Exec(q); !res) return base::fail(res.error());
  return {};
}

base::Result<int64_t> SystemRepository::CountUsers() const {
  auto count = db.QueryRow("SELECT COUNT(*) FROM users");
  if (!count) return base::fail(count.error());
  // A count that cannot be read as an integer becomes 0, the same answer as an empty table; only a
  // failed query is an error.
  return (*count)[0].AsInt64().value_or(0);
}

// Repeating the call with the same id succeeds without changing the row, because DO NOTHING is not
// an error. The caller therefore cannot tell from the status whether a row was inserted.
base::Status SystemRepository::CreateSetupAdmin(const std::string& id, const std::string& email,
                                                const std::optional<std::string>& firebaseUID,
                                                const std::string& name) const {
  base::Result<base::sql::ExecResult> res;
  if (db.IsPostgres()) {
    res = db.Exec(
        "INSERT INTO users (id, email, firebase_uid, display_name, status) VALUES ($1, $2, $3, $4, "
        "'active') ON CONFLICT (id) DO NOTHING",
        {id, email, firebaseUID ? base::sql::Value(*firebaseUID) : base::sql::Value(), name});
  } else {
    // This form of the table takes no provider uid, so firebaseUID is ignored on this branch.
    res = db.Exec(
        "INSERT INTO users (id, email, name, avatar_url) VALUES ($1, $2, $3, '') ON CONFLICT (id) "
        "DO NOTHING",
        {id, email, name});
  }
  if (!res) return base::fail(res.error());
  return {};
}

base::Status SystemRepository::ResetAllData() const {
  auto handle = db.GetDB();
  if (!handle) return base::fail("Database not available");
  auto tx = (*handle)->Begin();
  if (!tx) return base::fail("Failed to start transaction");
  // Rows that belong to others go first, for example task_comments before tasks and team_members
  // before teams, with users last; a foreign key could otherwise refuse the delete. Keep that
  // order when adding a table. system_config is not listed, so the settings and the
  // setup_completed mark outlive a reset.
  static constexpr const char* kTables[] = {"request_examples",
                                            "request_history",
                                            "request_versions",
                                            "requests",
                                            "collections",
                                            "environments",
                                            "clipboard_items",
                                            "mock_servers",
                                            "task_comments",
                                            "task_activities",
                                            "time_entries",
                                            "notifications",
                                            "task_relationships",
                                            "task_custom_field_values",
                                            "tasks",
                                            "custom_fields",
                                            "saved_views",
                                            "automation_rules",
                                            "project_docs",
                                            "project_forms",
                                            "projects",
                                            "team_members",
                                            "teams",
                                            "users"};
  for (const char* table : kTables) {
    auto res = (*tx)->Exec(std::string("DELETE FROM ") + table);
    if (res) continue;
    // The test matches SQLite's wording for a missing table. An error with any other text undoes
    // the deletes made so far and names the table that stopped the reset.
    if (res.error().text().find("no such table") != std::string::npos) continue;
    (void)(*tx)->Rollback();
    return base::fail(std::string("Failed to clear ") + table + ": " + res.error().text());
  }
  if (auto st = (*tx)->Commit(); !st) {
    (void)(*tx)->Rollback();
    return base::fail("Failed to commit reset");
  }
  return {};
}

}  // namespace velquin::repository
