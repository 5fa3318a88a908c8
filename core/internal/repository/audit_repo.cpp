/*
 * Writes one audit entry per call, supplying a fresh UUID and the current time when the entry
 * carries none.
 */
#include "internal/repository/audit_repo.hpp"

#include "base/uuid.hpp"
#include "internal/repository/helpers.hpp"

namespace velquin::repository {

base::Status InsertAuditLog(const database::Manager& db, const models::AuditLog& e) {
  const std::string id = e.ID.empty() ? base::NewUUID() : e.ID;
  const base::Time at = e.CreatedAt.IsZero() ? base::Time::Now() : e.CreatedAt;
  // The entry is kept even when a reference is not a UUID; only that reference is lost. The
  // entry's own id does not pass through here and is stored as given.
  auto uuid_or_null = [](const std::string& s) -> base::sql::Value {
    if (!s.empty() && base::IsUUID(s)) return s;
    return nullptr;
  };
  auto r = db.Exec(
      "INSERT INTO audit_logs (id, user_id, action, resource_type, resource_id, ip_address, "
      "user_agent, status, details, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
      {id, uuid_or_null(e.UserID), e.Action, e.ResourceType, uuid_or_null(e.ResourceID),
       e.IPAddress, e.UserAgent, e.Status, e.Details, timeArg(db, at)});
  if (!r) return base::fail(r.error());
  return {};
}

}  // namespace velquin::repository
