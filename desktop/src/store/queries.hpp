// The statements the shell runs on its local store and the row readers that
// turn rows into records. Every operation takes the connection of a held
// `LocalStore::Guard` and never locks; a failure is SQLite's message. Success
// carries no row count, so a delete or mark of a missing id succeeds. Lists are
// read whole: the first row that cannot be read ends the call.
// Thread safety: as the connection (the caller holds the store's lock).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "desktop/src/records/records.hpp"
#include "desktop/src/store/connection.hpp"

namespace velquin::store {

// A row of `sync_queue`, one field per column in column order (its field
// table, in queries.cpp, is the row read).
struct SyncQueueItem {
  std::string id;
  std::string item_type;
  std::string item_id;
  std::string operation;
  std::string payload;
  std::string status;
  int32_t retry_count = 0;
  std::optional<std::string> error_message;
  int64_t created_at = 0;
  std::optional<int64_t> synced_at;
  bool operator==(const SyncQueueItem&) const = default;
};

// The user and organization of the clipboard monitor's own rows.
inline constexpr std::string_view kLocalOwner = "local";

// Both read and write `clipboard_items` in the shell's layout or in the one
// the sidecar creates on its own file (no `server_id`, text times, foreign
// keys into users and teams): columns are matched by name, a missing one
// reads as NULL and is not written, and an item of the "local" owner makes
// that user and team where the keys require them.
// Newest `created_at` first; SQLite's LIMIT and OFFSET rules (a negative
// limit returns every row from the offset on).
base::Result<std::vector<records::ClipboardItem>> list_clipboard_items(Connection& conn,
                                                                       int32_t limit,
                                                                       int32_t offset);
// A plain insert: an existing id fails with the constraint error.
base::Status insert_clipboard_item(Connection& conn, const records::ClipboardItem& item);
// Inserts of one table's records in a run inside one transaction, by the
// rules above: the table's layout is read and the local owner made once for
// the run, not for every row. Any record with a field table; on a file whose
// table has the record's own layout the plain insert of every column. Used
// within one transaction only (its schema and owner rows stay as they are).
class RowInserts {
 public:
  RowInserts(std::string table, const records::RecordSpec& spec);
  ~RowInserts();
  RowInserts(const RowInserts&) = delete;
  RowInserts& operator=(const RowInserts&) = delete;
  RowInserts(RowInserts&&) noexcept;
  RowInserts& operator=(RowInserts&&) noexcept;
  // `record` is a record of the table's field table.
  base::Status insert(Connection& conn, const void* record);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
// The same for clipboard items.
class ClipboardInserts : public RowInserts {
 public:
  ClipboardInserts();
  base::Status insert(Connection& conn, const records::ClipboardItem& item) {
    return RowInserts::insert(conn, &item);
  }
};
base::Status delete_clipboard_item_row(Connection& conn, std::string_view id);

// Nothing when the user has no row.
base::Result<std::optional<records::UserPreferences>> load_user_preferences(
    Connection& conn, std::string_view user_id);
// Replaces the user's row whole, `created_at` included.
base::Status upsert_user_preferences(Connection& conn, const records::UserPreferences& prefs);

// A plain insert: an existing id or shortcut_key fails with the constraint error.
base::Status insert_shortcut(Connection& conn, const records::Shortcut& shortcut);

// Pending rows only, oldest `created_at` first, at most `limit`.
base::Result<std::vector<SyncQueueItem>> list_pending_sync_items(Connection& conn, int32_t limit);
base::Result<int64_t> count_pending_sync_items(Connection& conn);
// Marks the row synced at the current time; retry_count and error_message stay.
base::Status mark_sync_item_synced(Connection& conn, std::string_view id);
// A row the team server refused to store: "failed", with the server's reason
// in error_message. It is not pushed again; the record's next change queues a
// row of its own.
base::Status mark_sync_item_refused(Connection& conn, std::string_view id, std::string_view reason);
// Once a row was stored, the refused rows of the same record queued before it
// are "superseded": the record on the server is newer than what they held.
base::Status supersede_refused_before(Connection& conn, std::string_view stored_row_id);
// The refused rows: how many, and the oldest of them.
struct RefusedSyncItems {
  int64_t count = 0;
  std::string item_type;
  std::string item_id;
  std::string reason;
};
base::Result<RefusedSyncItems> refused_sync_items(Connection& conn);

// Row readers, by column position in the tables' order.
base::Result<records::ClipboardItem> map_clipboard_item_row(const Row& row);
base::Result<SyncQueueItem> map_sync_queue_row(const Row& row);
base::Result<records::UserPreferences> map_user_preferences_row(const Row& row);

// The title of a captured text: trimmed of Unicode white space, and when longer
// than 50 bytes cut at the last character boundary within 50 bytes and
// followed by "...".
std::string clipboard_title(std::string_view text);

}  // namespace velquin::store

namespace velquin::records {
template <>
const RecordSpec& record_spec<store::SyncQueueItem>();
}  // namespace velquin::records
