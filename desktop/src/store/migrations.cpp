/*
 * Brings a local database up to the current schema and records in its _migrations table which
 * steps it has had. run_migrations creates that table, then walks kMigrations in order: applied
 * looks a step up by name, and apply runs the missing ones and records each in the same
 * transaction where it can open one. The SQL texts use conditional creation, so a step that ran
 * without being recorded can run again. The first error ends the walk, and a later call resumes at
 * the first unrecorded step.
 */
#include "desktop/src/store/migrations.hpp"

#include <ctime>
#include <string>

#include "base/static_text.hpp"
#include "base/sync_schema.hpp"
#include "desktop/src/store/stdout_line.hpp"

namespace velquin::store {

namespace {

// clipboard_search is an external-content index: it stores the search terms but reads column
// values back from clipboard_items by rowid. The triggers must therefore keep the two in step.
// FTS5 removes an entry through the special 'delete' insert, which needs the exact old values to
// find the terms, so an update first deletes with old.* and then inserts new.*. A column added to
// the index has to be added to all three triggers as well. The closing rebuild reads the whole
// table again, so repeating it adds no duplicates.
constexpr std::string_view k001ClipboardItems = R"sql(
CREATE TABLE IF NOT EXISTS clipboard_items (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    organization_id TEXT NOT NULL,
    content_type TEXT NOT NULL,
    content_text TEXT,
    content_data BLOB,
    content_metadata TEXT,
    title TEXT,
    description TEXT,
    tags TEXT,
    is_favorite INTEGER DEFAULT 0,
    is_pinned INTEGER DEFAULT 0,
    source_app TEXT,
    source_device TEXT,
    sync_status TEXT DEFAULT 'pending',
    last_synced_at INTEGER,
    server_id TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    accessed_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_clipboard_created ON clipboard_items(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_clipboard_favorite ON clipboard_items(is_favorite) WHERE is_favorite = 1;
CREATE INDEX IF NOT EXISTS idx_clipboard_pinned ON clipboard_items(is_pinned) WHERE is_pinned = 1;
CREATE INDEX IF NOT EXISTS idx_clipboard_sync_status ON clipboard_items(sync_status);
CREATE INDEX IF NOT EXISTS idx_clipboard_content_type ON clipboard_items(content_type);
CREATE VIRTUAL TABLE IF NOT EXISTS clipboard_search USING fts5(
    id UNINDEXED,
    title,
    description,
    content_text,
    content='clipboard_items',
    content_rowid='rowid'
);
CREATE TRIGGER IF NOT EXISTS clipboard_ai AFTER INSERT ON clipboard_items BEGIN
    INSERT INTO clipboard_search(rowid, id, title, description, content_text)
    VALUES (new.rowid, new.id, new.title, new.description, new.content_text);
END;
CREATE TRIGGER IF NOT EXISTS clipboard_ad AFTER DELETE ON clipboard_items BEGIN
    INSERT INTO clipboard_search(clipboard_search, rowid, id, title, description, content_text)
    VALUES ('delete', old.rowid, old.id, old.title, old.description, old.content_text);
END;
CREATE TRIGGER IF NOT EXISTS clipboard_au AFTER UPDATE ON clipboard_items BEGIN
    INSERT INTO clipboard_search(clipboard_search, rowid, id, title, description, content_text)
    VALUES ('delete', old.rowid, old.id, old.title, old.description, old.content_text);
    INSERT INTO clipboard_search(rowid, id, title, description, content_text)
    VALUES (new.rowid, new.id, new.title, new.description, new.content_text);
END;
-- The triggers only index rows written from now on; rows the table held
-- before (the sidecar's, or a file that lost its index) are indexed here.
INSERT INTO clipboard_search(clipboard_search) VALUES ('rebuild');
)sql";

// shortcut_key is unique across the whole file, not per user: two users in one database cannot
// both hold the same key, even if one of the shortcuts is disabled.
constexpr std::string_view k002Shortcuts = R"sql(
CREATE TABLE IF NOT EXISTS shortcuts (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    name TEXT NOT NULL,
    description TEXT,
    shortcut_key TEXT NOT NULL UNIQUE,
    action_type TEXT NOT NULL,
    action_config TEXT,
    is_global INTEGER DEFAULT 1,
    app_filter TEXT,
    is_enabled INTEGER DEFAULT 1,
    sync_status TEXT DEFAULT 'pending',
    server_id TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    last_used_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_shortcuts_enabled ON shortcuts(is_enabled) WHERE is_enabled = 1;
CREATE INDEX IF NOT EXISTS idx_shortcuts_sync ON shortcuts(sync_status);
)sql";

// user_id is the primary key, so a user has at most one row. An insert needs only user_id and the
// two times; the defaults fill the rest. Changing a default here does not reach databases that
// already have the table.
constexpr std::string_view k003UserPreferences = R"sql(
CREATE TABLE IF NOT EXISTS user_preferences (
    user_id TEXT PRIMARY KEY,
    theme TEXT DEFAULT 'system',
    language TEXT DEFAULT 'en',
    clipboard_history_limit INTEGER DEFAULT 1000,
    clipboard_auto_sync INTEGER DEFAULT 1,
    clipboard_auto_paste INTEGER DEFAULT 0,
    clipboard_sound_enabled INTEGER DEFAULT 1,
    search_fuzzy_enabled INTEGER DEFAULT 1,
    search_case_sensitive INTEGER DEFAULT 0,
    exclude_passwords INTEGER DEFAULT 1,
    exclude_credit_cards INTEGER DEFAULT 1,
    auto_clear_after_days INTEGER DEFAULT 30,
    notifications_enabled INTEGER DEFAULT 1,
    notification_sound INTEGER DEFAULT 1,
    advanced_settings TEXT DEFAULT '{}',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
)sql";

// Deleting a collection sets parent_id to NULL in its children, which move to the top level and
// are not deleted. Its collection_items rows go with it, but the clipboard items they point to
// stay. These actions work only while the connection has foreign_keys on. The pair of ids is the
// primary key, so an item can be in many collections but only once in each.
constexpr std::string_view k004Collections = R"sql(
CREATE TABLE IF NOT EXISTS collections (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    organization_id TEXT NOT NULL DEFAULT '',
    name TEXT NOT NULL,
    description TEXT,
    parent_id TEXT,
    is_folder INTEGER DEFAULT 0,
    color TEXT,
    icon TEXT,
    is_shared INTEGER DEFAULT 0,
    sort_order INTEGER DEFAULT 0,
    version INTEGER DEFAULT 1,
    sync_status TEXT DEFAULT 'pending',
    server_id TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    FOREIGN KEY (parent_id) REFERENCES collections(id) ON DELETE SET NULL
);
CREATE TABLE IF NOT EXISTS collection_items (
    collection_id TEXT NOT NULL,
    clipboard_item_id TEXT NOT NULL,
    sort_order INTEGER DEFAULT 0,
    added_at INTEGER NOT NULL,
    PRIMARY KEY (collection_id, clipboard_item_id),
    FOREIGN KEY (collection_id) REFERENCES collections(id) ON DELETE CASCADE,
    FOREIGN KEY (clipboard_item_id) REFERENCES clipboard_items(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_collections_user ON collections(user_id);
CREATE INDEX IF NOT EXISTS idx_collection_items_collection ON collection_items(collection_id);
CREATE INDEX IF NOT EXISTS idx_collection_items_clipboard ON collection_items(clipboard_item_id);
)sql";

// The sync tables in the layout the sidecar shares.
constexpr std::string_view kLineBreak = "\n";
constexpr std::string_view kStatementEnd = ";\n";
// The table comes before its two indexes because execute_batch runs the text from the front, and
// an index needs its table to exist.
constexpr std::string_view k005SyncQueue =
    base::kJoined<kLineBreak, base::sync_schema::kSyncQueueTable, kStatementEnd,
                  base::sync_schema::kSyncQueueStatusIndex, kStatementEnd,
                  base::sync_schema::kSyncQueueCreatedIndex, kStatementEnd>;

// Kept as a text of its own so that it can be joined to the shared sync texts below. It carries
// its own closing semicolon, so no kStatementEnd follows it there.
constexpr std::string_view kDeviceInfo = R"sql(CREATE TABLE IF NOT EXISTS device_info (
    id TEXT PRIMARY KEY,
    device_name TEXT NOT NULL,
    device_type TEXT NOT NULL,
    device_os TEXT NOT NULL,
    app_version TEXT,
    is_active INTEGER DEFAULT 1,
    last_seen_at INTEGER NOT NULL,
    created_at INTEGER NOT NULL
);
)sql";
// The seed comes after the table it fills. If this step runs again, the seed runs again too, so it
// has to accept rows that are already there.
constexpr std::string_view k006SyncMetadata =
    base::kJoined<kLineBreak, base::sync_schema::kSyncMetadataTable, kStatementEnd,
                  base::sync_schema::kSyncMetadataSeed, kStatementEnd, kDeviceInfo>;

// A request cannot exist without its collection: deleting the collection deletes its requests, and
// through 009 their saved versions as well. Child collections behave differently and only lose
// their parent.
constexpr std::string_view k007Requests = R"sql(
CREATE TABLE IF NOT EXISTS requests (
    id TEXT PRIMARY KEY,
    collection_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    name TEXT NOT NULL,
    description TEXT,
    method TEXT NOT NULL DEFAULT 'GET',
    url TEXT NOT NULL DEFAULT '',
    headers TEXT,
    body_type TEXT,
    body_content TEXT,
    body_form_data TEXT,
    auth_type TEXT,
    auth_config TEXT,
    timeout_ms INTEGER DEFAULT 30000,
    follow_redirects INTEGER DEFAULT 1,
    pre_request_script TEXT,
    post_request_script TEXT,
    sort_order INTEGER DEFAULT 0,
    version INTEGER DEFAULT 1,
    sync_status TEXT DEFAULT 'pending',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    FOREIGN KEY (collection_id) REFERENCES collections(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_requests_collection ON requests(collection_id);
CREATE INDEX IF NOT EXISTS idx_requests_user ON requests(user_id);
)sql";

// The name is not unique, so one user can have two environments called the same; rows are told
// apart by id.
constexpr std::string_view k008Environments = R"sql(
CREATE TABLE IF NOT EXISTS environments (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    name TEXT NOT NULL,
    variables TEXT,
    sync_status TEXT DEFAULT 'pending',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_environments_user ON environments(user_id);
)sql";

// Holds copies of a request's fields, so later edits to the request leave them unchanged; the
// timeout, redirect setting and scripts are not among them. When left out, created_at becomes UTC
// text such as "2024-01-31 12:00:00", unlike the integer times of the other tables, so Row::i64
// would reject it.
constexpr std::string_view k009RequestVersions = R"sql(
CREATE TABLE IF NOT EXISTS request_versions (
    id TEXT PRIMARY KEY,
    request_id TEXT NOT NULL,
    name TEXT NOT NULL,
    description TEXT,
    method TEXT NOT NULL,
    url TEXT NOT NULL,
    headers TEXT,
    body_type TEXT,
    body_content TEXT,
    body_form_data TEXT,
    auth_type TEXT,
    auth_config TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    created_by_user_id TEXT,
    FOREIGN KEY(request_id) REFERENCES requests(id) ON DELETE CASCADE
);
)sql";

// Array order is run order, and the name is what _migrations remembers. Renaming an entry makes it
// run again on existing databases, while editing the SQL of an applied entry has no effect on
// them. A schema change for existing files therefore needs a new entry at the end.
constexpr Migration kMigrations[] = {
    {"001_clipboard_items", k001ClipboardItems},
    {"002_shortcuts", k002Shortcuts},
    {"003_user_preferences", k003UserPreferences},
    {"004_collections", k004Collections},
    {"005_sync_queue", k005SyncQueue},
    {"006_sync_metadata", k006SyncMetadata},
    {"007_requests", k007Requests},
    {"008_environments", k008Environments},
    {"009_request_versions", k009RequestVersions},
};

// This must stay a single statement, because execute runs only the first. UNIQUE on name stops a
// step from being recorded twice.
constexpr std::string_view kCreateMigrations =
    "CREATE TABLE IF NOT EXISTS _migrations (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, "
    "applied_at INTEGER NOT NULL)";

// Compares names only, not the SQL behind them. COUNT gives one row even when nothing matches, so
// the callback sets count to 0 or, as names are unique, 1.
bool applied(Connection& conn, std::string_view name) {
  int64_t count = 0;
  auto st = conn.query("SELECT COUNT(*) FROM _migrations WHERE name = ?1", {Param(name)},
                       [&](const Row& row) -> base::Status {
                         auto n = row.i64(0);
                         if (!n) return base::fail(n.error());
                         count = *n;
                         return {};
                       });
  // A failed count reads as not applied: the conditional statements make a
  // second run harmless, and the record step then reports the conflict.
  return st && count != 0;
}

// Runs the migration's statements and records it, in one commit: a new file
// then costs nine syncs to the disk instead of one for each of its ~45
// statements. A failing statement still leaves what ran before it in effect
// (it is committed), exactly as if each statement had committed on its own.
base::Status apply(Connection& conn, const Migration& m) {
  // The raw handle is needed for sqlite3_get_autocommit, which is non-zero when no transaction is
  // open.
  sqlite3* db = conn.raw();
  // IMMEDIATE takes the write lock first (waiting out the sidecar's), so a read
  // lock held inside the transaction never meets a writer in a deadlock.
  const bool own = sqlite3_get_autocommit(db) != 0 && conn.execute("BEGIN IMMEDIATE").has_value();
  // Ends only a transaction that apply began. If the caller already had one open, committing is
  // left to the caller; if BEGIN failed, for example after waiting out the busy timeout, each
  // statement has committed by itself and nothing is left to end.
  auto finish = [&](base::Status result) -> base::Status {
    // SQLite may have rolled the transaction back itself (a full disk, say).
    if (!own || sqlite3_get_autocommit(db) != 0) return result;
    // COMMIT is issued for a failed result too, which is what keeps the statements that ran before
    // the failure. If COMMIT itself fails, the transaction can still be open, and ROLLBACK closes
    // it so that the connection does not stay inside it.
    if (auto st = conn.execute("COMMIT"); !st) {
      (void)conn.execute("ROLLBACK");
      // The first error wins: a failed COMMIT is reported only when the statements before it
      // succeeded.
      return result ? st : result;
    }
    return result;
  };
  // No record is written after a failure, so the next run starts this migration again from its
  // first statement and passes over the tables and indexes already made.
  if (auto st = conn.execute_batch(m.sql); !st) return finish(st);
  auto now = static_cast<int64_t>(std::time(nullptr));
  // The insert runs before finish is entered, so the record lands in the same commit as the
  // schema. The time in seconds is bound as text, and the INTEGER affinity of applied_at turns it
  // into an integer when stored.
  return finish(conn.execute("INSERT INTO _migrations (name, applied_at) VALUES (?1, ?2)",
                             {Param(m.name), Param(std::to_string(now))}));
}

}  // namespace

// The span views a constant array with static storage, so it stays valid for the whole run of the
// program.
std::span<const Migration> migrations() { return kMigrations; }

// Can be called on each open: a current database passes through without printing. One that has
// recorded 001 to 006 skips those six and runs 007, 008 and 009. The caller must keep other
// threads off conn meanwhile.
base::Status run_migrations(Connection& conn) {
  if (auto st = conn.execute(kCreateMigrations); !st) return st;
  for (const Migration& m : kMigrations) {
    if (applied(conn, m.name)) continue;
    print_line("Running migration: " + std::string(m.name));
    // Stops here because later steps build on earlier ones, such as 009 on the requests table of
    // 007. Steps already committed stay recorded.
    if (auto st = apply(conn, m); !st) return st;
    print_line("✓ Migration " + std::string(m.name) + " applied");
  }
  return {};
}

}  // namespace velquin::store
