// SystemRepository: the installation's own rows: `system_config` values
// (set-up state, the sign-in provider's settings), the first-run
// administrator, the user count the set-up check reads, and the reset that
// clears every user table. Built by the system and account handlers over
// the shared Manager; holds nothing else and takes the connection on every
// call, so one instance serves every request thread at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "internal/database/manager.hpp"

namespace velquin::repository {

class SystemRepository {
 public:
  explicit SystemRepository(database::Manager& db) : db(db) {}

  // The key's config_value; the no-rows error when it is not set.
  base::Result<std::string> ConfigValue(const std::string& key) const;
  // Writes (or replaces) `firebase_service_account`.
  base::Status SaveFirebaseServiceAccount(const std::string& text) const;
  // Writes `setup_completed` = "true".
  base::Status MarkSetupCompleted() const;

  base::Result<int64_t> CountUsers() const;
  // The first administrator; an existing row of that id is kept. On
  // PostgreSQL with the provider's uid (none: NULL) and status "active", on
  // SQLite with an empty avatar.
  base::Status CreateSetupAdmin(const std::string& id, const std::string& email,
                                const std::optional<std::string>& firebaseUID,
                                const std::string& name) const;

  // Empties every user table in one transaction; a table this database
  // lacks is passed over. The error's text is the answer's ("Database not
  // available", "Failed to start transaction", "Failed to clear <table>:
  // <cause>", "Failed to commit reset").
  base::Status ResetAllData() const;

 private:
  database::Manager& db;
};

}  // namespace velquin::repository
