#include "internal/repository/work/task_repo.hpp"

#include <cstring>

#include "base/uuid.hpp"
#include "internal/realtime/tasks.hpp"
#include "internal/repository/helpers.hpp"
#include "internal/repository/sync_payload.hpp"

namespace velquin::repository {

namespace {

constexpr const char* kTaskColumns =
    "id, project_id, user_id, title, description, status, priority, assignee_id, due_date, "
    "request_id, attachments, tags, sort_order, created_at, updated_at";

// A task is its project's organization's (the sync pull selects tasks by it),
// so every write takes it from the project named by $2 (create) or $1 (update):
// a move out of an organization's project into one without takes it away.
constexpr const char* kProjectOrganization =
    "(SELECT NULLIF(organization_id, '') FROM projects WHERE id = $2)";
constexpr const char* kMovedProjectOrganization =
    "(SELECT NULLIF(organization_id, '') FROM projects WHERE id = $1)";

base::Error taskNotFound() { return base::Error(kTaskNotFoundText, base::ErrorKind::kNotFound); }

// Takes the row's texts over.
base::Result<models::Task> scanTask(const std::vector<sql::Column>& cols,
                                    std::vector<sql::Value>& vals) {
  RowScanner s(cols, vals, RowScanner::Take{});
  models::Task t;
  t.ID = s.Text(0);
  t.ProjectID = s.Text(1);
  t.UserID = s.Text(2);
  t.Title = s.Text(3);
  t.Description = s.NullText(4);
  t.Status = s.Text(5);
  t.Priority = s.Text(6);
  t.AssigneeID = s.NullText(7);
  // A due date or time stamp that does not read as a time is dropped, not fatal.
  t.DueDate = scanNullTime(s.Value(8), s.Type(8)).value_or(models::NullTime{});
  t.RequestID = s.NullText(9);
  t.Attachments = s.NullText(10);
  t.Tags = s.NullText(11);
  t.SortOrder = s.Int(12);
  t.CreatedAt = scanTime(s.Value(13), s.Type(13)).value_or(base::Time());
  t.UpdatedAt = scanTime(s.Value(14), s.Type(14)).value_or(base::Time());
  if (auto st = s.Err(); !st) return base::fail(st.error());
  return t;
}

void publish(const char* type, const models::Task& t) {
  realtime::PublishTask({type, t.ProjectID, t.ID});
}

}  // namespace

std::unique_ptr<TaskRepository> NewTaskRepository(database::Manager& db) {
  return std::make_unique<TaskRepository>(db);
}

base::Result<models::Task> TaskRepository::scanReturnedTask(std::string_view query,
                                                            const sql::Args& args) const {
  auto row = db.QueryRow(query, args);
  if (!row) {
    if (row.error().is(base::ErrorKind::kNoRows)) return base::fail(taskNotFound());
    return base::fail_wrap("failed to save task", row.error());
  }
  auto t = scanTask(row->columns, row->values);
  if (!t) return base::fail_wrap("failed to save task", t.error());
  return t;
}

base::Result<std::vector<models::Task>> TaskRepository::GetByProject(
    const std::string& projectID) const {
  std::vector<models::Task> out;
  auto st = EachByProject(projectID, [&out](models::Task& t, size_t total) {
    if (out.empty()) out.reserve(total);
    out.push_back(std::move(t));
  });
  if (!st) return base::fail(st.error());
  return out;
}

base::Status TaskRepository::EachByProject(
    const std::string& projectID, const std::function<void(models::Task&, size_t)>& each) const {
  auto rows = db.Query(std::string("SELECT ") + kTaskColumns +
                           " FROM tasks WHERE project_id = $1 ORDER BY sort_order ASC, "
                           "created_at ASC",
                       {projectID});
  if (!rows) return base::fail_wrap("failed to query tasks", rows.error());
  for (auto& r : rows->rows) {
    auto t = scanTask(rows->columns, r);
    if (!t) return base::fail_wrap("failed to scan task", t.error());
    each(*t, rows->size());
    r.clear();  // its texts moved into the task; the row's cells go now
  }
  return {};
}

namespace {

// The RFC 3339 text of a time column's value when it is already written
// "YYYY-MM-DD HH:MM:SS" (as CURRENT_TIMESTAMP writes it) or
// "YYYY-MM-DDTHH:MM:SS", with or without a "Z", and is a real UTC time to
// the second: what reading it as a time and writing that time gives,
// without either step. False for anything else, which takes the long way.
bool canonicalTimeText(const sql::Value& v, std::string_view declType, char (&out)[20]) {
  if (v.kind() != sql::Value::Kind::kText || !isTimeColumn(declType)) return false;
  std::string_view t = v.text();
  if (t.size() == 20 && t[19] == 'Z') t.remove_suffix(1);
  if (t.size() != 19 || t[4] != '-' || t[7] != '-' || (t[10] != ' ' && t[10] != 'T') ||
      t[13] != ':' || t[16] != ':')
    return false;
  int f[6];
  const int at[6] = {0, 5, 8, 11, 14, 17};
  for (int i = 0; i < 6; ++i) {
    const int width = i == 0 ? 4 : 2;
    int n = 0;
    for (int k = 0; k < width; ++k) {
      const char ch = t[static_cast<size_t>(at[i] + k)];
      if (ch < '0' || ch > '9') return false;
      n = n * 10 + (ch - '0');
    }
    f[i] = n;
  }
  const int year = f[0], month = f[1], day = f[2];
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (year < 1 || month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && leap ? 1 : 0) || f[3] > 23 || f[4] > 59 ||
      f[5] > 59)
    return false;
  std::memcpy(out, t.data(), 19);
  out[10] = 'T';
  out[19] = 'Z';
  return true;
}

}  // namespace

base::Status TaskRepository::EachRowByProject(
    const std::string& projectID, const std::function<bool(const TaskRow&)>& each) const {
  std::optional<base::Error> scanFailure;
  // Texts that cannot be viewed in place (a time column read as text).
  std::string scratch[11];
  char times[3][20];
  std::string timeSpare[3];
  static const std::string kZeroTimeText = base::Time().RFC3339();
  auto st = db.QueryEach(
      std::string("SELECT ") + kTaskColumns +
          " FROM tasks WHERE project_id = $1 ORDER BY sort_order ASC, created_at ASC",
      {projectID}, [&](const std::vector<sql::Column>& columns, std::vector<sql::Value>& row) {
        RowScanner s(columns, row);
        auto text = [&](size_t i, std::string& spare) -> std::string_view {
          const auto& v = s.Value(i);
          if (v.kind() == sql::Value::Kind::kText && !isTimeColumn(s.Type(i))) return v.text();
          spare = s.Text(i);  // as scanTask reads it, failures included
          return spare;
        };
        auto nullable = [&](size_t i, std::string& spare) -> TaskRow::Text {
          if (s.Value(i).is_null()) return {};
          return {text(i, spare), true};
        };
        TaskRow t;
        t.ID = text(0, scratch[0]);
        t.ProjectID = text(1, scratch[1]);
        t.UserID = text(2, scratch[2]);
        t.Title = text(3, scratch[3]);
        t.Description = nullable(4, scratch[4]);
        t.Status = text(5, scratch[5]);
        t.Priority = text(6, scratch[6]);
        t.AssigneeID = nullable(7, scratch[7]);
        // Times as scanTask reads them (a value that is no time gives the
        // zero time), the usual text written without the reading.
        auto timeText = [&](size_t i, char (&fast)[20], std::string& spare) -> std::string_view {
          if (canonicalTimeText(s.Value(i), s.Type(i), fast)) return {fast, sizeof fast};
          spare = scanTime(s.Value(i), s.Type(i)).value_or(base::Time()).RFC3339();
          return spare;
        };
        if (s.Value(8).is_null()) {
          t.DueDate = {kZeroTimeText, false};
        } else if (canonicalTimeText(s.Value(8), s.Type(8), times[0])) {
          t.DueDate = {{times[0], sizeof times[0]}, true};
        } else if (auto due = scanNullTime(s.Value(8), s.Type(8)); due) {
          timeSpare[0] = due->Time.RFC3339();
          t.DueDate = {timeSpare[0], true};
        } else {
          t.DueDate = {kZeroTimeText, false};  // not a time: dropped, as scanTask does
        }
        t.RequestID = nullable(9, scratch[8]);
        t.Attachments = nullable(10, scratch[9]);
        t.Tags = nullable(11, scratch[10]);
        t.SortOrder = s.Int(12);
        t.CreatedAt = timeText(13, times[1], timeSpare[1]);
        t.UpdatedAt = timeText(14, times[2], timeSpare[2]);
        if (auto failed = s.Err(); !failed) {
          scanFailure = failed.error();
          return false;
        }
        return each(t);
      });
  if (!st) return base::fail_wrap("failed to query tasks", st.error());
  if (scanFailure) return base::fail_wrap("failed to scan task", *scanFailure);
  return {};
}

base::Result<models::Task> TaskRepository::GetByID(const std::string& id) const {
  auto row = db.QueryRow(std::string("SELECT ") + kTaskColumns + " FROM tasks WHERE id = $1", {id});
  if (!row) {
    if (row.error().is(base::ErrorKind::kNoRows)) return base::fail(taskNotFound());
    return base::fail_wrap("failed to get task", row.error());
  }
  auto t = scanTask(row->columns, row->values);
  if (!t) return base::fail_wrap("failed to get task", t.error());
  return t;
}

base::Result<models::Task> TaskRepository::Create(const std::string& userID,
                                                  const models::TaskInput& in) const {
  const std::string id = base::NewUUID();
  auto t = scanReturnedTask(
      std::string("INSERT INTO tasks (id, project_id, organization_id, user_id, title, "
                  "description, status, priority, assignee_id, due_date, request_id, "
                  "attachments, tags, sort_order) VALUES ($1, $2, ") +
          kProjectOrganization + ", $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) RETURNING " +
          kTaskColumns,
      {id, in.ProjectID, userID, in.Title, in.Description, normalizeTaskStatus(in.Status),
       normalizeTaskPriority(in.Priority), nullableString(in.AssigneeID),
       nullableString(in.DueDate), nullableString(in.RequestID), nullableString(in.Attachments),
       nullableString(in.Tags), in.SortOrder});
  if (!t) return t;
  queueSync(db, "task", t->ID, "create", models::ToJSON(*t));
  (void)CreateActivity(t->ID, userID, "create", "Task created");
  publish(realtime::kTaskCreated, *t);
  return t;
}

base::Result<models::Task> TaskRepository::Update(const std::string& id, const std::string& userID,
                                                  const models::TaskInput& in) const {
  // Without the old task there is nothing to compare: only the change
  // activities and the automation rules are left out then.
  auto old = GetByID(id);
  auto t = scanReturnedTask(
      std::string("UPDATE tasks SET project_id = $1, organization_id = ") +
          kMovedProjectOrganization +
          ", title = $2, description = $3, status = $4, priority = $5, assignee_id = $6, "
          "due_date = $7, request_id = $8, attachments = $9, tags = $10, sort_order = $11, "
          "updated_at = CURRENT_TIMESTAMP WHERE id = $12 RETURNING " +
          kTaskColumns,
      {in.ProjectID, in.Title, in.Description, normalizeTaskStatus(in.Status),
       normalizeTaskPriority(in.Priority), nullableString(in.AssigneeID),
       nullableString(in.DueDate), nullableString(in.RequestID), nullableString(in.Attachments),
       nullableString(in.Tags), in.SortOrder, id});
  if (!t) return t;
  queueSync(db, "task", t->ID, "update", models::ToJSON(*t));
  if (old) {
    createTaskChangeActivities(t->ID, userID, *old, *t);
    runAutomationRules(userID, *old, *t);
  }
  publish(realtime::kTaskUpdated, *t);
  return t;
}

base::Status TaskRepository::Delete(const std::string& id) const {
  auto old = GetByID(id);
  auto r = db.Exec("DELETE FROM tasks WHERE id = $1", {id});
  if (!r) return base::fail_wrap("failed to delete task", r.error());
  // Queued before the count is looked at: a delete of an unknown id still travels.
  queueSync(db, "task", id, "delete");
  if (r->rows_affected == 0) return base::fail(taskNotFound());
  if (old) publish(realtime::kTaskDeleted, *old);
  return {};
}

}  // namespace velquin::repository
