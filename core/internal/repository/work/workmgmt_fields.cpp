// The first half of the work-management store: custom fields and their
// values, saved views, automation rules, the dashboard, and the shared delete.
#include <array>

#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "internal/realtime/tasks.hpp"
#include "internal/repository/work/project_repo.hpp"
#include "internal/repository/work/workmgmt_repo.hpp"
#include "internal/repository/work/workmgmt_rows.hpp"

namespace velquin::repository {

using workmgmt::listOf;
using workmgmt::oneOf;
using workmgmt::optionalTextAt;
using workmgmt::timeAt;

namespace {

using Columns = std::vector<sql::Column>;
using Values = std::vector<sql::Value>;

// The order here is what scanCustomFieldRow relies on, since it reads by index. Add a column at
// the end or renumber the scanner along with it.
constexpr std::string_view kFieldColumns =
    "SELECT id, project_id, name, field_type, config, sort_order, is_required, created_at, "
    "updated_at FROM custom_fields ";
// Paired by position with scanTaskCustomFieldValueRow.
constexpr std::string_view kValueColumns =
    "SELECT id, task_id, field_id, value, created_at, updated_at FROM task_custom_field_values ";
// Paired by position with scanSavedViewRow.
constexpr std::string_view kViewColumns =
    "SELECT id, project_id, user_id, name, view_type, config, is_default, sort_order, created_at, "
    "updated_at FROM saved_views ";
// Paired by position with scanAutomationRuleRow.
constexpr std::string_view kRuleColumns =
    "SELECT id, project_id, user_id, name, trigger_type, conditions, actions, is_enabled, "
    "created_at, updated_at FROM automation_rules ";

// The column text must end in a space, as no separator is added before the WHERE clause.
std::string q(std::string_view columns, std::string_view rest) {
  return std::string(columns) + std::string(rest);
}

// Takes the columns in the order of kFieldColumns. Errors are checked once after the last read, so
// either a complete field or an error comes back.
base::Result<models::CustomField> scanCustomFieldRow(const Columns& c, const Values& v) {
  RowScanner s(c, v);
  models::CustomField f;
  f.ID = s.Text(0);
  f.ProjectID = s.Text(1);
  f.Name = s.Text(2);
  f.FieldType = s.Text(3);
  f.Config = optionalTextAt(s, 4);
  f.SortOrder = s.Int(5);
  f.IsRequired = s.Bool(6);
  f.CreatedAt = timeAt(s, 7);
  f.UpdatedAt = timeAt(s, 8);
  if (auto st = s.Err(); !st) return base::fail(st.error());
  return f;
}

base::Result<models::TaskCustomFieldValue> scanTaskCustomFieldValueRow(const Columns& c,
                                                                       const Values& v) {
  RowScanner s(c, v);
  models::TaskCustomFieldValue f;
  f.ID = s.Text(0);
  f.TaskID = s.Text(1);
  f.FieldID = s.Text(2);
  // A value row can exist without a value, so an empty optional here differs from having no row
  // for the task and field.
  f.Value = optionalTextAt(s, 3);
  f.CreatedAt = timeAt(s, 4);
  f.UpdatedAt = timeAt(s, 5);
  if (auto st = s.Err(); !st) return base::fail(st.error());
  return f;
}

// Takes the columns in the order of kViewColumns; the config is the one part that may be missing.
base::Result<models::SavedView> scanSavedViewRow(const Columns& c, const Values& v) {
  RowScanner s(c, v);
  models::SavedView w;
  w.ID = s.Text(0);
  w.ProjectID = s.Text(1);
  w.UserID = s.Text(2);
  w.Name = s.Text(3);
  w.ViewType = s.Text(4);
  w.Config = optionalTextAt(s, 5);
  w.IsDefault = s.Bool(6);
  w.SortOrder = s.Int(7);
  w.CreatedAt = timeAt(s, 8);
  w.UpdatedAt = timeAt(s, 9);
  if (auto st = s.Err(); !st) return base::fail(st.error());
  return w;
}

// Takes the columns in the order of kRuleColumns. Conditions are optional, whereas actions are
// read as required text: a rule may lack conditions but not actions.
base::Result<models::AutomationRule> scanAutomationRuleRow(const Columns& c, const Values& v) {
  RowScanner s(c, v);
  models::AutomationRule r;
  r.ID = s.Text(0);
  r.ProjectID = s.Text(1);
  r.UserID = s.Text(2);
  r.Name = s.Text(3);
  r.TriggerType = s.Text(4);
  r.Conditions = optionalTextAt(s, 5);
  r.Actions = s.Text(6);
  r.IsEnabled = s.Bool(7);
  r.CreatedAt = timeAt(s, 8);
  r.UpdatedAt = timeAt(s, 9);
  if (auto st = s.Err(); !st) return base::fail(st.error());
  return r;
}

// Trimming serves only the blank test. A type of spaces becomes "list", but " board " is returned
// with its spaces, and unknown types are kept, unlike in normalizeFieldType.
std::string viewTypeOrList(const std::string& viewType) {
  return base::TrimSpace(viewType).empty() ? "list" : viewType;
}

// Runs a "key, COUNT(*)" query and sets one map entry per row.
base::Status scanCountMap(const database::Manager& db, std::string_view query,
                          const std::string& projectID, std::map<std::string, int64_t>& target) {
  // Groups without tasks produce no row and hence no map entry, so a reader of the map must treat
  // a missing key as zero. On an error, entries from earlier rows remain in the target;
  // GetProjectDashboard then drops the whole dashboard.
  auto rows = db.Query(query, {projectID});
  if (!rows) return base::fail(rows.error());
  for (const auto& r : rows->rows) {
    RowScanner s(rows->columns, r);
    std::string key = s.Text(0);
    const int64_t n = s.Int(1);
    // Checked before the map is touched, so a row that failed to read leaves no entry behind.
    if (auto st = s.Err(); !st) return st;
    target[std::move(key)] = n;
  }
  return {};
}

// Reads the first column of a single row as an integer, which suits any ungrouped aggregate and
// not just COUNT. Such a query yields one row even for a project without tasks, so an empty
// project is not an error.
base::Result<int64_t> countOf(const database::Manager& db, std::string_view query,
                              const std::string& projectID) {
  auto row = db.QueryRow(query, {projectID});
  if (!row) return base::fail(row.error());
  RowScanner s(row->columns, row->values);
  const int64_t n = s.Int(0);
  if (auto st = s.Err(); !st) return base::fail(st.error());
  return n;
}

}  // namespace

std::unique_ptr<WorkManagementRepository> NewWorkManagementRepository(database::Manager& db) {
  return std::make_unique<WorkManagementRepository>(db);
}

std::string_view workTableName(WorkTable t) {
  // The enumerator's value is the index, so this order has to follow the declaration of WorkTable.
  // Swapping two names would make deletes hit the wrong table.
  static constexpr std::array<std::string_view, 7> kNames = {
      "custom_fields",      "saved_views",  "automation_rules", "time_entries",
      "task_relationships", "project_docs", "project_forms",
  };
  // Bounds-checked: a value outside the seven names throws std::out_of_range and never reads past
  // the array.
  return kNames.at(static_cast<size_t>(t));
}

// Shared by the delete methods of both halves of the store. A table name cannot be a bound
// parameter, so it is joined into the text, but it can only come from the fixed list in
// workTableName; the id is bound.
base::Status deleteByID(const database::Manager& db, WorkTable table, const std::string& id) {
  auto r = db.Exec("DELETE FROM " + std::string(workTableName(table)) + " WHERE id = $1", {id});
  if (!r) return base::fail(r.error());
  // A delete that matches nothing succeeds in SQL, so the row count is what tells the caller that
  // the id was unknown. Deleting the same id twice gives not found the second time.
  if (r->rows_affected == 0)
    return base::fail(std::string(kRecordNotFound), base::ErrorKind::kNotFound);
  return {};
}

// Ignores case and outer spaces and falls back to plain text, so it never fails: " Rating "
// becomes "rating", and "colour", which is not in the list, becomes "text".
std::string normalizeFieldType(std::string_view fieldType) {
  static constexpr std::array<std::string_view, 9> kTypes = {
      "text", "url", "date", "number", "rating", "dropdown", "checkbox", "progress", "currency"};
  const std::string t = lowerText(base::TrimSpace(fieldType));
  for (auto known : kTypes) {
    if (t == known) return t;
  }
  return "text";
}

// ---- Custom fields ------------------------------------------------------------

base::Result<std::vector<models::CustomField>> WorkManagementRepository::GetCustomFields(
    const std::string& projectID) const {
  // Fields with the same sort_order fall back to their creation time, oldest first.
  return listOf<models::CustomField>(
      db, q(kFieldColumns, "WHERE project_id = $1 ORDER BY sort_order ASC, created_at ASC"),
      {projectID}, scanCustomFieldRow);
}

base::Result<models::CustomField> WorkManagementRepository::CreateCustomField(
    const std::string& projectID, const models::CustomFieldInput& in) const {
  const std::string id = base::NewUUID();
  // The type is normalized on the way in, here and in UpdateCustomField, so both write one of the
  // nine known types whatever the input says.
  auto r = db.Exec(
      "INSERT INTO custom_fields (id, project_id, name, field_type, config, sort_order, "
      "is_required) VALUES ($1, $2, $3, $4, $5, $6, $7)",
      {id, projectID, in.Name, normalizeFieldType(in.FieldType), nullableString(in.Config),
       in.SortOrder, in.IsRequired});
  if (!r) return base::fail(r.error());
  // The reload brings back the timestamps, which the insert does not set itself.
  return GetCustomField(id);
}

base::Result<models::CustomField> WorkManagementRepository::GetCustomField(
    const std::string& id) const {
  auto f =
      oneOf<models::CustomField>(db, q(kFieldColumns, "WHERE id = $1"), {id}, scanCustomFieldRow);
  // Turns the bare "no rows" into a not-found error with its own message. Other database errors
  // pass through unchanged, so a failed query is not mistaken for a missing field.
  if (!f && f.error().is(base::ErrorKind::kNoRows)) {
    return base::fail(std::string(kCustomFieldNotFound), base::ErrorKind::kNotFound);
  }
  return f;
}

base::Result<models::CustomField> WorkManagementRepository::UpdateCustomField(
    const std::string& id, const models::CustomFieldInput& in) const {
  // Overwrites every editable column from the input; the project stays fixed. An unknown id
  // updates no row without an error, and GetCustomField then reports it as not found.
  auto r = db.Exec(
      "UPDATE custom_fields SET name = $1, field_type = $2, config = $3, sort_order = $4, "
      "is_required = $5, updated_at = CURRENT_TIMESTAMP WHERE id = $6",
      {in.Name, normalizeFieldType(in.FieldType), nullableString(in.Config), in.SortOrder,
       in.IsRequired, id});
  if (!r) return base::fail(r.error());
  return GetCustomField(id);
}

base::Status WorkManagementRepository::DeleteCustomField(const std::string& id) const {
  return deleteByID(db, WorkTable::kCustomFields, id);
}

// ---- Custom field values --------------------------------------------------------

base::Result<std::vector<models::TaskCustomFieldValue>>
WorkManagementRepository::GetTaskCustomFieldValues(const std::string& taskID) const {
  return listOf<models::TaskCustomFieldValue>(
      db, q(kValueColumns, "WHERE task_id = $1 ORDER BY created_at ASC"), {taskID},
      scanTaskCustomFieldValueRow);
}

// Keeps one value per task and field: the first call inserts, later calls replace the value. The
// ON CONFLICT clause needs a unique constraint or index on (task_id, field_id), or the database
// rejects the statement.
base::Result<models::TaskCustomFieldValue> WorkManagementRepository::UpsertTaskCustomFieldValue(
    const std::string& taskID, const models::TaskCustomFieldValueInput& in) const {
  // One statement on both engines; SQLite spells the pseudo-table in lower case.
  const char* upsert =
      db.IsPostgres()
          ? "INSERT INTO task_custom_field_values (id, task_id, field_id, value) VALUES ($1, $2, "
            "$3, $4)\nON CONFLICT (task_id, field_id) DO UPDATE SET value = EXCLUDED.value, "
            "updated_at = CURRENT_TIMESTAMP"
          : "INSERT INTO task_custom_field_values (id, task_id, field_id, value) VALUES ($1, $2, "
            "$3, $4)\nON CONFLICT (task_id, field_id) DO UPDATE SET value = excluded.value, "
            "updated_at = CURRENT_TIMESTAMP";
  // The new id counts only when a row is inserted. On a conflict the existing row keeps its id and
  // created_at, and only value and updated_at change.
  auto r = db.Exec(upsert, {base::NewUUID(), taskID, in.FieldID, nullableString(in.Value)});
  if (!r) return base::fail(r.error());
  // Looked up by task and field, not by the id generated above, because after a conflict no row
  // carries that id.
  auto v = oneOf<models::TaskCustomFieldValue>(
      db, q(kValueColumns, "WHERE task_id = $1 AND field_id = $2"), {taskID, in.FieldID},
      scanTaskCustomFieldValueRow);
  if (!v) return v;
  // The event needs the project, which the input does not hold. If this lookup fails, only the
  // event is skipped: the value is already stored and is still returned.
  if (auto row = db.QueryRow("SELECT project_id FROM tasks WHERE id = $1", {taskID})) {
    realtime::PublishTask(
        {.Type = "custom_field_updated", .ProjectID = (*row)[0].AsText(), .TaskID = taskID});
  }
  return v;
}

// ---- Saved views ------------------------------------------------------------------

base::Result<std::vector<models::SavedView>> WorkManagementRepository::GetSavedViews(
    const std::string& projectID) const {
  // The list covers the whole project and is not narrowed to the user who created a view. Equal
  // sort_order values fall back to creation time.
  return listOf<models::SavedView>(
      db, q(kViewColumns, "WHERE project_id = $1 ORDER BY sort_order ASC, created_at ASC"),
      {projectID}, scanSavedViewRow);
}

base::Result<models::SavedView> WorkManagementRepository::CreateSavedView(
    const std::string& projectID, const std::string& userID,
    const models::SavedViewInput& in) const {
  const std::string id = base::NewUUID();
  // The view type is the one input with a fallback; the name and the default flag are stored as
  // given.
  auto r = db.Exec(
      "INSERT INTO saved_views (id, project_id, user_id, name, view_type, config, is_default, "
      "sort_order) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
      {id, projectID, userID, in.Name, viewTypeOrList(in.ViewType), nullableString(in.Config),
       in.IsDefault, in.SortOrder});
  if (!r) return base::fail(r.error());
  return GetSavedView(id);
}

base::Result<models::SavedView> WorkManagementRepository::GetSavedView(
    const std::string& id) const {
  // A missing row is passed on as the plain error from oneOf, without the translation that
  // GetCustomField does.
  return oneOf<models::SavedView>(db, q(kViewColumns, "WHERE id = $1"), {id}, scanSavedViewRow);
}

base::Result<models::SavedView> WorkManagementRepository::UpdateSavedView(
    const std::string& id, const models::SavedViewInput& in) const {
  // Writes is_default on this row alone and does not clear it on other views of the project. All
  // listed columns are replaced, while project and owner stay.
  auto r = db.Exec(
      "UPDATE saved_views SET name = $1, view_type = $2, config = $3, is_default = $4, "
      "sort_order = $5, updated_at = CURRENT_TIMESTAMP WHERE id = $6",
      {in.Name, viewTypeOrList(in.ViewType), nullableString(in.Config), in.IsDefault, in.SortOrder,
       id});
  if (!r) return base::fail(r.error());
  return GetSavedView(id);
}

base::Status WorkManagementRepository::DeleteSavedView(const std::string& id) const {
  return deleteByID(db, WorkTable::kSavedViews, id);
}

// ---- Automation rules ---------------------------------------------------------------

base::Result<std::vector<models::AutomationRule>> WorkManagementRepository::GetAutomationRules(
    const std::string& projectID) const {
  return listOf<models::AutomationRule>(
      db, q(kRuleColumns, "WHERE project_id = $1 ORDER BY created_at ASC"), {projectID},
      scanAutomationRuleRow);
}

base::Result<models::AutomationRule> WorkManagementRepository::CreateAutomationRule(
    const std::string& projectID, const std::string& userID,
    const models::AutomationRuleInput& in) const {
  const std::string id = base::NewUUID();
  // Trigger, conditions and actions are stored as given; nothing here parses them or checks that
  // they fit together.
  auto r = db.Exec(
      "INSERT INTO automation_rules (id, project_id, user_id, name, trigger_type, conditions, "
      "actions, is_enabled) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
      {id, projectID, userID, in.Name, in.TriggerType, nullableString(in.Conditions), in.Actions,
       in.IsEnabled});
  if (!r) return base::fail(r.error());
  return GetAutomationRule(id);
}

base::Result<models::AutomationRule> WorkManagementRepository::GetAutomationRule(
    const std::string& id) const {
  return oneOf<models::AutomationRule>(db, q(kRuleColumns, "WHERE id = $1"), {id},
                                       scanAutomationRuleRow);
}

base::Result<models::AutomationRule> WorkManagementRepository::UpdateAutomationRule(
    const std::string& id, const models::AutomationRuleInput& in) const {
  // A full replacement, including is_enabled, so even switching a rule off means sending its name,
  // trigger, conditions and actions again.
  auto r = db.Exec(
      "UPDATE automation_rules SET name = $1, trigger_type = $2, conditions = $3, actions = $4, "
      "is_enabled = $5, updated_at = CURRENT_TIMESTAMP WHERE id = $6",
      {in.Name, in.TriggerType, nullableString(in.Conditions), in.Actions, in.IsEnabled, id});
  if (!r) return base::fail(r.error());
  return GetAutomationRule(id);
}

base::Status WorkManagementRepository::DeleteAutomationRule(const std::string& id) const {
  return deleteByID(db, WorkTable::kAutomationRules, id);
}

// ---- Dashboard --------------------------------------------------------------------------

base::Result<models::ProjectDashboard> WorkManagementRepository::GetProjectDashboard(
    const std::string& projectID) const {
  // Filled step by step by the queries below. The first failure returns its error, so a caller
  // never receives a dashboard with some figures missing.
  models::ProjectDashboard d;
  // Pairs a query with the dashboard member that receives its result, so a further count needs
  // just one more line in the table.
  struct Count {
    std::string_view query;
    int64_t* into;
  };
  // The entries point into d, which therefore has to exist before them and stay in place until the
  // loop is done. Overdue leaves out tasks without a due date and those whose status is 'done'.
  // Unassigned accepts both NULL and an empty string, as either can stand for no assignee.
  const Count counts[] = {
      {"SELECT COUNT(*) FROM tasks WHERE project_id = $1", &d.TotalTasks},
      {"SELECT COUNT(*) FROM tasks WHERE project_id = $1 AND due_date IS NOT NULL AND due_date < "
       "CURRENT_TIMESTAMP AND status != 'done'",
       &d.OverdueTasks},
      {"SELECT COUNT(*) FROM tasks WHERE project_id = $1 AND (assignee_id IS NULL OR "
       "assignee_id = '')",
       &d.UnassignedTasks},
  };
  for (const auto& c : counts) {
    auto n = countOf(db, c.query, projectID);
    if (!n) return base::fail(n.error());
    *c.into = *n;
  }
  // Only statuses that occur in the project get an entry: with three tasks in 'done' and none
  // elsewhere, the map holds that single key with 3.
  if (auto st = scanCountMap(
          db, "SELECT status, COUNT(*) FROM tasks WHERE project_id = $1 GROUP BY status", projectID,
          d.ByStatus);
      !st) {
    return base::fail(st.error());
  }
  if (auto st = scanCountMap(
          db, "SELECT priority, COUNT(*) FROM tasks WHERE project_id = $1 GROUP BY priority",
          projectID, d.ByPriority);
      !st) {
    return base::fail(st.error());
  }
  // Reaches the project through the task, since the query for time entries has no project column
  // to filter on. SUM over no rows is NULL, which COALESCE turns into 0 for a project without
  // logged time. An entry still running adds its stored duration_seconds, not the time elapsed so
  // far.
  auto total = countOf(db,
                       "SELECT COALESCE(SUM(te.duration_seconds), 0) FROM time_entries te INNER "
                       "JOIN tasks t ON t.id = te.task_id WHERE t.project_id = $1",
                       projectID);
  if (!total) return base::fail(total.error());
  d.TotalTimeSeconds = *total;
  return d;
}

}  // namespace velquin::repository
