// The payloads the stores queue for the desktop sync client, the queueing
// itself, and the small conversions between nullable texts, raw JSON and
// statement values. Owned by the repository package. Thread-safe: queueSync
// goes through the Manager, the rest are pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/sql.hpp"
#include "internal/database/manager.hpp"
#include "internal/models/request.hpp"
#include "internal/models/workbench.hpp"

namespace velquin::repository {

using base::ordered_json;

// Queues one change of a record after its own write has run as a statement of
// its own. That write stays when the queue row cannot be written (the queue
// never undoes it), so the failure is logged with the record's type, id and
// operation: a change that will not sync is seen, not lost without a word.
// Writes inside a transaction of their own call EnqueueSync and fail instead.
void queueSync(const database::Manager& db, std::string_view itemType, std::string_view itemID,
               std::string_view operation,
               const std::optional<ordered_json>& payload = std::nullopt);
// The line queueSync logs, for a payload that cannot even be built.
void logNotQueued(std::string_view itemType, std::string_view itemID, std::string_view operation,
                  const base::Error& err);

// A nullable text as its text, or null when absent.
ordered_json nullStringPtr(const models::NullString& s);
// A nullable text holding JSON as that JSON, or null when absent or empty.
base::Result<ordered_json> nullStringRaw(const models::NullString& s, std::string_view field);
// Raw JSON as JSON, null when empty.
base::Result<ordered_json> rawOrNull(std::string_view raw, std::string_view field);
// The raw JSON text, or the fallback when it is empty.
std::string ensureJSON(std::string_view raw, std::string_view fallback);

// Statement values of optional texts: NULL when absent.
base::sql::Value optionalValue(const std::optional<std::string>& s);
base::sql::Value nullStringValue(const models::NullString& s);
// NULL for the empty raw text.
base::sql::Value rawOrNullValue(std::string_view raw);

// The payload's text as EnqueueSync writes it; none where it cannot be
// written (ill-formed UTF-8), where EnqueueSync fails and queues nothing.
std::optional<std::string> dumpPayload(const ordered_json& payload);

// description, is_folder, name, parent_id, sort_order, version.
ordered_json collectionSyncPayload(const models::Collection& c);
// The whole record; fails when `variables` is not JSON.
base::Result<ordered_json> environmentSyncPayload(const models::Environment& e);
// The seventeen content keys in byte order; fails when a raw-JSON field is not JSON.
base::Result<ordered_json> requestSyncPayload(const models::Request& r);
// dumpPayload(requestSyncPayload(r)), written straight without the document
// (an import writes one for every request): fails as requestSyncPayload
// fails, and gives none where dumpPayload gives none.
base::Result<std::optional<std::string>> requestSyncPayloadText(const models::Request& r);

}  // namespace velquin::repository
