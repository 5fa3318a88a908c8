// The team server's sync item types and their pull queries.
#include "internal/repository/sync_types.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velquin::repository::sync_types {

namespace {

using enum Column;

// Whole Unix seconds of a time-stamp column; 0 for NULL and the infinities.
std::string unixSeconds(std::string_view column) {
  // isfinite(NULL) is NULL, so a null column falls to the ELSE like an infinity does; casting an
  // infinite epoch to bigint would fail the whole statement. FLOOR keeps the second already begun:
  // 12.9 gives 12. The column text goes into the SQL as it stands, so pass only fixed names.
  return fmt::format(
      "CASE WHEN isfinite({0}) THEN FLOOR(EXTRACT(EPOCH FROM {0}))::bigint ELSE 0 END", column);
}

// $1 is the user, $2 an array literal, $3 the cursor. The parentheses matter: AND binds tighter
// than OR, so without them the user's own rows would come back whatever the cursor. A row stamped
// 100.4 is later than cursor 100 and is returned, though it reports 100.
const std::string kCollectionsOrg =
    "SELECT id, organization_id, name, description, parent_id, is_folder, sort_order, version, " +
    unixSeconds("updated_at") +
    " FROM collections WHERE (user_id = $1 OR organization_id = ANY($2::text[])) "
    "AND updated_at > to_timestamp($3)";
// Without the organization column and array, the cursor moves up to $2. Rows of the user that
// belong to an organization still match.
const std::string kCollectionsOwn =
    "SELECT id, name, description, parent_id, is_folder, sort_order, version, " +
    unixSeconds("updated_at") +
    " FROM collections WHERE user_id = $1 AND updated_at > to_timestamp($2)";
// In the order of the SELECT's columns after `id`, which has no entry here; a column added to the
// query needs its field at the same place.
constexpr PullField kCollectionFieldsOrg[] = {
    {"organization_id", Organization}, {"name", Text},       {"description", NullableText},
    {"parent_id", NullableText},       {"is_folder", Boolean}, {"sort_order", Integer},
    {"version", Integer},              {"updated_at", Integer},
};
// Drops the first entry to fit the query without `organization_id`, so that field must stay first
// in the array above.
constexpr std::span<const PullField> kCollectionFieldsOwn{std::begin(kCollectionFieldsOrg) + 1,
                                                          std::end(kCollectionFieldsOrg)};

const std::string kRequestsOrg =
    "SELECT id, organization_id, collection_id, name, description, method, url, headers, "
    "body_type, body_content, body_form_data, auth_type, auth_config, timeout_ms, "
    "follow_redirects, pre_request_script, post_request_script, sort_order, version, " +
    unixSeconds("updated_at") +
    " FROM requests WHERE (user_id = $1 OR organization_id = ANY($2::text[])) "
    "AND updated_at > to_timestamp($3)";
const std::string kRequestsOwn =
    "SELECT id, collection_id, name, description, method, url, headers, body_type, body_content, "
    "body_form_data, auth_type, auth_config, timeout_ms, follow_redirects, pre_request_script, "
    "post_request_script, sort_order, version, " +
    unixSeconds("updated_at") +
    " FROM requests WHERE user_id = $1 AND updated_at > to_timestamp($2)";
// Nineteen fields for the twenty columns selected, `id` being the other. `headers` alone is of
// kind Json; `body_form_data` and `auth_config` are nullable text.
constexpr PullField kRequestFieldsOrg[] = {
    {"organization_id", Organization},
    {"collection_id", Text},
    {"name", Text},
    {"description", NullableText},
    {"method", Text},
    {"url", Text},
    {"headers", Json},
    {"body_type", NullableText},
    {"body_content", NullableText},
    {"body_form_data", NullableText},
    {"auth_type", NullableText},
    {"auth_config", NullableText},
    {"timeout_ms", Integer},
    {"follow_redirects", Boolean},
    {"pre_request_script", NullableText},
    {"post_request_script", NullableText},
    {"sort_order", Integer},
    {"version", Integer},
    {"updated_at", Integer},
};
constexpr std::span<const PullField> kRequestFieldsOwn{std::begin(kRequestFieldsOrg) + 1,
                                                       std::end(kRequestFieldsOrg)};

// Has no variant for the user alone: the user's own projects too are matched here, through $1.
const std::string kProjects =
    "SELECT id, organization_id, name, description, key, color, icon, visibility, status, "
    "columns, sort_order, " +
    unixSeconds("updated_at") +
    " FROM projects WHERE (user_id = $1 OR organization_id = ANY($2::text[])) "
    "AND updated_at > to_timestamp($3)";
constexpr PullField kProjectFields[] = {
    {"organization_id", Organization},
    {"name", Text},
    {"description", NullableText},
    {"key", NullableText},
    {"color", NullableText},
    {"icon", NullableText},
    {"visibility", Text},
    {"status", Text},
    {"columns", NullableText},
    {"sort_order", Integer},
    {"updated_at", Integer},
};

// Tasks are matched by organization alone, so the array is $1 and the cursor $2. The due date
// takes three columns: whole seconds, the microseconds left over (07.25 s is 7250000, % 1000000 =
// 250000) and its text. The first two are NULL for a null or infinite date; the text still tells
// those apart.
const std::string kTasks =
    "SELECT id, organization_id, project_id, title, description, status, priority, assignee_id, "
    "CASE WHEN isfinite(due_date) THEN FLOOR(EXTRACT(EPOCH FROM due_date))::bigint END, "
    "CASE WHEN isfinite(due_date) THEN EXTRACT(MICROSECONDS FROM due_date)::bigint % 1000000 END, "
    "due_date::text, request_id, attachments, tags, sort_order, " +
    unixSeconds("updated_at") +
    " FROM tasks WHERE organization_id = ANY($1::text[]) AND updated_at > to_timestamp($2)";
// `due_date` is one field over three columns, so those after it sit two columns further on:
// `request_id` is field 8 but column 11, counting both from 0.
constexpr PullField kTaskFields[] = {
    {"organization_id", Organization},
    {"project_id", Text},
    {"title", Text},
    {"description", NullableText},
    {"status", Text},
    {"priority", Text},
    {"assignee_id", NullableText},
    {"due_date", DueDate},
    {"request_id", NullableText},
    {"attachments", NullableText},
    {"tags", NullableText},
    {"sort_order", Integer},
    {"updated_at", Integer},
};

// A comment's organization is found through its task, and its creation time serves as its change
// time.
const std::string kTaskComments =
    "SELECT c.id, c.task_id, c.user_id, c.content, " + unixSeconds("c.created_at") +
    " FROM task_comments c INNER JOIN tasks t ON c.task_id = t.id "
    "WHERE t.organization_id = ANY($1::text[]) AND c.created_at > to_timestamp($2)";
constexpr PullField kTaskCommentFields[] = {
    {"task_id", Text}, {"user_id", Text}, {"content", Text}, {"created_at", Integer}};

// Only shared ones travel. Left out of a pull, they would never come: the
// caller's cursor moves past them.
const std::string kSharedEnvironments =
    "SELECT id, organization_id, name, variables, " + unixSeconds("updated_at") +
    " FROM environments WHERE is_shared = TRUE AND (user_id = $1 OR organization_id = "
    "ANY($2::text[])) AND updated_at > to_timestamp($3)";
// `is_shared` has no column in the SELECT: the WHERE clause lets only TRUE through, so
// `updated_at` comes right after `variables`.
constexpr PullField kEnvironmentFields[] = {{"organization_id", Organization},
                                            {"name", Text},
                                            {"variables", Json},
                                            {"is_shared", True},
                                            {"updated_at", Integer}};

// The order counts, as a pull walks the types by index: collections come before requests, projects
// before tasks, tasks before their comments. The last three have no pull query, and
// `user_preferences` has no table name, so check `table` for null. Task comments name their stamp
// and key columns with the alias, since `id` alone would be ambiguous in the join.
const ItemType kItemTypes[] = {
    {.name = "collection",
     .table = "collections",
     .keyMayPush = true,
     .push = &pushCollection,
     .pullOwn = {&kCollectionsOwn, PullArgs::OwnerSince, kCollectionFieldsOwn},
     .pullOrg = {&kCollectionsOrg, PullArgs::OwnerOrgsSince, kCollectionFieldsOrg}},
    {.name = "request",
     .table = "requests",
     .keyMayPush = true,
     .push = &pushRequest,
     .pullOwn = {&kRequestsOwn, PullArgs::OwnerSince, kRequestFieldsOwn},
     .pullOrg = {&kRequestsOrg, PullArgs::OwnerOrgsSince, kRequestFieldsOrg}},
    {.name = "project",
     .table = "projects",
     .keyMayPush = true,
     .push = &pushProject,
     .pullOrg = {&kProjects, PullArgs::OwnerOrgsSince, kProjectFields}},
    {.name = "task",
     .table = "tasks",
     .keyMayPush = true,
     .push = &pushTask,
     .pullOrg = {&kTasks, PullArgs::OrgsSince, kTaskFields}},
    {.name = "task_comment",
     .table = "task_comments",
     .keyMayPush = true,
     .push = &pushTaskComment,
     .pullOrg = {&kTaskComments, PullArgs::OrgsSince, kTaskCommentFields, "c.created_at",
                 "c.id"}},
    {.name = "environment",
     .table = "environments",
     .keyMayPush = true,
     .push = &pushEnvironment,
     .pullOrg = {&kSharedEnvironments, PullArgs::OwnerOrgsSince, kEnvironmentFields}},
    {.name = "clipboard_item",
     .table = "clipboard_items",
     .keyMayPush = false,
     .push = &pushClipboardItem},
    {.name = "shortcut", .table = "shortcuts", .keyMayPush = false, .push = &pushShortcut},
    {.name = "user_preferences",
     .table = nullptr,
     .keyMayPush = false,
     .push = &pushUserPreferences},
};

}  // namespace

// Builds PostgreSQL's array text: a"b and c become {"a\"b","c"}. An empty list gives {}, which =
// ANY matches to no row.
std::string arrayLiteral(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    // Quoting every element keeps commas, braces, an empty string and the word NULL plain text.
    out += '"';
    for (char ch : items[i]) {
      // An unescaped backslash at an element's end would swallow its closing quote.
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  return out + "}";
}

std::span<const ItemType> itemTypes() { return kItemTypes; }

// Matches the exact name, case included; the pointer is into the static table, and null means an
// unknown type.
const ItemType* findItemType(std::string_view name) {
  const auto* it = std::find_if(std::begin(kItemTypes), std::end(kItemTypes),
                                [&](const ItemType& t) { return t.name == name; });
  return it == std::end(kItemTypes) ? nullptr : it;
}

}  // namespace velquin::repository::sync_types
