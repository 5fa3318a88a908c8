// One sync cycle's work: `sync_with_server` probes the team server, pushes
// the oldest pending `sync_queue` rows and pulls and applies the changes
// since the cursor, which `read_last_sync` and `write_sync_metadata` read and
// store (the `sync_metadata` row "last_sync_timestamp").
//
// Owned by the sync package. The cycle takes the store's lock for one
// database step at a time and never across a request; the pull's apply runs
// in one transaction with foreign keys off, rolled back whole on the first
// item that fails, and the cursor moves only after its commit.
#pragma once

#include <cstdint>

#include "base/error.hpp"
#include "desktop/src/store/connection.hpp"
#include "desktop/src/store/local_store.hpp"
#include "desktop/src/sync/client.hpp"

namespace velquin::sync {

base::Status push_pending_changes(const SyncClient& client, const store::LocalStore& store,
                                  uint64_t batch_size);
base::Status pull_remote_changes(const SyncClient& client, const store::LocalStore& store);
// Probe, push, pull: the first error ends the cycle and is its result.
base::Status sync_with_server(const SyncClient& client, const store::LocalStore& store,
                              uint64_t batch_size);

// 0 without a row; a failed read, or a stored value that is not a decimal
// integer, fails: a cursor that cannot be read never turns into a pull from
// the start.
base::Result<int64_t> read_last_sync(store::Connection& conn);
// Writes the cursor row, adding it when it is missing.
base::Status write_sync_metadata(store::Connection& conn, int64_t cursor);

}  // namespace velquin::sync
