// The sync item types the team server knows, in one table: the name a desktop
// sends, its table, whether an access key may push it, the push handler that
// writes it, and the pull that returns its changed rows (a query and how each
// column becomes a payload field). A new type is one entry in sync_types.cpp
// and its push handler.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "internal/database/database.hpp"
#include "internal/models/sync.hpp"

namespace velquin::repository::sync_types {

// A push's transaction and what was learnt before it began: nothing inside a
// push may wait for a second connection.
struct PushTx {
  database::Tx& tx;
  bool orgSupport;
};

// Deletes or upserts the one row of an item, or says why it cannot.
using PushHandler = base::Status (*)(PushTx&, const std::string& userID, const models::SyncItem&);

// How pulled columns become one payload field. Column 0 of every pull is the
// record's id; NULL in a plain column reads as its zero value, so a row is
// never lost to a missing value.
enum class Column {
  Text,
  NullableText,
  Integer,
  Boolean,
  Json,          // stored JSON text as JSON; null when NULL or not valid JSON
  Organization,  // present only when the row has an organization
  DueDate,       // three columns: whole seconds and microseconds when finite, else the text
  True,          // no column: the value true
};

struct PullField {
  const char* key;
  Column kind;
};

// The arguments of a pull's query, in order.
enum class PullArgs { OwnerSince, OwnerOrgsSince, OrgsSince };

// A pull's query selects the changed rows (column 0 the id) without an
// order; the pull reads them a page at a time in the order of `stamp` and
// then `key`, its change time and its id.
struct PullQuery {
  const std::string* sql = nullptr;  // none: the type is not pulled in this mode
  PullArgs args = PullArgs::OwnerSince;
  std::span<const PullField> fields;
  const char* stamp = "updated_at";
  const char* key = "id";
};

struct ItemType {
  std::string_view name;
  // Names the pull in the log ("[sync] pull task_comments error: ...") and in
  // the answer ("Failed to pull task comments"); the access-key check reads it.
  // nullptr for a type that is neither pulled nor pushed by a key.
  const char* table;
  bool keyMayPush;
  PushHandler push;
  PullQuery pullOwn = {};  // a caller without organizations
  PullQuery pullOrg = {};  // a caller with some
};

// A PostgreSQL text[] literal of the texts, each element quoted, for a
// statement's "= ANY($n::text[])".
std::string arrayLiteral(const std::vector<std::string>& items);

// In the order a pull returns them.
std::span<const ItemType> itemTypes();

// The entry of a pushed item's type; nullptr when the server does not know it.
const ItemType* findItemType(std::string_view name);

// The push handlers, in sync_push.cpp.
base::Status pushCollection(PushTx&, const std::string& userID, const models::SyncItem&);
base::Status pushRequest(PushTx&, const std::string& userID, const models::SyncItem&);
base::Status pushEnvironment(PushTx&, const std::string& userID, const models::SyncItem&);
base::Status pushProject(PushTx&, const std::string& userID, const models::SyncItem&);
base::Status pushTask(PushTx&, const std::string& userID, const models::SyncItem&);
base::Status pushTaskComment(PushTx&, const std::string& userID, const models::SyncItem&);
base::Status pushClipboardItem(PushTx&, const std::string& userID, const models::SyncItem&);
base::Status pushShortcut(PushTx&, const std::string& userID, const models::SyncItem&);
base::Status pushUserPreferences(PushTx&, const std::string& userID, const models::SyncItem&);

}  // namespace velquin::repository::sync_types
