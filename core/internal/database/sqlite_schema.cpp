/*
 * Holds the whole SQLite layout as compile-time text and hands it out in two forms: one script
 * that creates the tables and indexes, and an ordered list of steps that bring an older file up to
 * it. The single statements are listed in kSchemaStatements, measured and joined by WriteSchema
 * during compilation, and many are used again in kSteps. The script runs first and the steps after
 * it, so nothing in the script may rely on a column that a step adds. No database is touched here;
 * callers get views of static storage.
 */
#include "internal/database/sqlite_schema.hpp"

#include <array>
#include <cstddef>
#include <iterator>

#include "base/static_text.hpp"
#include "base/sync_schema.hpp"

namespace velquin::database {
namespace {

// Each statement is written once and used both in the schema text and in the
// step that repeats it, so the two cannot drift apart.

constexpr std::string_view kCollections =
    "CREATE TABLE IF NOT EXISTS collections (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    user_id TEXT NOT NULL,\r\n"
    "    name TEXT NOT NULL,\r\n"
    "    description TEXT,\r\n"
    "    parent_id TEXT REFERENCES collections(id) ON DELETE CASCADE,\r\n"
    "    is_folder BOOLEAN DEFAULT FALSE,\r\n"
    "    sort_order INTEGER DEFAULT 0,\r\n"
    "    version INTEGER DEFAULT 1,\r\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\r\n"
    ")";

// Deleting a collection deletes its requests, and through their own keys the examples and versions
// of those requests. SQLite does this only on a connection with foreign_keys switched on, as
// initSQLite does. pre_request_script and post_request_script also have ALTER steps in kSteps, for
// files whose table was made without them.
constexpr std::string_view kRequests =
    "CREATE TABLE IF NOT EXISTS requests (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    collection_id TEXT NOT NULL REFERENCES collections(id) ON DELETE CASCADE,\r\n"
    "    user_id TEXT NOT NULL,\r\n"
    "    name TEXT NOT NULL,\r\n"
    "    description TEXT,\r\n"
    "    method TEXT NOT NULL,\r\n"
    "    url TEXT NOT NULL,\r\n"
    "    headers TEXT,\r\n"
    "    body_type TEXT,\r\n"
    "    body_content TEXT,\r\n"
    "    body_form_data TEXT,\r\n"
    "    auth_type TEXT,\r\n"
    "    auth_config TEXT,\r\n"
    "    timeout_ms INTEGER DEFAULT 5000,\r\n"
    "    follow_redirects BOOLEAN DEFAULT TRUE,\r\n"
    "    pre_request_script TEXT,\r\n"
    "    post_request_script TEXT,\r\n"
    "    sort_order INTEGER DEFAULT 0,\r\n"
    "    version INTEGER DEFAULT 1,\r\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    created_by_device_id TEXT,\r\n"
    "    updated_by_device_id TEXT\r\n"
    ")";

// BOOLEAN is no type of its own in SQLite: the column has numeric affinity and FALSE is stored as
// 0. CURRENT_TIMESTAMP fills in UTC text like '2024-01-31 09:05:00', and only at insert. No
// trigger refreshes updated_at, so an UPDATE has to set it itself.
constexpr std::string_view kEnvironments =
    "CREATE TABLE IF NOT EXISTS environments (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    user_id TEXT NOT NULL,\r\n"
    "    name TEXT NOT NULL,\r\n"
    "    variables TEXT,\r\n"
    "    is_shared BOOLEAN DEFAULT FALSE,\r\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\r\n"
    ")";

// request_id carries no REFERENCES, so a history row outlives the request it came from and may
// also have none. IF NOT EXISTS leaves an older table as it is, which is why eight of these
// columns have ALTER steps. In a file that got user_id from its step, the column is nullable with
// a default, while here it is NOT NULL without one.
constexpr std::string_view kRequestHistory =
    "CREATE TABLE IF NOT EXISTS request_history (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    user_id TEXT NOT NULL,\r\n"
    "    request_id TEXT,\r\n"
    "    method TEXT NOT NULL,\r\n"
    "    url TEXT NOT NULL,\r\n"
    "    headers TEXT,\r\n"
    "    body TEXT,\r\n"
    "    response_status INTEGER,\r\n"
    "    response_headers TEXT,\r\n"
    "    response_body TEXT,\r\n"
    "    response_size INTEGER,\r\n"
    "    duration_ms INTEGER,\r\n"
    "    executed_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\r\n"
    ")";

// Examples go when their request goes. The index over request_id and created_at is made only by a
// step, not by the schema text. The default created_at has a resolution of one second, so two
// examples added in the same second tie when sorted by it.
constexpr std::string_view kRequestExamples =
    "CREATE TABLE IF NOT EXISTS request_examples (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    request_id TEXT NOT NULL REFERENCES requests(id) ON DELETE CASCADE,\r\n"
    "    name TEXT NOT NULL,\r\n"
    "    status_code INTEGER,\r\n"
    "    status_text TEXT,\r\n"
    "    headers TEXT,\r\n"
    "    body TEXT,\r\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\r\n"
    ")";

// Teams, team and organization memberships, clipboard items and owned organizations refer to this
// table with ON DELETE CASCADE, so deleting a user removes them, and inserting one needs the
// user's row first. Tables with a bare user_id, such as collections, projects and tasks, are not
// checked against it and keep their rows.
constexpr std::string_view kUsers =
    "CREATE TABLE IF NOT EXISTS users (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    email TEXT NOT NULL,\r\n"
    "    name TEXT,\r\n"
    "    avatar_url TEXT,\r\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\r\n"
    ")";

// The owner is a hard dependency: deleting that user deletes the team, and with it its memberships
// and the clipboard items that refer to it. To keep a team, owner_id has to move to another user
// before the delete.
constexpr std::string_view kTeams =
    "CREATE TABLE IF NOT EXISTS teams (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    name TEXT NOT NULL,\r\n"
    "    owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,\r\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\r\n"
    ")";

// The pair is the key, so a user has one role in a team and a second INSERT for the same pair
// fails. NOT NULL is spelt out on both columns because SQLite otherwise admits NULL in a primary
// key that is not an INTEGER one.
constexpr std::string_view kTeamMembers =
    "CREATE TABLE IF NOT EXISTS team_members (\r\n"
    "    team_id TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE,\r\n"
    "    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,\r\n"
    "    role TEXT NOT NULL DEFAULT 'viewer',\r\n"
    "    joined_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    PRIMARY KEY (team_id, user_id)\r\n"
    ")";

// config_key is unique, so writing a setting that exists takes an UPDATE or an upsert; a plain
// second INSERT fails. AUTOINCREMENT keeps SQLite from giving the id of a deleted row to a later
// one.
constexpr std::string_view kSystemConfig =
    "CREATE TABLE IF NOT EXISTS system_config (\r\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\r\n"
    "    config_key TEXT UNIQUE NOT NULL,\r\n"
    "    config_value TEXT NOT NULL,\r\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\r\n"
    ")";
// IF NOT EXISTS compares the name alone. Changing the columns of an index while keeping its name
// therefore has no effect on files that already have it; such a change needs a new name or a step
// that drops the old index.
constexpr std::string_view kSystemConfigKeyIdx =
    "CREATE INDEX IF NOT EXISTS idx_system_config_key ON system_config(config_key)";

// An insert needs both an existing user and an existing teams row for organization_id, and the
// item goes when either is deleted. content_text and content_data are both nullable, so a row can
// hold text, bytes or both. A row inserted without sync_status reads 'synced' although its
// last_synced_at is still NULL.
constexpr std::string_view kClipboardItems =
    "CREATE TABLE IF NOT EXISTS clipboard_items (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,\r\n"
    "    organization_id TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE,\r\n"
    "    content_type TEXT NOT NULL,\r\n"
    "    content_text TEXT,\r\n"
    "    content_data BLOB,\r\n"
    "    content_metadata TEXT,\r\n"
    "    title TEXT,\r\n"
    "    description TEXT,\r\n"
    "    tags TEXT,\r\n"
    "    is_favorite BOOLEAN DEFAULT 0,\r\n"
    "    is_pinned BOOLEAN DEFAULT 0,\r\n"
    "    source_app TEXT,\r\n"
    "    source_device TEXT,\r\n"
    "    sync_status TEXT DEFAULT 'synced',\r\n"
    "    last_synced_at TIMESTAMP,\r\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    accessed_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\r\n"
    ")";
// Besides reads by user, this serves the cascade: on deleting a user, SQLite looks up the child
// rows by user_id and would scan the table without an index on it.
constexpr std::string_view kClipboardItemsUserIdx =
    "CREATE INDEX IF NOT EXISTS idx_clipboard_items_user ON clipboard_items(user_id)";
constexpr std::string_view kClipboardItemsOrgIdx =
    "CREATE INDEX IF NOT EXISTS idx_clipboard_items_org ON clipboard_items(organization_id)";

// The two keys act differently on delete: losing the collection removes the server, losing the
// environment only clears environment_id. That column must stay nullable, or SET NULL would make
// the delete of the environment fail.
constexpr std::string_view kMockServers =
    "CREATE TABLE IF NOT EXISTS mock_servers (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    collection_id TEXT NOT NULL REFERENCES collections(id) ON DELETE CASCADE,\r\n"
    "    name TEXT NOT NULL,\r\n"
    "    environment_id TEXT REFERENCES environments(id) ON DELETE SET NULL,\r\n"
    "    user_id TEXT NOT NULL,\r\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\r\n"
    ")";
// Deleting a collection has to find its servers by this column, so the index spares a scan there
// too.
constexpr std::string_view kMockServersCollectionIdx =
    "CREATE INDEX IF NOT EXISTS idx_mock_servers_collection ON mock_servers(collection_id)";

// organization_id is optional and has no REFERENCES, so SQLite accepts an id with no matching row.
// The columns field is also added by the step project_columns for older files. KEY is a word of
// the SQL grammar that SQLite also accepts as a plain column name, so key needs no quotes.
constexpr std::string_view kProjects =
    "CREATE TABLE IF NOT EXISTS projects (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    user_id TEXT NOT NULL,\r\n"
    "    organization_id TEXT,\r\n"
    "    name TEXT NOT NULL,\r\n"
    "    description TEXT,\r\n"
    "    key TEXT,\r\n"
    "    color TEXT,\r\n"
    "    icon TEXT,\r\n"
    "    visibility TEXT NOT NULL DEFAULT 'workspace',\r\n"
    "    status TEXT NOT NULL DEFAULT 'active',\r\n"
    "    columns TEXT,\r\n"
    "    sort_order INTEGER DEFAULT 0,\r\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\r\n"
    ")";
constexpr std::string_view kProjectsUserIdx =
    "CREATE INDEX IF NOT EXISTS idx_projects_user ON projects(user_id)";
// Projects without an organization are in this index too, since SQLite indexes NULLs; looking for
// them takes IS NULL, as = NULL matches no row.
constexpr std::string_view kProjectsOrgIdx =
    "CREATE INDEX IF NOT EXISTS idx_projects_org ON projects(organization_id)";
constexpr std::string_view kProjectsStatusIdx =
    "CREATE INDEX IF NOT EXISTS idx_projects_status ON projects(status)";

// A task belongs to its project and goes with it, but request_id and assignee_id are plain text:
// deleting the request leaves its id standing in the task. request_id, attachments, tags and
// organization_id are repeated as ALTER steps. Since older files lack those columns while the
// schema text runs, an index over one of them belongs in kSteps, after the ALTER.
constexpr std::string_view kTasks =
    "CREATE TABLE IF NOT EXISTS tasks (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,\r\n"
    "    user_id TEXT NOT NULL,\r\n"
    "    organization_id TEXT,\r\n"
    "    title TEXT NOT NULL,\r\n"
    "    description TEXT,\r\n"
    "    status TEXT NOT NULL DEFAULT 'todo',\r\n"
    "    priority TEXT NOT NULL DEFAULT 'medium',\r\n"
    "    assignee_id TEXT,\r\n"
    "    due_date TIMESTAMP,\r\n"
    "    request_id TEXT,\r\n"
    "    attachments TEXT,\r\n"
    "    tags TEXT,\r\n"
    "    sort_order INTEGER DEFAULT 0,\r\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\r\n"
    ")";
// Serves reads by project and the cascade from projects, which finds the tasks to delete by this
// column.
constexpr std::string_view kTasksProjectIdx =
    "CREATE INDEX IF NOT EXISTS idx_tasks_project ON tasks(project_id)";
constexpr std::string_view kTasksUserIdx =
    "CREATE INDEX IF NOT EXISTS idx_tasks_user ON tasks(user_id)";
constexpr std::string_view kTasksStatusIdx =
    "CREATE INDEX IF NOT EXISTS idx_tasks_status ON tasks(status)";
constexpr std::string_view kTasksAssigneeIdx =
    "CREATE INDEX IF NOT EXISTS idx_tasks_assignee ON tasks(assignee_id)";

// Comments go with their task, and so also with its project, because the cascade runs on from
// table to table. NOT NULL on content still admits an empty string. There is no updated_at, so a
// row does not record that it was edited.
constexpr std::string_view kTaskComments =
    "CREATE TABLE IF NOT EXISTS task_comments (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,\r\n"
    "    user_id TEXT NOT NULL,\r\n"
    "    content TEXT NOT NULL,\r\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\r\n"
    ")";
constexpr std::string_view kTaskCommentsTaskIdx =
    "CREATE INDEX IF NOT EXISTS idx_task_comments_task ON task_comments(task_id)";

// details may be NULL, action may not. The rows hang on the task, so they do not survive its
// deletion; audit_logs, which has no foreign key, is the table whose rows do outlive what they
// describe.
constexpr std::string_view kTaskActivities =
    "CREATE TABLE IF NOT EXISTS task_activities (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,\r\n"
    "    user_id TEXT NOT NULL,\r\n"
    "    action TEXT NOT NULL,\r\n"
    "    details TEXT,\r\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\r\n"
    ")";
constexpr std::string_view kTaskActivitiesTaskIdx =
    "CREATE INDEX IF NOT EXISTS idx_task_activities_task ON task_activities(task_id)";

// Deleting a field also deletes the values stored for it, through field_id in
// task_custom_field_values. is_required is only stored here: no constraint makes a task carry a
// value for such a field.
constexpr std::string_view kCustomFields =
    "CREATE TABLE IF NOT EXISTS custom_fields (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,\r\n"
    "    name TEXT NOT NULL,\r\n"
    "    field_type TEXT NOT NULL,\r\n"
    "    config TEXT,\r\n"
    "    sort_order INTEGER DEFAULT 0,\r\n"
    "    is_required BOOLEAN DEFAULT FALSE,\r\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\r\n"
    ")";
constexpr std::string_view kCustomFieldsProjectIdx =
    "CREATE INDEX IF NOT EXISTS idx_custom_fields_project ON custom_fields(project_id)";

// At most one value per task and field: for task t1 and field f1 a second plain INSERT fails, so a
// change is an UPDATE or an upsert on the pair. The row goes as soon as either the task or the
// field is deleted.
constexpr std::string_view kTaskCustomFieldValues =
    "CREATE TABLE IF NOT EXISTS task_custom_field_values (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,\r\n"
    "    field_id TEXT NOT NULL REFERENCES custom_fields(id) ON DELETE CASCADE,\r\n"
    "    value TEXT,\r\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    UNIQUE (task_id, field_id)\r\n"
    ")";
constexpr std::string_view kTaskCustomFieldValuesTaskIdx =
    "CREATE INDEX IF NOT EXISTS idx_task_custom_field_values_task "
    "ON task_custom_field_values(task_id)";
// The UNIQUE pair begins with task_id, so its own index cannot find rows by field_id alone.
// Without this one, deleting a custom field would scan the whole table for its values.
constexpr std::string_view kTaskCustomFieldValuesFieldIdx =
    "CREATE INDEX IF NOT EXISTS idx_task_custom_field_values_field "
    "ON task_custom_field_values(field_id)";

// A view goes with its project. config is nullable, so a reader has to cope with a view that has
// only its view_type, which falls back to 'list' when the insert leaves it out.
constexpr std::string_view kSavedViews =
    "CREATE TABLE IF NOT EXISTS saved_views (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,\r\n"
    "    user_id TEXT NOT NULL,\r\n"
    "    name TEXT NOT NULL,\r\n"
    "    view_type TEXT NOT NULL DEFAULT 'list',\r\n"
    "    config TEXT,\r\n"
    "    is_default BOOLEAN DEFAULT FALSE,\r\n"
    "    sort_order INTEGER DEFAULT 0,\r\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\r\n"
    ")";
constexpr std::string_view kSavedViewsProjectIdx =
    "CREATE INDEX IF NOT EXISTS idx_saved_views_project ON saved_views(project_id)";

// conditions may be NULL but actions may not: a rule can be stored without a condition, never
// without a value for what it does. is_enabled defaults to TRUE, so a rule inserted without naming
// it is switched on at once.
constexpr std::string_view kAutomationRules =
    "CREATE TABLE IF NOT EXISTS automation_rules (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,\r\n"
    "    user_id TEXT NOT NULL,\r\n"
    "    name TEXT NOT NULL,\r\n"
    "    trigger_type TEXT NOT NULL,\r\n"
    "    conditions TEXT,\r\n"
    "    actions TEXT NOT NULL,\r\n"
    "    is_enabled BOOLEAN DEFAULT TRUE,\r\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\r\n"
    ")";
constexpr std::string_view kAutomationRulesProjectIdx =
    "CREATE INDEX IF NOT EXISTS idx_automation_rules_project ON automation_rules(project_id)";

// ended_at is nullable, so an entry can be stored before its end is known. duration_seconds is an
// ordinary column with default 0 and is not derived from the two times; whoever writes the end has
// to write it as well. timezone, source and source_ref_id have ALTER steps with the same defaults,
// which keeps old and new files alike; change both places together.
constexpr std::string_view kTimeEntries =
    "CREATE TABLE IF NOT EXISTS time_entries (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,\r\n"
    "    user_id TEXT NOT NULL,\r\n"
    "    started_at TIMESTAMP NOT NULL,\r\n"
    "    ended_at TIMESTAMP,\r\n"
    "    duration_seconds INTEGER DEFAULT 0,\r\n"
    "    note TEXT,\r\n"
    "    timezone TEXT DEFAULT 'UTC',\r\n"
    "    source TEXT DEFAULT 'manual',\r\n"
    "    source_ref_id TEXT,\r\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\r\n"
    ")";
constexpr std::string_view kTimeEntriesTaskIdx =
    "CREATE INDEX IF NOT EXISTS idx_time_entries_task ON time_entries(task_id)";
constexpr std::string_view kTimeEntriesUserIdx =
    "CREATE INDEX IF NOT EXISTS idx_time_entries_user ON time_entries(user_id)";

// task_id and project_id are both optional, and a NULL is not checked as a foreign key, so a
// notification may refer to either, both or neither. One that does refer to a task or project
// disappears with it, read or not.
constexpr std::string_view kNotifications =
    "CREATE TABLE IF NOT EXISTS notifications (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    user_id TEXT NOT NULL,\r\n"
    "    task_id TEXT REFERENCES tasks(id) ON DELETE CASCADE,\r\n"
    "    project_id TEXT REFERENCES projects(id) ON DELETE CASCADE,\r\n"
    "    type TEXT NOT NULL,\r\n"
    "    title TEXT NOT NULL,\r\n"
    "    body TEXT,\r\n"
    "    is_read BOOLEAN DEFAULT FALSE,\r\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    read_at TIMESTAMP\r\n"
    ")";
// user_id comes first, so the index serves both all notifications of a user and, with is_read
// added, the unread ones. It is no help to a query on is_read alone.
constexpr std::string_view kNotificationsUserIdx =
    "CREATE INDEX IF NOT EXISTS idx_notifications_user ON notifications(user_id, is_read)";

// The unique key takes the direction into account: (t1, t2, x) and (t2, t1, x) are two different
// rows, while repeating either one fails. Deleting the task at either end removes the
// relationship.
constexpr std::string_view kTaskRelationships =
    "CREATE TABLE IF NOT EXISTS task_relationships (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,\r\n"
    "    related_task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,\r\n"
    "    relation_type TEXT NOT NULL,\r\n"
    "    created_by_user_id TEXT NOT NULL,\r\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    UNIQUE (task_id, related_task_id, relation_type)\r\n"
    ")";
constexpr std::string_view kTaskRelationshipsTaskIdx =
    "CREATE INDEX IF NOT EXISTS idx_task_relationships_task ON task_relationships(task_id)";

// A document outlives its task, which only clears task_id, but not its project. When a project is
// deleted its tasks and documents both go, whichever SQLite handles first.
constexpr std::string_view kProjectDocs =
    "CREATE TABLE IF NOT EXISTS project_docs (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,\r\n"
    "    task_id TEXT REFERENCES tasks(id) ON DELETE SET NULL,\r\n"
    "    user_id TEXT NOT NULL,\r\n"
    "    title TEXT NOT NULL,\r\n"
    "    content TEXT,\r\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\r\n"
    ")";
constexpr std::string_view kProjectDocsProjectIdx =
    "CREATE INDEX IF NOT EXISTS idx_project_docs_project ON project_docs(project_id)";

// Like an automation rule, a form is enabled unless the insert says otherwise, and config may be
// NULL even then.
constexpr std::string_view kProjectForms =
    "CREATE TABLE IF NOT EXISTS project_forms (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,\r\n"
    "    user_id TEXT NOT NULL,\r\n"
    "    name TEXT NOT NULL,\r\n"
    "    config TEXT,\r\n"
    "    is_enabled BOOLEAN DEFAULT TRUE,\r\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\r\n"
    ")";
constexpr std::string_view kProjectFormsProjectIdx =
    "CREATE INDEX IF NOT EXISTS idx_project_forms_project ON project_forms(project_id)";

// No foreign keys at all: an entry stays when its user or resource is deleted, and user_id may be
// NULL for an action without a user. The ids here may therefore match no row any more, so a join
// for display has to be an outer one.
constexpr std::string_view kAuditLogs =
    "CREATE TABLE IF NOT EXISTS audit_logs (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    user_id TEXT,\r\n"
    "    action TEXT NOT NULL,\r\n"
    "    resource_type TEXT,\r\n"
    "    resource_id TEXT,\r\n"
    "    ip_address TEXT,\r\n"
    "    user_agent TEXT,\r\n"
    "    status TEXT,\r\n"
    "    details TEXT,\r\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\r\n"
    ")";
constexpr std::string_view kAuditLogsUserIdx =
    "CREATE INDEX IF NOT EXISTS idx_audit_logs_user_id ON audit_logs(user_id)";
// The default created_at is text from year down to second, so its text order is its time order and
// a range over this index is a range of time. A value written in another format would sort out of
// place.
constexpr std::string_view kAuditLogsCreatedIdx =
    "CREATE INDEX IF NOT EXISTS idx_audit_logs_created_at ON audit_logs(created_at)";

// Deleting the owner deletes the organization, and with it its memberships and access keys;
// owner_id may also be NULL, and then no user's deletion reaches it. The defaults of settings,
// plan and status fill in only columns left out of the insert. An explicit NULL is stored as NULL,
// so a reader of settings cannot count on '{}'.
constexpr std::string_view kOrganizations =
    "CREATE TABLE IF NOT EXISTS organizations (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    name TEXT NOT NULL,\r\n"
    "    slug TEXT UNIQUE NOT NULL,\r\n"
    "    description TEXT,\r\n"
    "    logo_url TEXT,\r\n"
    "    settings TEXT DEFAULT '{}',\r\n"
    "    owner_id TEXT REFERENCES users(id) ON DELETE CASCADE,\r\n"
    "    plan TEXT DEFAULT 'free',\r\n"
    "    status TEXT DEFAULT 'active',\r\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\r\n"
    ")";
constexpr std::string_view kOrganizationsSlugIdx =
    "CREATE INDEX IF NOT EXISTS idx_organizations_slug ON organizations(slug)";

// invited_at and joined_at have no default, unlike created_at, so they stay NULL until written.
// invited_by is not a foreign key: the membership stays when the inviting user is deleted, but
// goes with the member or the organization.
constexpr std::string_view kOrganizationMembers =
    "CREATE TABLE IF NOT EXISTS organization_members (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    organization_id TEXT NOT NULL REFERENCES organizations(id) ON DELETE CASCADE,\r\n"
    "    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,\r\n"
    "    role TEXT NOT NULL DEFAULT 'member',\r\n"
    "    invited_by TEXT,\r\n"
    "    invited_at TIMESTAMP,\r\n"
    "    joined_at TIMESTAMP,\r\n"
    "    status TEXT DEFAULT 'active',\r\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\r\n"
    ")";
// The name is shorter than that of the table. Renaming it would leave the old index in existing
// files and build a second one beside it.
constexpr std::string_view kOrganizationMembersOrgIdx =
    "CREATE INDEX IF NOT EXISTS idx_org_members_org_id ON organization_members(organization_id)";
constexpr std::string_view kOrganizationMembersUserIdx =
    "CREATE INDEX IF NOT EXISTS idx_org_members_user_id ON organization_members(user_id)";

// created_by has no delete action on purpose: a user who issued a live key
// cannot be deleted until the key is.
constexpr std::string_view kOrganizationAccessKeys =
    "CREATE TABLE IF NOT EXISTS organization_access_keys (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    organization_id TEXT NOT NULL REFERENCES organizations(id) ON DELETE CASCADE,\r\n"
    "    name TEXT NOT NULL,\r\n"
    "    token TEXT UNIQUE NOT NULL,\r\n"
    "    token_prefix TEXT NOT NULL DEFAULT 'atk_',\r\n"
    "    created_by TEXT NOT NULL REFERENCES users(id),\r\n"
    "    last_used_at TIMESTAMP,\r\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    revoked_at TIMESTAMP\r\n"
    ")";
constexpr std::string_view kOrganizationAccessKeysTokenIdx =
    "CREATE INDEX IF NOT EXISTS idx_org_access_keys_token ON organization_access_keys(token)";
// Serves reads by organization and the cascade that deletes the keys of a deleted organization.
constexpr std::string_view kOrganizationAccessKeysOrgIdx =
    "CREATE INDEX IF NOT EXISTS idx_org_access_keys_org_id "
    "ON organization_access_keys(organization_id)";

// Repeats the columns of a request instead of reading them through request_id, so a version keeps
// its values when the request is edited later. The timeout, the redirect setting and the two
// scripts are not among them. A new column of requests that versions should keep has to be added
// here and given an ALTER step. DATETIME behaves like TIMESTAMP elsewhere: both have numeric
// affinity.
constexpr std::string_view kRequestVersions =
    "CREATE TABLE IF NOT EXISTS request_versions (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    request_id TEXT NOT NULL REFERENCES requests(id) ON DELETE CASCADE,\r\n"
    "    name TEXT NOT NULL,\r\n"
    "    description TEXT,\r\n"
    "    method TEXT NOT NULL,\r\n"
    "    url TEXT NOT NULL,\r\n"
    "    headers TEXT,\r\n"
    "    body_type TEXT,\r\n"
    "    body_content TEXT,\r\n"
    "    body_form_data TEXT,\r\n"
    "    auth_type TEXT,\r\n"
    "    auth_config TEXT,\r\n"
    "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    created_by_user_id TEXT\r\n"
    ")";
constexpr std::string_view kRequestVersionsRequestIdx =
    "CREATE INDEX IF NOT EXISTS idx_request_versions_request_id ON request_versions(request_id)";

// Here config is NOT NULL as well as defaulted: leaving it out gives '{}', and an explicit NULL is
// refused, unlike settings in organizations.
constexpr std::string_view kWorkspaces =
    "CREATE TABLE IF NOT EXISTS workspaces (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    user_id TEXT NOT NULL,\r\n"
    "    name TEXT NOT NULL,\r\n"
    "    type TEXT NOT NULL,\r\n"
    "    config TEXT NOT NULL DEFAULT '{}',\r\n"
    "    is_active BOOLEAN DEFAULT FALSE,\r\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\r\n"
    "    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\r\n"
    ")";
constexpr std::string_view kWorkspacesUserIdx =
    "CREATE INDEX IF NOT EXISTS idx_workspaces_user_id ON workspaces(user_id)";

// The synchronisation tables exist only as steps, in the layout the shell
// shares; their INTEGER times are Unix seconds, unlike the text timestamps above.
constexpr std::string_view kSyncQueue = base::kCrlf<base::sync_schema::kSyncQueueTable>;
constexpr std::string_view kSyncMetadata = base::kCrlf<base::sync_schema::kSyncMetadataTable>;

// Appears only in kSteps, not in kSchemaStatements, so running the schema text alone does not
// create this table. last_seen_at and created_at are NOT NULL without a default, so every insert
// has to supply both.
constexpr std::string_view kDeviceInfo =
    "CREATE TABLE IF NOT EXISTS device_info (\r\n"
    "    id TEXT PRIMARY KEY,\r\n"
    "    device_name TEXT NOT NULL,\r\n"
    "    device_type TEXT NOT NULL,\r\n"
    "    device_os TEXT NOT NULL,\r\n"
    "    app_version TEXT,\r\n"
    "    is_active INTEGER DEFAULT 1,\r\n"
    "    last_seen_at INTEGER NOT NULL,\r\n"
    "    created_at INTEGER NOT NULL\r\n"
    ")";

// Schema text order: each table is directly followed by its indexes, so an
// index never precedes the table it covers.
// clang-format off
constexpr std::string_view kSchemaStatements[] = {
    kCollections,
    kRequests,
    kEnvironments,
    kRequestHistory,
    kRequestExamples,
    kUsers,
    kTeams,
    kTeamMembers,
    kSystemConfig, kSystemConfigKeyIdx,
    kClipboardItems, kClipboardItemsUserIdx, kClipboardItemsOrgIdx,
    kMockServers, kMockServersCollectionIdx,
    kProjects, kProjectsUserIdx, kProjectsOrgIdx, kProjectsStatusIdx,
    kTasks, kTasksProjectIdx, kTasksUserIdx, kTasksStatusIdx, kTasksAssigneeIdx,
    kTaskComments, kTaskCommentsTaskIdx,
    kTaskActivities, kTaskActivitiesTaskIdx,
    kCustomFields, kCustomFieldsProjectIdx,
    kTaskCustomFieldValues, kTaskCustomFieldValuesTaskIdx, kTaskCustomFieldValuesFieldIdx,
    kSavedViews, kSavedViewsProjectIdx,
    kAutomationRules, kAutomationRulesProjectIdx,
    kTimeEntries, kTimeEntriesTaskIdx, kTimeEntriesUserIdx,
    kNotifications, kNotificationsUserIdx,
    kTaskRelationships, kTaskRelationshipsTaskIdx,
    kProjectDocs, kProjectDocsProjectIdx,
    kProjectForms, kProjectFormsProjectIdx,
    kAuditLogs, kAuditLogsUserIdx, kAuditLogsCreatedIdx,
    kOrganizations, kOrganizationsSlugIdx,
    kOrganizationMembers, kOrganizationMembersOrgIdx, kOrganizationMembersUserIdx,
    kOrganizationAccessKeys, kOrganizationAccessKeysTokenIdx, kOrganizationAccessKeysOrgIdx,
    kRequestVersions, kRequestVersionsRequestIdx,
    kWorkspaces, kWorkspacesUserIdx,
};
// clang-format on

constexpr std::string_view kSchemaHeader =
    "-- Sidecar SQLite layout. Every statement is idempotent; it runs at every\r\n"
    "-- opening, before the migration steps.\r\n";
// Goes before each table and gives a blank line, since the text before it already ends in a line
// break.
constexpr std::string_view kTableBreak = "\r\n";
// The statements are stored without a semicolon, so the same constant can stand alone as a step;
// only the joined script needs the separator.
constexpr std::string_view kStatementEnd = ";\r\n";

// Decides where a blank line goes and what the first count below covers. It looks at the exact
// beginning, so a statement written as CREATE TEMP TABLE, for instance, would count as no table.
constexpr bool IsTable(std::string_view s) { return s.starts_with("CREATE TABLE "); }

// Takes a plain function pointer, which accepts both IsTable and a lambda without captures, and
// runs during compilation for the checks below.
constexpr std::size_t Count(bool (*pred)(std::string_view)) {
  std::size_t n = 0;
  for (auto s : kSchemaStatements) n += pred(s) ? 1 : 0;
  return n;
}
// Adding or dropping a table in the list stops the build until this number is changed too, so a
// constant left out of the list by accident is noticed.
static_assert(Count(IsTable) == 30);
// Together the two checks cover 30 + 33 = 63 statements. A CREATE UNIQUE INDEX would be counted by
// neither, so adding one calls for a check of its own.
static_assert(Count([](std::string_view s) { return s.starts_with("CREATE INDEX "); }) == 33);

// Walks the schema text once; with a null `out` it only measures.
constexpr std::size_t WriteSchema(char* out) {
  // Advances in the same way in both modes, which is what makes the measured size fit the written
  // text exactly.
  std::size_t at = 0;
  auto put = [&](std::string_view s) {
    if (out != nullptr) {
      // No bound is checked here: out must have room for kSchemaSize characters. In the only
      // writing call, during compilation, a write past the array would be a compile error.
      for (char c : s) out[at++] = c;
    } else {
      at += s.size();
    }
  };
  put(kSchemaHeader);
  for (auto s : kSchemaStatements) {
    // An index follows its table without a gap. For system_config and its one index the joins add
    // 2 + 3 + 3 = 8 characters to the two statements; over the whole list they add 30 * 2 + 63 * 3
    // = 249.
    if (IsTable(s)) put(kTableBreak);
    put(s);
    put(kStatementEnd);
  }
  return at;
}

// The size has to be known before the array type can be named, hence a first pass that only
// measures.
constexpr std::size_t kSchemaSize = WriteSchema(nullptr);

// One extra byte keeps a NUL after the text.
constexpr std::array<char, kSchemaSize + 1> kSchemaChars = [] {
  // Zero-filled at the start. The second pass writes kSchemaSize characters and leaves the last
  // element alone, and that is the closing NUL.
  std::array<char, kSchemaSize + 1> chars{};
  WriteSchema(chars.data());
  return chars;
}();

// Order counts: a table comes before the steps that alter, index or fill it, as with time_entries
// and its three columns, or sync_metadata and its seed row. The CREATE steps do nothing where the
// object exists. ADD COLUMN has no IF NOT EXISTS in SQLite: on a file made from the current schema
// text, pre_request_script is already there and the bare statement would give a duplicate-column
// error. Added columns are nullable or have a constant default, because SQLite refuses NOT NULL
// without a default in ADD COLUMN.
constexpr MigrationStep kSteps[] = {
    {"pre_request_script", "ALTER TABLE requests ADD COLUMN pre_request_script TEXT"},
    {"post_request_script", "ALTER TABLE requests ADD COLUMN post_request_script TEXT"},
    {"task_request_id", "ALTER TABLE tasks ADD COLUMN request_id TEXT"},
    {"project_columns", "ALTER TABLE projects ADD COLUMN columns TEXT"},
    {"task_attachments", "ALTER TABLE tasks ADD COLUMN attachments TEXT"},
    {"task_tags", "ALTER TABLE tasks ADD COLUMN tags TEXT"},
    {"create_task_comments", kTaskComments},
    {"create_task_activities", kTaskActivities},
    {"create_custom_fields", kCustomFields},
    {"create_task_custom_field_values", kTaskCustomFieldValues},
    {"create_saved_views", kSavedViews},
    {"create_automation_rules", kAutomationRules},
    {"create_time_entries", kTimeEntries},
    {"time_entries_timezone", "ALTER TABLE time_entries ADD COLUMN timezone TEXT DEFAULT 'UTC'"},
    {"time_entries_source", "ALTER TABLE time_entries ADD COLUMN source TEXT DEFAULT 'manual'"},
    {"time_entries_source_ref", "ALTER TABLE time_entries ADD COLUMN source_ref_id TEXT"},
    {"create_notifications", kNotifications},
    {"create_task_relationships", kTaskRelationships},
    {"create_project_docs", kProjectDocs},
    {"create_project_forms", kProjectForms},
    {"request_history_body", "ALTER TABLE request_history ADD COLUMN body TEXT"},
    {"request_history_headers", "ALTER TABLE request_history ADD COLUMN headers TEXT"},
    {"request_history_response_status",
     "ALTER TABLE request_history ADD COLUMN response_status INTEGER"},
    {"request_history_duration_ms", "ALTER TABLE request_history ADD COLUMN duration_ms INTEGER"},
    // Rows older than the column read the placeholder user id.
    {"request_history_user_id",
     "ALTER TABLE request_history ADD COLUMN user_id TEXT DEFAULT 'mock-user-id'"},
    {"request_history_response_body", "ALTER TABLE request_history ADD COLUMN response_body TEXT"},
    {"request_history_response_headers",
     "ALTER TABLE request_history ADD COLUMN response_headers TEXT"},
    {"request_history_response_size",
     "ALTER TABLE request_history ADD COLUMN response_size INTEGER"},
    {"create_audit_logs", kAuditLogs},
    {"create_audit_logs_idx_user", kAuditLogsUserIdx},
    {"create_audit_logs_idx_created", kAuditLogsCreatedIdx},
    {"create_organizations", kOrganizations},
    {"create_organizations_idx_slug", kOrganizationsSlugIdx},
    {"create_organization_members", kOrganizationMembers},
    {"create_organization_members_idx_org", kOrganizationMembersOrgIdx},
    {"create_organization_members_idx_user", kOrganizationMembersUserIdx},
    {"create_organization_access_keys", kOrganizationAccessKeys},
    {"create_organization_access_keys_idx_token", kOrganizationAccessKeysTokenIdx},
    {"create_organization_access_keys_idx_org", kOrganizationAccessKeysOrgIdx},
    {"create_request_versions", kRequestVersions},
    {"create_request_versions_idx_request_id", kRequestVersionsRequestIdx},
    {"environments_is_shared",
     "ALTER TABLE environments ADD COLUMN is_shared BOOLEAN DEFAULT FALSE"},
    {"tasks_organization_id", "ALTER TABLE tasks ADD COLUMN organization_id TEXT"},
    {"create_sync_queue", kSyncQueue},
    {"idx_sync_queue_status", base::sync_schema::kSyncQueueStatusIndex},
    {"idx_sync_queue_created", base::sync_schema::kSyncQueueCreatedIndex},
    {"create_sync_metadata", kSyncMetadata},
    {"insert_sync_metadata", base::sync_schema::kSyncMetadataSeed},
    {"create_device_info", kDeviceInfo},
    {"create_workspaces", kWorkspaces},
    {"create_workspaces_idx_user", kWorkspacesUserIdx},
    // A collection's requests and folders are read by these columns (the
    // tree, export, the runner); without them each read scans the table.
    {"create_requests_idx_collection",
     "CREATE INDEX IF NOT EXISTS idx_requests_collection ON requests(collection_id)"},
    {"create_collections_idx_parent",
     "CREATE INDEX IF NOT EXISTS idx_collections_parent ON collections(parent_id)"},
    {"create_request_examples_idx_request",
     "CREATE INDEX IF NOT EXISTS idx_request_examples_request ON request_examples(request_id, "
     "created_at DESC)"},
};
// A new column on an existing table takes an edit of its CREATE text for new files, an ALTER step
// for old ones, and 55 here; the counts of tables and indexes stay as they are. Changing the
// CREATE text alone would leave existing files without the column.
static_assert(std::size(kSteps) == 54);

}  // namespace

// constinit has the compiler prove that this is set before any code runs, so initialisers of other
// static objects can read it in any order. The length leaves out the closing NUL, yet the byte
// after the view is that NUL, so data() can also go to an interface that takes a C string.
constinit const std::string_view kSQLiteSchema{kSchemaChars.data(), kSchemaSize};

// The view refers to static storage and stays valid for the life of the process.
std::string_view SQLiteSchema() { return kSQLiteSchema; }

// Hands out the steps in list order, which a caller has to keep for the reasons given at kSteps.
// The span refers to the static array and copies nothing.
std::span<const MigrationStep> SQLiteMigrationSteps() { return kSteps; }

}  // namespace velquin::database
