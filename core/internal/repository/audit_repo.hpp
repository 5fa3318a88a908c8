// The `audit_logs` writer. User and resource ids that are not UUIDs are
// stored as NULL, on both engines. Stateless over the shared Manager: safe
// from any thread.
#pragma once

#include "base/error.hpp"
#include "internal/database/manager.hpp"
#include "internal/models/audit.hpp"

namespace velquin::repository {

base::Status InsertAuditLog(const database::Manager& db, const models::AuditLog& e);

}  // namespace velquin::repository
