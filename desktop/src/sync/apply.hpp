// The apply step of a pull: `apply_pulled_items` writes one pulled item into
// its table (the cycle, cycle.hpp, runs it over a pull inside a transaction).
//
// Rules the apply step keeps on every table, the sidecar's included:
// - a pulled record older than (or as old as) a pending local change of the
//   same row leaves the row alone; the local change is pushed in its turn. A
//   pending change is a `sync_queue` row still "pending" for the item, one
//   the server refused ("failed": the local record holds what the server
//   never stored), or a row whose own `sync_status` is "pending";
// - a pulled record newer than every pending local change of the row wins:
//   it is written, and the record's pending and refused queue rows, all older
//   than it, are marked "superseded" so that they never travel and bring the
//   older edit back over the newer one;
// - a payload that its type's reader refuses (a value outside what the record
//   can hold, such as a due date of "infinity") skips that one item with a
//   warning naming its type and id; the rest of the pull is applied and the
//   cursor moves past it. The same bytes would be refused on every retry, so
//   holding the cursor behind it would only pull the whole window again each
//   period without ever applying it; a later change of the record on the
//   server is newer than the cursor and comes down again;
// - a read that fails (the cursor, the pending queue rows, a row's own
//   status, a table's columns) fails the item and so the whole apply, rather
//   than being taken as "nothing there";
// - an update writes only the columns whose keys the payload carried, so a
//   partial record never resets a column to its default;
// - the rows it writes are marked "synced" where the table keeps a status.
// Every item type is written the same way, from its entry in the table of
// item types (records/item_types.hpp: its table, whether the conflict check
// runs, how it is written) and its record's field table; no table name ever
// comes from the wire.
//
// Owned by the sync package. Nothing here locks, opens or ends a transaction:
// the caller holds the store's lock and the transaction. Not thread-safe
// beyond that: one `ApplyContext` per transaction and thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "desktop/src/store/connection.hpp"
#include "desktop/src/store/queries.hpp"
#include "desktop/src/sync/client.hpp"

namespace velquin::sync {

// What one transaction's items share: the columns each table has (read once)
// and the current time.
class ApplyContext {
 public:
  using PendingTimes = std::map<std::pair<std::string, std::string>, int64_t>;

  explicit ApplyContext(int64_t now);
  int64_t now() const { return now_; }
  // Empty for a table the file lacks; a failed read is an error.
  base::Result<const std::set<std::string>*> columns(store::Connection& conn,
                                                     const std::string& table);
  // The newest pending queue row of each (item type, item id), read once: the
  // transaction keeps other writers out, and the apply step's own changes to
  // the queue (superseded rows) update it as they are made.
  base::Result<PendingTimes*> pending(store::Connection& conn);
  // The upsert text of a table for one set of updated columns (a bit per
  // column position), built once per transaction; empty until it is built.
  std::string& upsert_sql(const std::string& table, uint64_t updated) {
    return upsert_sql_[{table, updated}];
  }
  // The INSERT OR REPLACE text of a table; empty until it is built.
  std::string& replace_sql(const std::string& table) { return replace_sql_[table]; }
  // The run of inserts into a table, made on first use.
  store::RowInserts& inserts(const std::string& table, const records::RecordSpec& spec);

 private:
  int64_t now_;
  std::map<std::string, std::set<std::string>> columns_;
  std::optional<PendingTimes> pending_;
  std::map<std::pair<std::string, uint64_t>, std::string> upsert_sql_;
  std::map<std::string, std::string> replace_sql_;
  std::map<std::string, store::RowInserts> inserts_;
};

base::Status apply_pulled_items(store::Connection& conn, SyncItem item, ApplyContext& ctx);
base::Status apply_pulled_items(store::Connection& conn, SyncItem item);

}  // namespace velquin::sync
