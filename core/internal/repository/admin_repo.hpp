// The administration API's reads and its two updates, on PostgreSQL's
// organizations or SQLite's teams. Owned by the repository package; the admin
// handler calls it. Free functions over a connection the caller took from the
// Manager for the current request; they keep no state, so they run on many
// request threads at once.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "internal/database/database.hpp"
#include "internal/models/admin.hpp"

namespace velquin::repository {

// A count that cannot be read is 0; SQLite has no access keys.
models::AdminStats adminStats(database::DB& db);

// Newest first. A NULL id, e-mail or status, or a time that does not read,
// fails the whole list ("converting NULL to string is unsupported").
base::Result<std::vector<models::AdminUser>> adminUsers(database::DB& db);
base::Result<std::vector<models::AdminOrganization>> adminOrganizations(database::DB& db);
// The newest 100.
base::Result<std::vector<models::AdminAuditLog>> adminAuditLogs(database::DB& db);

// PostgreSQL only: SQLite has no column for these values, so nothing is
// stored there and both succeed.
base::Status setUserStatus(database::DB& db, const std::string& id, const std::string& status);
base::Status setOrganizationPlan(database::DB& db, const std::string& id, const std::string& plan);

}  // namespace velquin::repository
