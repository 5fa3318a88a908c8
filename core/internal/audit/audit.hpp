// The audit log: one `audit_logs` row per request that reaches the audit
// step (server mode only). Rows are written by one background thread per
// step so the answer never waits for the insert. The step makes every text
// of the row storable first (base::StorableText, each cut at 4 KiB), so no
// bytes a client sends keep its request out of the log. Thread-safe: the
// step copies everything it needs from the request before handing off.
#pragma once

#include <string>
#include <string_view>

#include "internal/database/manager.hpp"
#include "internal/models/audit.hpp"
#include "internal/web/web.hpp"

namespace velquin::audit {

using models::AuditLog;

base::Status Log(const database::Manager& db, const AuditLog& entry);
web::HandlerFunc Middleware(const database::Manager& db);
std::string extractResourceType(std::string_view path);

}  // namespace velquin::audit
