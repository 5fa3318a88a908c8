// Runs the schema text and steps against real SQLite files through the raw C
// API, the way migrateSQLite does, so layout faults show up without the rest
// of the database layer.
#include "internal/database/sqlite_schema.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/database/database.hpp"

namespace velquin::database {
namespace {

namespace fs = std::filesystem;

// Owns one temporary directory for the length of a test. Declare it before any File opened inside
// it: locals are destroyed in reverse order, so the connection closes first and the directory is
// removed after.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp overwrites the six X characters in place with a unique suffix, so the template has
    // to live in a mutable string rather than a literal.
    std::string tmpl = (fs::temp_directory_path() / "velquin-schema-XXXXXX").string();
    // path_ is set only once the directory exists. An empty path_ is how the destructor knows that
    // there is nothing to remove.
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    // The error_code overload reports a failed removal through ec instead of throwing. An
    // exception leaving a destructor would end the whole test program.
    std::error_code ec;
    // Removes the directory with everything in it, so files that SQLite puts beside the database
    // go too.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  // Only builds the path and creates nothing; sqlite3_open makes the file on first use. Asking
  // twice for the same name gives the same path, which is how tests reopen a file.
  std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// One connection with foreign keys on, as the sidecar opens its file.
class File {
 public:
  // A failure to open is recorded but does not stop the constructor. SQLite normally hands back a
  // handle even when opening fails, so the error message can be read from db_ and the destructor
  // still has to close it.
  explicit File(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
      ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
    }
    // SQLite keeps this setting per connection, not in the file, so each new File has to turn it
    // on. With it off, the cascades, the emptied references and the refused deletes that the tests
    // expect would not happen. It also has no effect inside a transaction, so it is set right
    // after opening.
    EXPECT_EQ(Exec("PRAGMA foreign_keys = ON"), "");
  }
  // sqlite3_close refuses to close while a prepared statement is still alive. Rows finalizes its
  // statement before it returns, which leaves none open here.
  ~File() { sqlite3_close(db_); }
  // The object owns the raw handle, so a copy would close the same connection twice.
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Empty on success, SQLite's message otherwise.
  std::string Exec(std::string_view sql) {
    char* err = nullptr;
    // sqlite3_exec reads up to a NUL, which a string_view does not promise to have, so the text is
    // copied into a string first.
    const std::string text(sql);
    // Runs all statements in the text in turn and stops at the first one that fails. Outside a
    // transaction, the statements before the failing one keep their effect. The tests rely on this
    // call for their scripts of several statements.
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return "";
    // The message belongs to SQLite's allocator, so it is copied before sqlite3_free releases it.
    // Freeing a null pointer does nothing, so the fallback text needs no separate path.
    std::string msg = err != nullptr ? err : "unknown error";
    sqlite3_free(err);
    return msg;
  }

  // Every row of the result, columns joined by '|', NULL as "NULL".
  std::vector<std::string> Rows(std::string_view sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* stmt = nullptr;
    // The length is passed, so the text needs no NUL at its end. Only the first statement is
    // compiled and anything after it is ignored; scripts belong in Exec.
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK) {
      // Records the failure and returns no rows, so the calling test carries on and its own
      // comparison usually fails as well. The query is printed to show which one was wrong.
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) row += '|';
        // SQLite turns numbers into text here, so expected values are written as strings and a
        // TRUE column reads as "1". The pointer is null for SQL NULL and stays valid only until
        // the next step, so its bytes are appended at once.
        const auto* v = sqlite3_column_text(stmt, i);
        row += v != nullptr ? reinterpret_cast<const char*>(v) : "NULL";
      }
      rows.push_back(std::move(row));
    }
    // Needed on the way out because an unfinalized statement would keep sqlite3_close from closing
    // the connection.
    sqlite3_finalize(stmt);
    return rows;
  }

  // For queries that must give exactly one row. Any other count returns a marker such as "<0
  // rows>" or "<2 rows>", so a plain EXPECT_EQ fails and its message shows how many rows came
  // back. Several columns still arrive joined, for example "m1|NULL".
  std::string One(std::string_view sql) {
    auto rows = Rows(sql);
    return rows.size() == 1 ? rows[0] : "<" + std::to_string(rows.size()) + " rows>";
  }

  // The schema text, then every step; returns the names of the failing steps.
  std::vector<std::string> Migrate() {
    // The schema text has to succeed as a whole, on a new file and on an old one alike. It runs
    // before the steps, which is why steps that add a column fail on a new file: the text has
    // already made the table with that column.
    EXPECT_EQ(Exec(kSQLiteSchema), "");
    std::vector<std::string> failed;
    for (const auto& step : SQLiteMigrationSteps()) {
      // A failing step does not stop the loop, so later steps still run. Only the name is kept, in
      // step order, and tests compare the whole list: both a missing and an unexpected failure
      // show up.
      if (!Exec(step.sql).empty()) failed.emplace_back(step.name);
    }
    return failed;
  }

  // Counts the rows inserted, updated or deleted since this connection was opened. Zero therefore
  // says something about an opening only when the File is new and has done no other writes.
  int TotalChanges() { return sqlite3_total_changes(db_); }

 private:
  // Null until sqlite3_open fills it in; sqlite3_close accepts null.
  sqlite3* db_ = nullptr;
};

// Puts sep between the parts: {"a", "b"} with ", " gives "a, b", and an empty list gives an empty
// string, which is how Layout writes "none". The separator depends on out having text already, so
// empty parts at the front add nothing.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Every table in creation order, written out from the documented layout:
// columns with their types, the NOT NULL columns, the defaults other than
// CURRENT_TIMESTAMP as SQLite keeps them, and the references by column.
struct Layout {
  const char* table;
  // "name TYPE" pairs joined by ", " in column order. The match is exact, so a reordered column or
  // a type changed from TIMESTAMP to DATETIME fails.
  const char* columns;
  // Space-separated, in column order, holding just the columns declared NOT NULL. In SQLite a TEXT
  // PRIMARY KEY does not imply NOT NULL, so `id` is absent, while team_members lists both of its
  // key columns.
  const char* not_null;
  // "name=expression" pairs, with the expression as the text in the CREATE statement. Quotes are
  // part of it, as in role='viewer', and is_favorite=0 differs from is_folder=FALSE although both
  // store 0.
  const char* defaults;
  // "column>table ACTION" entries sorted by column name and joined by ", ", where the action is
  // the one for deletes. Two references look like "collection_id>collections CASCADE,
  // environment_id>environments SET NULL".
  const char* references;
};

// The order counts, because NewFile compares it with the order in which SQLite recorded the
// tables. The first 30 entries come from the schema text; sync_queue, sync_metadata and
// device_info exist only through their steps and so come last. A table added by a new step belongs
// at the end.
const Layout kLayouts[] = {
    {"collections",
     "id TEXT, user_id TEXT, name TEXT, description TEXT, parent_id TEXT, is_folder BOOLEAN, "
     "sort_order INTEGER, version INTEGER, created_at TIMESTAMP, updated_at TIMESTAMP",
     "user_id name", "is_folder=FALSE sort_order=0 version=1", "parent_id>collections CASCADE"},
    {"requests",
     "id TEXT, collection_id TEXT, user_id TEXT, name TEXT, description TEXT, method TEXT, "
     "url TEXT, headers TEXT, body_type TEXT, body_content TEXT, body_form_data TEXT, "
     "auth_type TEXT, auth_config TEXT, timeout_ms INTEGER, follow_redirects BOOLEAN, "
     "pre_request_script TEXT, post_request_script TEXT, sort_order INTEGER, version INTEGER, "
     "created_at TIMESTAMP, updated_at TIMESTAMP, created_by_device_id TEXT, "
     "updated_by_device_id TEXT",
     "collection_id user_id name method url",
     "timeout_ms=5000 follow_redirects=TRUE sort_order=0 version=1",
     "collection_id>collections CASCADE"},
    {"environments",
     "id TEXT, user_id TEXT, name TEXT, variables TEXT, is_shared BOOLEAN, "
     "created_at TIMESTAMP, updated_at TIMESTAMP",
     "user_id name", "is_shared=FALSE", ""},
    {"request_history",
     "id TEXT, user_id TEXT, request_id TEXT, method TEXT, url TEXT, headers TEXT, body TEXT, "
     "response_status INTEGER, response_headers TEXT, response_body TEXT, "
     "response_size INTEGER, duration_ms INTEGER, executed_at TIMESTAMP",
     "user_id method url", "", ""},
    {"request_examples",
     "id TEXT, request_id TEXT, name TEXT, status_code INTEGER, status_text TEXT, headers TEXT, "
     "body TEXT, created_at TIMESTAMP",
     "request_id name", "", "request_id>requests CASCADE"},
    {"users",
     "id TEXT, email TEXT, name TEXT, avatar_url TEXT, created_at TIMESTAMP, "
     "updated_at TIMESTAMP",
     "email", "", ""},
    {"teams", "id TEXT, name TEXT, owner_id TEXT, created_at TIMESTAMP, updated_at TIMESTAMP",
     "name owner_id", "", "owner_id>users CASCADE"},
    {"team_members", "team_id TEXT, user_id TEXT, role TEXT, joined_at TIMESTAMP",
     "team_id user_id role", "role='viewer'", "team_id>teams CASCADE, user_id>users CASCADE"},
    {"system_config",
     "id INTEGER, config_key TEXT, config_value TEXT, created_at TIMESTAMP, updated_at TIMESTAMP",
     "config_key config_value", "", ""},
    {"clipboard_items",
     "id TEXT, user_id TEXT, organization_id TEXT, content_type TEXT, content_text TEXT, "
     "content_data BLOB, content_metadata TEXT, title TEXT, description TEXT, tags TEXT, "
     "is_favorite BOOLEAN, is_pinned BOOLEAN, source_app TEXT, source_device TEXT, "
     "sync_status TEXT, last_synced_at TIMESTAMP, created_at TIMESTAMP, updated_at TIMESTAMP, "
     "accessed_at TIMESTAMP",
     "user_id organization_id content_type", "is_favorite=0 is_pinned=0 sync_status='synced'",
     "organization_id>teams CASCADE, user_id>users CASCADE"},
    {"mock_servers",
     "id TEXT, collection_id TEXT, name TEXT, environment_id TEXT, user_id TEXT, "
     "created_at TIMESTAMP, updated_at TIMESTAMP",
     "collection_id name user_id", "",
     "collection_id>collections CASCADE, environment_id>environments SET NULL"},
    {"projects",
     "id TEXT, user_id TEXT, organization_id TEXT, name TEXT, description TEXT, key TEXT, "
     "color TEXT, icon TEXT, visibility TEXT, status TEXT, columns TEXT, sort_order INTEGER, "
     "created_at TIMESTAMP, updated_at TIMESTAMP",
     "user_id name visibility status", "visibility='workspace' status='active' sort_order=0", ""},
    {"tasks",
     "id TEXT, project_id TEXT, user_id TEXT, organization_id TEXT, title TEXT, "
     "description TEXT, status TEXT, priority TEXT, assignee_id TEXT, due_date TIMESTAMP, "
     "request_id TEXT, attachments TEXT, tags TEXT, sort_order INTEGER, created_at TIMESTAMP, "
     "updated_at TIMESTAMP",
     "project_id user_id title status priority", "status='todo' priority='medium' sort_order=0",
     "project_id>projects CASCADE"},
    {"task_comments", "id TEXT, task_id TEXT, user_id TEXT, content TEXT, created_at TIMESTAMP",
     "task_id user_id content", "", "task_id>tasks CASCADE"},
    {"task_activities",
     "id TEXT, task_id TEXT, user_id TEXT, action TEXT, details TEXT, created_at TIMESTAMP",
     "task_id user_id action", "", "task_id>tasks CASCADE"},
    {"custom_fields",
     "id TEXT, project_id TEXT, name TEXT, field_type TEXT, config TEXT, sort_order INTEGER, "
     "is_required BOOLEAN, created_at TIMESTAMP, updated_at TIMESTAMP",
     "project_id name field_type", "sort_order=0 is_required=FALSE", "project_id>projects CASCADE"},
    {"task_custom_field_values",
     "id TEXT, task_id TEXT, field_id TEXT, value TEXT, created_at TIMESTAMP, "
     "updated_at TIMESTAMP",
     "task_id field_id", "", "field_id>custom_fields CASCADE, task_id>tasks CASCADE"},
    {"saved_views",
     "id TEXT, project_id TEXT, user_id TEXT, name TEXT, view_type TEXT, config TEXT, "
     "is_default BOOLEAN, sort_order INTEGER, created_at TIMESTAMP, updated_at TIMESTAMP",
     "project_id user_id name view_type", "view_type='list' is_default=FALSE sort_order=0",
     "project_id>projects CASCADE"},
    {"automation_rules",
     "id TEXT, project_id TEXT, user_id TEXT, name TEXT, trigger_type TEXT, conditions TEXT, "
     "actions TEXT, is_enabled BOOLEAN, created_at TIMESTAMP, updated_at TIMESTAMP",
     "project_id user_id name trigger_type actions", "is_enabled=TRUE",
     "project_id>projects CASCADE"},
    {"time_entries",
     "id TEXT, task_id TEXT, user_id TEXT, started_at TIMESTAMP, ended_at TIMESTAMP, "
     "duration_seconds INTEGER, note TEXT, timezone TEXT, source TEXT, source_ref_id TEXT, "
     "created_at TIMESTAMP, updated_at TIMESTAMP",
     "task_id user_id started_at", "duration_seconds=0 timezone='UTC' source='manual'",
     "task_id>tasks CASCADE"},
    {"notifications",
     "id TEXT, user_id TEXT, task_id TEXT, project_id TEXT, type TEXT, title TEXT, body TEXT, "
     "is_read BOOLEAN, created_at TIMESTAMP, read_at TIMESTAMP",
     "user_id type title", "is_read=FALSE", "project_id>projects CASCADE, task_id>tasks CASCADE"},
    {"task_relationships",
     "id TEXT, task_id TEXT, related_task_id TEXT, relation_type TEXT, created_by_user_id TEXT, "
     "created_at TIMESTAMP",
     "task_id related_task_id relation_type created_by_user_id", "",
     "related_task_id>tasks CASCADE, task_id>tasks CASCADE"},
    {"project_docs",
     "id TEXT, project_id TEXT, task_id TEXT, user_id TEXT, title TEXT, content TEXT, "
     "created_at TIMESTAMP, updated_at TIMESTAMP",
     "project_id user_id title", "", "project_id>projects CASCADE, task_id>tasks SET NULL"},
    {"project_forms",
     "id TEXT, project_id TEXT, user_id TEXT, name TEXT, config TEXT, is_enabled BOOLEAN, "
     "created_at TIMESTAMP, updated_at TIMESTAMP",
     "project_id user_id name", "is_enabled=TRUE", "project_id>projects CASCADE"},
    {"audit_logs",
     "id TEXT, user_id TEXT, action TEXT, resource_type TEXT, resource_id TEXT, "
     "ip_address TEXT, user_agent TEXT, status TEXT, details TEXT, created_at TIMESTAMP",
     "action", "", ""},
    {"organizations",
     "id TEXT, name TEXT, slug TEXT, description TEXT, logo_url TEXT, settings TEXT, "
     "owner_id TEXT, plan TEXT, status TEXT, created_at TIMESTAMP, updated_at TIMESTAMP",
     "name slug", "settings='{}' plan='free' status='active'", "owner_id>users CASCADE"},
    {"organization_members",
     "id TEXT, organization_id TEXT, user_id TEXT, role TEXT, invited_by TEXT, "
     "invited_at TIMESTAMP, joined_at TIMESTAMP, status TEXT, created_at TIMESTAMP",
     "organization_id user_id role", "role='member' status='active'",
     "organization_id>organizations CASCADE, user_id>users CASCADE"},
    {"organization_access_keys",
     "id TEXT, organization_id TEXT, name TEXT, token TEXT, token_prefix TEXT, created_by TEXT, "
     "last_used_at TIMESTAMP, created_at TIMESTAMP, revoked_at TIMESTAMP",
     "organization_id name token token_prefix created_by", "token_prefix='atk_'",
     "created_by>users NO ACTION, organization_id>organizations CASCADE"},
    {"request_versions",
     "id TEXT, request_id TEXT, name TEXT, description TEXT, method TEXT, url TEXT, "
     "headers TEXT, body_type TEXT, body_content TEXT, body_form_data TEXT, auth_type TEXT, "
     "auth_config TEXT, created_at DATETIME, created_by_user_id TEXT",
     "request_id name method url", "", "request_id>requests CASCADE"},
    {"workspaces",
     "id TEXT, user_id TEXT, name TEXT, type TEXT, config TEXT, is_active BOOLEAN, "
     "created_at TIMESTAMP, updated_at TIMESTAMP",
     "user_id name type config", "config='{}' is_active=FALSE", ""},
    {"sync_queue",
     "id TEXT, item_type TEXT, item_id TEXT, operation TEXT, payload TEXT, status TEXT, "
     "retry_count INTEGER, error_message TEXT, created_at INTEGER, synced_at INTEGER",
     "item_type item_id operation payload created_at", "status='pending' retry_count=0", ""},
    {"sync_metadata", "key TEXT, value TEXT, updated_at INTEGER", "value updated_at", "", ""},
    {"device_info",
     "id TEXT, device_name TEXT, device_type TEXT, device_os TEXT, app_version TEXT, "
     "is_active INTEGER, last_seen_at INTEGER, created_at INTEGER",
     "device_name device_type device_os last_seen_at created_at", "is_active=1", ""},
};

// On a file the schema text made, these steps find their columns present.
const std::vector<std::string> kColumnSteps = {
    "pre_request_script",
    "post_request_script",
    "task_request_id",
    "project_columns",
    "task_attachments",
    "task_tags",
    "time_entries_timezone",
    "time_entries_source",
    "time_entries_source_ref",
    "request_history_body",
    "request_history_headers",
    "request_history_response_status",
    "request_history_duration_ms",
    "request_history_user_id",
    "request_history_response_body",
    "request_history_response_headers",
    "request_history_response_size",
    "environments_is_shared",
    "tasks_organization_id",
};

// Rows as kSeedQuery returns them, key|value|updated_at in key order. updated_at is 0 in each,
// which tells a seed row from one written later with a real time.
const std::vector<std::string> kSeedRows = {
    "device_id||0",
    "last_sync_timestamp|0|0",
    "sync_enabled|1|0",
};

// Sorting by key makes the result independent of insertion order. That matters when a deleted row
// is inserted again and lands after the others.
constexpr const char* kSeedQuery = "SELECT key, value, updated_at FROM sync_metadata ORDER BY key";

// Checks the text and the step list as data, without opening a database. A stray line ending or a
// renamed step fails here, where the cause is easy to see.
TEST(SQLiteSchema, TextIsCrlfAndStepsAreSingleStatements) {
  const std::string_view s = kSQLiteSchema;
  ASSERT_TRUE(s.ends_with("\r\n"));
  // Reads the byte just past the view, which is valid only because the header promises a NUL
  // there. It goes through data() since the view's own operator[] does not allow an index equal to
  // size().
  EXPECT_EQ(s.data()[s.size()], '\0');
  for (std::size_t i = s.find('\n'); i != std::string_view::npos; i = s.find('\n', i + 1)) {
    // The i > 0 test comes first so that a newline at byte 0 fails the assertion instead of
    // reading s[-1].
    ASSERT_TRUE(i > 0 && s[i - 1] == '\r') << "bare LF at byte " << i;
  }
  // A case-sensitive search for substrings, not for SQL keywords. Lowercase names such as
  // saved_views and view_type pass, but any of these words in capitals would fail, even inside a
  // longer word or an SQL comment.
  for (const char* banned : {"TRIGGER", "VIEW", "CHECK", "INSERT", "VIRTUAL"}) {
    EXPECT_EQ(s.find(banned), std::string_view::npos) << banned;
  }
  // Compares the characters, not the addresses, so the function may return any view of the same
  // text.
  EXPECT_EQ(SQLiteSchema(), kSQLiteSchema);

  // The names show up in the log, and their order is the file format's history.
  const std::vector<std::string_view> names = {
      "pre_request_script",
      "post_request_script",
      "task_request_id",
      "project_columns",
      "task_attachments",
      "task_tags",
      "create_task_comments",
      "create_task_activities",
      "create_custom_fields",
      "create_task_custom_field_values",
      "create_saved_views",
      "create_automation_rules",
      "create_time_entries",
      "time_entries_timezone",
      "time_entries_source",
      "time_entries_source_ref",
      "create_notifications",
      "create_task_relationships",
      "create_project_docs",
      "create_project_forms",
      "request_history_body",
      "request_history_headers",
      "request_history_response_status",
      "request_history_duration_ms",
      "request_history_user_id",
      "request_history_response_body",
      "request_history_response_headers",
      "request_history_response_size",
      "create_audit_logs",
      "create_audit_logs_idx_user",
      "create_audit_logs_idx_created",
      "create_organizations",
      "create_organizations_idx_slug",
      "create_organization_members",
      "create_organization_members_idx_org",
      "create_organization_members_idx_user",
      "create_organization_access_keys",
      "create_organization_access_keys_idx_token",
      "create_organization_access_keys_idx_org",
      "create_request_versions",
      "create_request_versions_idx_request_id",
      "environments_is_shared",
      "tasks_organization_id",
      "create_sync_queue",
      "idx_sync_queue_status",
      "idx_sync_queue_created",
      "create_sync_metadata",
      "insert_sync_metadata",
      "create_device_info",
      "create_workspaces",
      "create_workspaces_idx_user",
      "create_requests_idx_collection",
      "create_collections_idx_parent",
      "create_request_examples_idx_request",
  };
  std::vector<std::string_view> got;
  for (const auto& step : SQLiteMigrationSteps()) {
    got.push_back(step.name);
    // None of the statements holds a ';' inside a literal, so any ';' would
    // be a second statement.
    EXPECT_EQ(step.sql.find(';'), std::string_view::npos) << step.name;
  }
  // One comparison covers the count, the spelling and the order. Appending a step means appending
  // its name to the list above; a step inserted in the middle fails here.
  EXPECT_EQ(got, names);
}

// Covers the path of a file that does not exist yet: the text and all the steps run, then the
// resulting tables, indexes and seed rows are compared with complete lists, so additions are
// caught as well as losses.
TEST(SQLiteSchema, NewFile) {
  ScratchDir dir;
  File db(dir.file("new.db"));
  // Of the 54 steps, exactly the 19 that add a column may fail here. The other 35 must succeed
  // even where the schema text has already created the same table or index.
  EXPECT_EQ(db.Migrate(), kColumnSteps);

  std::vector<std::string> tables;
  // The expected list is taken from kLayouts, so a new table has to be described there before this
  // test passes again.
  for (const auto& l : kLayouts) tables.emplace_back(l.table);
  // SQLite creates sqlite_sequence itself once a table uses AUTOINCREMENT, so it is left out.
  // Nothing has been dropped in this new file, so the rowid order of sqlite_master is the order of
  // creation.
  EXPECT_EQ(db.Rows("SELECT name FROM sqlite_master WHERE type = 'table' "
                    "AND name != 'sqlite_sequence' ORDER BY rowid"),
            tables);
  // Only system_config counts its keys up by itself.
  EXPECT_EQ(db.Rows("SELECT name FROM sqlite_master WHERE sql LIKE '%AUTOINCREMENT%'"),
            std::vector<std::string>{"system_config"});

  // Each entry is table|index|columns, in order of creation. The first 33 come from the schema
  // text and the last five from steps: two on sync_queue, then the three on requests, collections
  // and request_examples. Column order within an index is part of the check, as in
  // user_id,is_read.
  const std::vector<std::string> indexes = {
      "system_config|idx_system_config_key|config_key",
      "clipboard_items|idx_clipboard_items_user|user_id",
      "clipboard_items|idx_clipboard_items_org|organization_id",
      "mock_servers|idx_mock_servers_collection|collection_id",
      "projects|idx_projects_user|user_id",
      "projects|idx_projects_org|organization_id",
      "projects|idx_projects_status|status",
      "tasks|idx_tasks_project|project_id",
      "tasks|idx_tasks_user|user_id",
      "tasks|idx_tasks_status|status",
      "tasks|idx_tasks_assignee|assignee_id",
      "task_comments|idx_task_comments_task|task_id",
      "task_activities|idx_task_activities_task|task_id",
      "custom_fields|idx_custom_fields_project|project_id",
      "task_custom_field_values|idx_task_custom_field_values_task|task_id",
      "task_custom_field_values|idx_task_custom_field_values_field|field_id",
      "saved_views|idx_saved_views_project|project_id",
      "automation_rules|idx_automation_rules_project|project_id",
      "time_entries|idx_time_entries_task|task_id",
      "time_entries|idx_time_entries_user|user_id",
      "notifications|idx_notifications_user|user_id,is_read",
      "task_relationships|idx_task_relationships_task|task_id",
      "project_docs|idx_project_docs_project|project_id",
      "project_forms|idx_project_forms_project|project_id",
      "audit_logs|idx_audit_logs_user_id|user_id",
      "audit_logs|idx_audit_logs_created_at|created_at",
      "organizations|idx_organizations_slug|slug",
      "organization_members|idx_org_members_org_id|organization_id",
      "organization_members|idx_org_members_user_id|user_id",
      "organization_access_keys|idx_org_access_keys_token|token",
      "organization_access_keys|idx_org_access_keys_org_id|organization_id",
      "request_versions|idx_request_versions_request_id|request_id",
      "workspaces|idx_workspaces_user_id|user_id",
      "sync_queue|idx_sync_queue_status|status",
      "sync_queue|idx_sync_queue_created|created_at",
      "requests|idx_requests_collection|collection_id",
      "collections|idx_collections_parent|parent_id",
      "request_examples|idx_request_examples_request|request_id,created_at",
  };
  // The inner query sorts the index columns by position before group_concat joins them. Indexes
  // that SQLite makes by itself for primary keys and UNIQUE constraints carry the
  // sqlite_autoindex_ prefix and are skipped; TablesMatchTheirLayout covers those constraints.
  EXPECT_EQ(db.Rows("SELECT tbl_name, name, (SELECT group_concat(name) FROM "
                    "(SELECT name FROM pragma_index_info(m.name) ORDER BY seqno)) "
                    "FROM sqlite_master AS m WHERE type = 'index' "
                    "AND name NOT LIKE 'sqlite_autoindex_%' ORDER BY rowid"),
            indexes);
  // "1" means the index has a WHERE clause and covers only some of the rows. The column list above
  // would look the same without that clause, so it needs its own check.
  EXPECT_EQ(db.One("SELECT partial FROM pragma_index_list('sync_queue') "
                   "WHERE name = 'idx_sync_queue_status'"),
            "1");

  EXPECT_EQ(db.Rows(kSeedQuery), kSeedRows);
}

// Asks SQLite how it understood each table instead of comparing CREATE statements, so spacing and
// line breaks in the schema text do not matter, while a change in meaning does.
TEST(SQLiteSchema, TablesMatchTheirLayout) {
  ScratchDir dir;
  File db(dir.file("layout.db"));
  // The list of failed steps is dropped on purpose; NewFile already checks it for a new file.
  db.Migrate();

  // Keys other than a single `id`, and the UNIQUE constraints, by table.
  const std::map<std::string, std::string> primary_keys = {{"team_members", "team_id,user_id"},
                                                           {"sync_metadata", "key"}};
  // A table missing from this map must have no UNIQUE constraint at all, so adding one to
  // users.email, for example, would fail. Columns are listed in the order of the constraint.
  const std::map<std::string, std::string> uniques = {
      {"system_config", "config_key"},
      {"task_custom_field_values", "task_id,field_id"},
      {"task_relationships", "task_id,related_task_id,relation_type"},
      {"organizations", "slug"},
      {"organization_access_keys", "token"}};

  for (const auto& l : kLayouts) {
    SCOPED_TRACE(l.table);
    // Rows takes plain SQL without bound values, so the name is put in as a quoted literal. The
    // names come from kLayouts above and contain no quotes.
    const std::string t = std::string("'") + l.table + "'";
    EXPECT_EQ(
        Join(db.Rows("SELECT name || ' ' || type FROM pragma_table_info(" + t + ") ORDER BY cid"),
             ", "),
        l.columns);
    // "notnull" is in double quotes because SQLite also knows NOTNULL as an operator; the quotes
    // make it a column name.
    EXPECT_EQ(Join(db.Rows("SELECT name FROM pragma_table_info(" + t +
                           ") WHERE \"notnull\" ORDER BY cid"),
                   " "),
              l.not_null);
    // A column without a default has a NULL dflt_value, and comparing NULL with != gives NULL, so
    // the WHERE clause drops it together with the CURRENT_TIMESTAMP columns.
    EXPECT_EQ(Join(db.Rows("SELECT name || '=' || dflt_value FROM pragma_table_info(" + t +
                           ") WHERE dflt_value != 'CURRENT_TIMESTAMP' ORDER BY cid"),
                   " "),
              l.defaults);
    // "from" and "table" are keywords and need the quotes. The explicit sort is there because
    // SQLite does not promise to list foreign keys in the order they were declared. The referenced
    // column and the action on update are not part of the string.
    EXPECT_EQ(Join(db.Rows("SELECT \"from\" || '>' || \"table\" || ' ' || on_delete "
                           "FROM pragma_foreign_key_list(" +
                           t + ") ORDER BY \"from\""),
                   ", "),
              l.references);
    const auto pk = primary_keys.find(l.table);
    // pk is 0 for columns outside the key and otherwise their position in it, counting from 1.
    // Sorting by it gives a composite key in key order, so team_members yields "team_id,user_id".
    // Tables missing from the map must be keyed by `id`.
    EXPECT_EQ(
        Join(db.Rows("SELECT name FROM pragma_table_info(" + t + ") WHERE pk > 0 ORDER BY pk"),
             ","),
        pk == primary_keys.end() ? "id" : pk->second);
    const auto unique = uniques.find(l.table);
    // origin is 'u' for an index made by a UNIQUE constraint, 'c' for one from CREATE INDEX and
    // 'pk' for a primary key. The filter thus keeps just the constraints, and ordinary indexes do
    // not show up here.
    EXPECT_EQ(Join(db.Rows("SELECT (SELECT group_concat(name) FROM (SELECT name FROM "
                           "pragma_index_info(il.name) ORDER BY seqno)) "
                           "FROM pragma_index_list(" +
                           t + ") AS il WHERE il.origin = 'u'"),
                   " "),
              unique == uniques.end() ? "" : unique->second);
  }
}

// The text and the steps run at every opening, so repeating them on a current file must leave both
// the layout and the rows alone.
TEST(SQLiteSchema, SecondOpeningChangesNothing) {
  ScratchDir dir;
  const std::string path = dir.file("again.db");
  std::vector<std::string> before;
  {
    // The inner scope closes the first connection, so the second File really reads the layout back
    // from disk and starts with its change count at zero.
    File db(path);
    db.Migrate();
    before = db.Rows("SELECT type, name, sql FROM sqlite_master ORDER BY rowid");
  }
  File db(path);
  // SQLite raises this number whenever the layout changes, so it has to be read before the second
  // Migrate to serve as the baseline.
  const std::string version = db.One("PRAGMA schema_version");
  EXPECT_EQ(db.Migrate(), kColumnSteps);
  EXPECT_EQ(db.One("PRAGMA schema_version"), version);
  // Shows that the seed step did not write its rows again. The connection is new, so any insert or
  // update during this run would make the count positive.
  EXPECT_EQ(db.TotalChanges(), 0);
  // Compares the stored CREATE statements too, so a table or index rebuilt under the same name
  // with other text would be noticed.
  EXPECT_EQ(db.Rows("SELECT type, name, sql FROM sqlite_master ORDER BY rowid"), before);
  EXPECT_EQ(db.Rows(kSeedQuery), kSeedRows);
}

// Starts from two tables that lack later columns. The schema text skips them because they exist,
// so only the steps can complete them; the other tables are created in full by the text.
TEST(SQLiteSchema, OlderLayoutIsBroughtUpToDate) {
  ScratchDir dir;
  const std::string path = dir.file("old.db");
  {
    File old(path);
    // The rows go in before the migration so that the test can see what rows already present read
    // in columns added later. request_history has five columns here, numbered 0 to 4, so the added
    // ones start at 5.
    ASSERT_EQ(old.Exec("CREATE TABLE environments (id TEXT PRIMARY KEY, user_id TEXT NOT NULL, "
                       "name TEXT NOT NULL, variables TEXT);"
                       "INSERT INTO environments (id, user_id, name) VALUES ('e1', 'u1', 'dev');"
                       "CREATE TABLE request_history (id TEXT PRIMARY KEY, request_id TEXT, "
                       "method TEXT NOT NULL, url TEXT NOT NULL, "
                       "executed_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);"
                       "INSERT INTO request_history (id, method, url) "
                       "VALUES ('h1', 'GET', 'http://127.0.0.1/');"),
              "");
  }
  File db(path);
  std::vector<std::string> want;
  for (const auto& name : kColumnSteps) {
    // Removes the nine steps that now have work to do: one for environments and eight for
    // request_history. The ten names that remain still find their columns present and must fail as
    // on a new file.
    if (name != "environments_is_shared" && !name.starts_with("request_history_")) {
      want.push_back(name);
    }
  }
  // The failures must shrink by exactly the steps whose columns were missing. This run also
  // changes the file, so the checks below depend on it having happened.
  EXPECT_EQ(db.Migrate(), want);

  // The row was written without this column and reads the added column's default, FALSE, which
  // SQLite returns as 0.
  EXPECT_EQ(db.One("SELECT is_shared FROM environments WHERE id = 'e1'"), "0");
  // The user_id step gives rows already present the value mock-user-id, whereas user_id in a new
  // file is NOT NULL without a default. The body and response_status columns have nothing to fall
  // back on and read as NULL.
  EXPECT_EQ(db.One("SELECT user_id, body, response_status FROM request_history WHERE id = 'h1'"),
            "mock-user-id|NULL|NULL");
  // Added columns go after the old ones, in step order.
  EXPECT_EQ(
      db.Rows("SELECT name FROM pragma_table_info('request_history') WHERE cid >= 5"),
      (std::vector<std::string>{"body", "headers", "response_status", "duration_ms", "user_id",
                                "response_body", "response_headers", "response_size"}));
  // A second opening finds nothing more to add.
  EXPECT_EQ(db.Migrate(), kColumnSteps);
}

// A file of the layout before the collection indexes, with a tree in it: the
// sidecar's own opening adds the indexes, keeps every row, and the reads of a
// collection's requests and folders use them.
TEST(SQLiteSchema, CollectionIndexesReachAnExistingFile) {
  ScratchDir dir;
  const std::string path = dir.file("existing.db");
  // Names of the three steps held back while the old file is built. They must match the step names
  // exactly, or the step would run and the file would already have its index.
  const std::vector<std::string_view> added = {"create_requests_idx_collection",
                                               "create_collections_idx_parent",
                                               "create_request_examples_idx_request"};
  {
    File old(path);
    ASSERT_EQ(old.Exec(kSQLiteSchema), "");
    for (const auto& step : SQLiteMigrationSteps()) {
      // Results are discarded because the column steps are bound to fail here, as on any file that
      // the schema text made.
      if (std::find(added.begin(), added.end(), step.name) == added.end()) (void)old.Exec(step.sql);
    }
    // A collection c1 holds folder f1, which holds two requests. Parents come before children
    // because this connection enforces foreign keys at each statement.
    ASSERT_EQ(old.Exec("INSERT INTO collections (id, user_id, name) VALUES ('c1', 'u1', 'API');"
                       "INSERT INTO collections (id, user_id, name, parent_id, is_folder) "
                       "VALUES ('f1', 'u1', 'Folder', 'c1', 1);"
                       "INSERT INTO requests (id, collection_id, user_id, name, method, url) "
                       "VALUES ('r1', 'f1', 'u1', 'one', 'GET', 'http://127.0.0.1/1'),"
                       "('r2', 'f1', 'u1', 'two', 'POST', 'http://127.0.0.1/2');"),
              "");
    // Makes sure the starting point is right. If the schema text created one of these indexes by
    // itself, the rest of the test would pass without showing that an opening adds it.
    ASSERT_EQ(old.One("SELECT count(*) FROM sqlite_master WHERE name IN "
                      "('idx_requests_collection', 'idx_collections_parent', "
                      "'idx_request_examples_request')"),
              "0");
  }
  {
    // Goes through the database layer's real entry point rather than Migrate, so this also shows
    // that the sidecar's opening runs the steps. The scope and the Close call come before the raw
    // connection below looks at the file.
    auto db = InitDatabase({"sqlite", path, "", true});
    // Has to be an ASSERT: the next line dereferences db, which must not happen when it holds an
    // error.
    ASSERT_TRUE(db.has_value()) << db.error().text();
    (*db)->Close();
  }
  File db(path);
  EXPECT_EQ(db.Rows("SELECT id || ':' || collection_id || ':' || name FROM requests ORDER BY id"),
            (std::vector<std::string>{"r1:f1:one", "r2:f1:two"}));
  EXPECT_EQ(db.One("SELECT parent_id FROM collections WHERE id = 'f1'"), "c1");
  // Pairs each query with the index that its plan must name. The third one filters on request_id
  // and sorts by created_at, the two columns of its index, so reading that index backwards gives
  // the newest example first.
  for (const auto& [query, index] : std::vector<std::pair<std::string, std::string>>{
           {"SELECT id FROM requests WHERE collection_id = 'f1' ORDER BY sort_order",
            "idx_requests_collection"},
           {"SELECT id FROM collections WHERE parent_id = 'c1'", "idx_collections_parent"},
           {"SELECT id FROM request_examples WHERE request_id = 'r1' ORDER BY created_at DESC",
            "idx_request_examples_request"}}) {
    // A plan can have several rows, for instance a search followed by a sort for ORDER BY
    // sort_order, so they are joined before the search. Only the index name is looked for, because
    // the wording of plans differs between SQLite versions.
    const std::string plan = Join(db.Rows("EXPLAIN QUERY PLAN " + query), " / ");
    EXPECT_NE(plan.find(index), std::string::npos) << query << ": " << plan;
  }
}

// The seed step runs at every opening, so it must not reset values that have moved on since the
// first one.
TEST(SQLiteSchema, AdvancedSeedRowsStay) {
  ScratchDir dir;
  const std::string path = dir.file("seeded.db");
  {
    File db(path);
    db.Migrate();
    // Puts the file in the state of one in use: two seed rows with new values and times, and the
    // third deleted to see whether it returns.
    ASSERT_EQ(db.Exec("UPDATE sync_metadata SET value = '1700000000', updated_at = 1700000000 "
                      "WHERE key = 'last_sync_timestamp';"
                      "UPDATE sync_metadata SET value = 'dev-7', updated_at = 1700000000 "
                      "WHERE key = 'device_id';"
                      "DELETE FROM sync_metadata WHERE key = 'sync_enabled';"),
              "");
  }
  File db(path);
  // After this run sync_enabled is back with its seed values, updated_at 0 included, while the
  // other two keep 1700000000.
  db.Migrate();
  // Present keys keep their values; only the missing one comes back.
  EXPECT_EQ(db.Rows(kSeedQuery), (std::vector<std::string>{"device_id|dev-7|1700000000",
                                                           "last_sync_timestamp|1700000000|"
                                                           "1700000000",
                                                           "sync_enabled|1|0"}));
}

// Each case runs inside a transaction that is rolled back, over one shared set
// of related rows.
constexpr const char* kRelatedRows = R"sql(
INSERT INTO users (id, email) VALUES ('u1', 'a@example.test'), ('u2', 'b@example.test');
INSERT INTO collections (id, user_id, name) VALUES ('c1', 'u1', 'root');
INSERT INTO collections (id, user_id, name, parent_id, is_folder) VALUES ('c2', 'u1', 'folder', 'c1', TRUE);
INSERT INTO requests (id, collection_id, user_id, name, method, url) VALUES
  ('r1', 'c1', 'u1', 'top', 'GET', 'http://127.0.0.1/a'),
  ('r2', 'c2', 'u1', 'nested', 'GET', 'http://127.0.0.1/b');
INSERT INTO request_examples (id, request_id, name) VALUES ('x1', 'r2', 'ok');
INSERT INTO request_versions (id, request_id, name, method, url) VALUES ('v1', 'r1', 'v1', 'GET', 'http://127.0.0.1/a');
INSERT INTO environments (id, user_id, name) VALUES ('env1', 'u1', 'dev');
INSERT INTO mock_servers (id, collection_id, name, environment_id, user_id) VALUES ('m1', 'c1', 'mock', 'env1', 'u1');

INSERT INTO projects (id, user_id, name) VALUES ('p1', 'u1', 'board');
INSERT INTO tasks (id, project_id, user_id, title) VALUES ('t1', 'p1', 'u1', 'one'), ('t2', 'p1', 'u1', 'two');
INSERT INTO task_comments (id, task_id, user_id, content) VALUES ('tc1', 't1', 'u1', 'hi');
INSERT INTO task_activities (id, task_id, user_id, action) VALUES ('ta1', 't1', 'u1', 'created');
INSERT INTO custom_fields (id, project_id, name, field_type) VALUES ('f1', 'p1', 'size', 'number');
INSERT INTO task_custom_field_values (id, task_id, field_id, value) VALUES ('fv1', 't1', 'f1', '3');
INSERT INTO time_entries (id, task_id, user_id, started_at) VALUES ('te1', 't1', 'u1', CURRENT_TIMESTAMP);
INSERT INTO task_relationships (id, task_id, related_task_id, relation_type, created_by_user_id)
  VALUES ('rel1', 't1', 't2', 'blocks', 'u1');
INSERT INTO notifications (id, user_id, task_id, type, title) VALUES ('n1', 'u1', 't1', 'assigned', 'task');
INSERT INTO notifications (id, user_id, project_id, type, title) VALUES ('n2', 'u1', 'p1', 'invited', 'project');
INSERT INTO saved_views (id, project_id, user_id, name) VALUES ('sv1', 'p1', 'u1', 'all');
INSERT INTO automation_rules (id, project_id, user_id, name, trigger_type, actions) VALUES ('ar1', 'p1', 'u1', 'auto', 'status', '[]');
INSERT INTO project_docs (id, project_id, task_id, user_id, title) VALUES ('d1', 'p1', 't1', 'u1', 'spec');
INSERT INTO project_forms (id, project_id, user_id, name) VALUES ('pf1', 'p1', 'u1', 'intake');

INSERT INTO organizations (id, name, slug, owner_id) VALUES ('o1', 'Org', 'org', 'u2');
INSERT INTO organization_access_keys (id, organization_id, name, token, created_by) VALUES ('k1', 'o1', 'ci', 'atk_secret', 'u1');
)sql";

// One expectation on the state after an action. The query goes through One, so it must give a
// single row; counts are written as text, such as "0".
struct Check {
  const char* query;
  const char* want;
};

// One action on the shared rows, with its expected outcome and the state it must leave behind. The
// checks run whether the action succeeds or fails, so a refused action can be shown to have
// changed nothing.
struct ReferenceCase {
  const char* name;
  // May hold several statements separated by ';'. Exec stops at the first failure, so an expected
  // error may come from any of them.
  const char* action;
  const char* error;  // substring of the expected failure, or "" for success
  std::vector<Check> checks;
};

TEST(SQLiteSchema, ReferencesAndUniqueConstraints) {
  // The cases do not build on each other; each starts from kRelatedRows. For example, deleting c1
  // takes folder c2 through parent_id, then r1 and r2, then example x1 and version v1, along with
  // mock server m1, while env1 stays. Deleting u1 fails because key k1 names it in created_by, a
  // reference without a cascade; organization o1 belongs to u2, so nothing removes the key first.
  const ReferenceCase cases[] = {
      {"deleting a collection takes its subtree, requests, examples, versions and mocks",
       "DELETE FROM collections WHERE id = 'c1'",
       "",
       {{"SELECT count(*) FROM collections", "0"},
        {"SELECT count(*) FROM requests", "0"},
        {"SELECT count(*) FROM request_examples", "0"},
        {"SELECT count(*) FROM request_versions", "0"},
        {"SELECT count(*) FROM mock_servers", "0"},
        {"SELECT count(*) FROM environments", "1"}}},
      {"deleting an environment empties the mock server's reference",
       "DELETE FROM environments WHERE id = 'env1'",
       "",
       {{"SELECT id, environment_id FROM mock_servers", "m1|NULL"}}},
      {"deleting a project takes everything under it",
       "DELETE FROM projects WHERE id = 'p1'",
       "",
       {{"SELECT count(*) FROM tasks", "0"},
        {"SELECT count(*) FROM task_comments", "0"},
        {"SELECT count(*) FROM task_activities", "0"},
        {"SELECT count(*) FROM task_custom_field_values", "0"},
        {"SELECT count(*) FROM time_entries", "0"},
        {"SELECT count(*) FROM task_relationships", "0"},
        {"SELECT count(*) FROM notifications", "0"},
        {"SELECT count(*) FROM custom_fields", "0"},
        {"SELECT count(*) FROM saved_views", "0"},
        {"SELECT count(*) FROM automation_rules", "0"},
        {"SELECT count(*) FROM project_docs", "0"},
        {"SELECT count(*) FROM project_forms", "0"}}},
      {"deleting a task keeps its document with the task emptied",
       "DELETE FROM tasks WHERE id = 't1'",
       "",
       {{"SELECT id, task_id FROM project_docs", "d1|NULL"},
        {"SELECT count(*) FROM task_comments", "0"},
        {"SELECT count(*) FROM task_activities", "0"},
        {"SELECT count(*) FROM task_custom_field_values", "0"},
        {"SELECT count(*) FROM time_entries", "0"},
        {"SELECT count(*) FROM task_relationships", "0"},
        {"SELECT group_concat(id) FROM notifications", "n2"},
        {"SELECT group_concat(id) FROM tasks", "t2"}}},
      {"deleting a user who created a live access key is refused",
       "DELETE FROM users WHERE id = 'u1'",
       "FOREIGN KEY constraint failed",
       {{"SELECT count(*) FROM users WHERE id = 'u1'", "1"}}},
      {"the user can go once the key is gone",
       "DELETE FROM organization_access_keys WHERE id = 'k1'; DELETE FROM users WHERE id = 'u1'",
       "",
       {{"SELECT group_concat(id) FROM users", "u2"}}},
      {"a second value for the same task and field is refused",
       "INSERT INTO task_custom_field_values (id, task_id, field_id, value) "
       "VALUES ('fv2', 't1', 'f1', '5')",
       "UNIQUE constraint failed",
       {{"SELECT count(*) FROM task_custom_field_values", "1"}}},
      {"a second identical relation is refused",
       "INSERT INTO task_relationships (id, task_id, related_task_id, relation_type, "
       "created_by_user_id) VALUES ('rel2', 't1', 't2', 'blocks', 'u2')",
       "UNIQUE constraint failed",
       {{"SELECT count(*) FROM task_relationships", "1"}}},
      {"the same pair under another relation type is accepted",
       "INSERT INTO task_relationships (id, task_id, related_task_id, relation_type, "
       "created_by_user_id) VALUES ('rel2', 't1', 't2', 'relates_to', 'u1')",
       "",
       {{"SELECT count(*) FROM task_relationships", "2"}}},
  };

  ScratchDir dir;
  File db(dir.file("refs.db"));
  db.Migrate();
  // An ASSERT, because many checks expect a count of 0 and would pass on empty tables. The script
  // inserts parents before children, since references are checked at each statement.
  ASSERT_EQ(db.Exec(kRelatedRows), "");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened by hand so that the checks see the action's effect while it can still be undone.
    ASSERT_EQ(db.Exec("BEGIN"), "");
    // A constraint failure undoes only the statement that caused it and leaves the transaction
    // open, so the checks and the ROLLBACK below work for refused actions too.
    const std::string err = db.Exec(c.action);
    if (*c.error == '\0') {
      EXPECT_EQ(err, "");
    } else {
      // Only part of the message is compared, because SQLite adds the table and column names after
      // "UNIQUE constraint failed".
      EXPECT_NE(err.find(c.error), std::string::npos) << "got: " << err;
    }
    for (const auto& check : c.checks) EXPECT_EQ(db.One(check.query), check.want) << check.query;
    // Brings the shared rows back for the next case. It stops the test on failure, since a
    // transaction left open would make the next BEGIN fail and leave later cases with changed
    // rows.
    ASSERT_EQ(db.Exec("ROLLBACK"), "");
  }
}

}  // namespace
}  // namespace velquin::database
