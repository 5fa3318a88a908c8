// The apply step of a pull and the pull cursor: `apply_pulled_items` writes
// one pulled item into its table, `read_last_sync` and `write_sync_metadata`
// read and store the cursor row of `sync_metadata`.
//
// Rules the apply step keeps on every table, the sidecar's included:
// - a pulled record older than (or as old as) a pending local change of the
//   same row leaves the row alone; the local change is pushed in its turn. A
//   pending change is a `sync_queue` row still "pending" for the item, or a
//   row whose own `sync_status` is "pending";
// - an update writes only the columns whose keys the payload carried, so a
//   partial record never resets a column to its default;
// - the rows it writes are marked "synced" where the table keeps a status.
// Table names come from a fixed map of item types.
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
  explicit ApplyContext(int64_t now);
  int64_t now() const { return now_; }
  // Empty for a table the file lacks.
  const std::set<std::string>& columns(store::Connection& conn, const std::string& table);
  // The newest pending queue row of each (item type, item id), read once: the
  // apply step never writes the queue and the transaction keeps others out.
  const std::map<std::pair<std::string, std::string>, int64_t>& pending(store::Connection& conn);
  // The upsert text of a table for one set of updated columns (a bit per
  // column position), built once per transaction; empty until it is built.
  std::string& upsert_sql(const std::string& table, uint64_t updated) {
    return upsert_sql_[{table, updated}];
  }
  store::ClipboardInserts& clipboard() { return clipboard_; }

 private:
  int64_t now_;
  std::map<std::string, std::set<std::string>> columns_;
  std::optional<std::map<std::pair<std::string, std::string>, int64_t>> pending_;
  std::map<std::pair<std::string, uint64_t>, std::string> upsert_sql_;
  store::ClipboardInserts clipboard_;
};

base::Status apply_pulled_items(store::Connection& conn, SyncItem item, ApplyContext& ctx);
base::Status apply_pulled_items(store::Connection& conn, SyncItem item);

// 0 without a row; a stored value that is not a decimal integer fails.
base::Result<int64_t> read_last_sync(store::Connection& conn);
// Writes the cursor row, adding it when it is missing.
base::Status write_sync_metadata(store::Connection& conn, int64_t cursor);

}  // namespace velquin::sync
