// The change queue and the sync state that both programs keep in a SQLite
// file: the sidecar's migration steps and the shell's migrations 005 and 006
// create them, and either program may find them made by the other on a shared
// file. Their INTEGER times are Unix seconds.
//
// SQLite keeps a CREATE statement's text in the file as it was written, so
// these texts are part of the file layout. They are written with LF line
// ends; the sidecar writes its schema with CR LF ones (base::kCrlf).
// Constants only; thread-safe.
#pragma once

#include <string_view>

namespace velquin::base::sync_schema {

inline constexpr std::string_view kSyncQueueTable =
    "CREATE TABLE IF NOT EXISTS sync_queue (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    item_type TEXT NOT NULL,\n"
    "    item_id TEXT NOT NULL,\n"
    "    operation TEXT NOT NULL,\n"
    "    payload TEXT NOT NULL,\n"
    "    status TEXT DEFAULT 'pending',\n"
    "    retry_count INTEGER DEFAULT 0,\n"
    "    error_message TEXT,\n"
    "    created_at INTEGER NOT NULL,\n"
    "    synced_at INTEGER\n"
    ")";

// Partial: covers only the rows the sync client still has to push.
inline constexpr std::string_view kSyncQueueStatusIndex =
    "CREATE INDEX IF NOT EXISTS idx_sync_queue_status ON sync_queue(status) "
    "WHERE status = 'pending'";

inline constexpr std::string_view kSyncQueueCreatedIndex =
    "CREATE INDEX IF NOT EXISTS idx_sync_queue_created ON sync_queue(created_at)";

inline constexpr std::string_view kSyncMetadataTable =
    "CREATE TABLE IF NOT EXISTS sync_metadata (\n"
    "    key TEXT PRIMARY KEY,\n"
    "    value TEXT NOT NULL,\n"
    "    updated_at INTEGER NOT NULL\n"
    ")";

// OR IGNORE: a cursor the other program has already advanced must survive.
inline constexpr std::string_view kSyncMetadataSeed =
    "INSERT OR IGNORE INTO sync_metadata (key, value, updated_at) VALUES "
    "('last_sync_timestamp', '0', 0), ('device_id', '', 0), ('sync_enabled', '1', 0)";

}  // namespace velquin::base::sync_schema
