// The task activity log: its reader, its one writer and the change
// activities of a task update.
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "internal/repository/helpers.hpp"
#include "internal/repository/work/task_repo.hpp"

namespace velquin::repository {

namespace {

// RFC 3339 to the second, at the time's own offset; "" when absent.
std::string dueDateDisplay(const models::NullTime& t) {
  if (!t.Valid) return "";
  return base::Time::FromUnix(t.Time.Unix(), 0, t.Time.Offset()).RFC3339();
}

// Tells only whether there are attachments, not which. Swapping one file for another is therefore
// logged as `Updated attachments from "attached files" to "attached files"`, and removing the last
// one as `from "attached files" to None`.
std::string attachmentsDisplay(const models::NullString& s) {
  return nullableDisplay(s).empty() ? "" : "attached files";
}

}  // namespace

// None stands without quotes, so a missing value differs from the text "None", which is quoted.
// Trimming only decides whether the value is blank; a value that is not keeps its outer blanks,
// and quotes inside it are not escaped.
std::string quoteChangeValue(std::string_view value) {
  if (base::TrimSpace(value).empty()) return "None";
  return "\"" + std::string(value) + "\"";
}

ActivityChange changeDetail(std::string action, std::string_view label, std::string_view oldValue,
                            std::string_view newValue) {
  return {std::move(action), std::string(label) + " from " + quoteChangeValue(oldValue) + " to " +
                                 quoteChangeValue(newValue)};
}

// A pure comparison without database access. The entries follow the order of the checks below, and
// two equal tasks give an empty list. Whether a field changed is decided on the stored values, not
// on the display texts, so both sides of an entry may read alike.
std::vector<ActivityChange> taskChanges(const models::Task& o, const models::Task& n) {
  std::vector<ActivityChange> out;
  // Many callers pass temporaries, such as the strings from `nullableDisplay`, as views. They live
  // until the call ends, so the lambda must turn them into owned text before it returns and may
  // not keep the views.
  auto text = [&](bool differs, const char* action, const char* label, std::string_view a,
                  std::string_view b) {
    if (differs) out.push_back(changeDetail(action, label, a, b));
  };
  text(o.ProjectID != n.ProjectID, "project_change", "Moved project", o.ProjectID, n.ProjectID);
  text(o.Title != n.Title, "title_change", "Renamed task", o.Title, n.Title);
  text(o.Description != n.Description, "description_change", "Updated description",
       nullableDisplay(o.Description), nullableDisplay(n.Description));
  text(o.Status != n.Status, "status_change", "Moved status", o.Status, n.Status);
  text(o.Priority != n.Priority, "priority_change", "Changed priority", o.Priority, n.Priority);
  text(o.AssigneeID != n.AssigneeID, "assignee_change", "Changed assignee",
       nullableDisplay(o.AssigneeID), nullableDisplay(n.AssigneeID));
  // Instants, not texts: the same time in another offset is no change.
  const bool dueDiffers =
      o.DueDate.Valid != n.DueDate.Valid || (o.DueDate.Valid && o.DueDate.Time != n.DueDate.Time);
  // The times are compared only when both dates are present, so the time held by an absent date
  // plays no part. Setting a first due date gives "from None to" the new date.
  text(dueDiffers, "due_date_change", "Changed due date", dueDateDisplay(o.DueDate),
       dueDateDisplay(n.DueDate));
  text(o.RequestID != n.RequestID, "request_change", "Changed linked request",
       nullableDisplay(o.RequestID), nullableDisplay(n.RequestID));
  text(o.Attachments != n.Attachments, "attachments_change", "Updated attachments",
       attachmentsDisplay(o.Attachments), attachmentsDisplay(n.Attachments));
  text(o.Tags != n.Tags, "tags_change", "Changed tags", nullableDisplay(o.Tags),
       nullableDisplay(n.Tags));
  text(o.SortOrder != n.SortOrder, "sort_order_change", "Reordered task",
       std::to_string(o.SortOrder), std::to_string(n.SortOrder));
  return out;
}

// Writes one row per changed field. The results are dropped on purpose: a row that fails neither
// stops the rows after it nor reaches the caller, as the method returns nothing.
void TaskRepository::createTaskChangeActivities(const std::string& taskID,
                                                const std::string& userID,
                                                const models::Task& oldTask,
                                                const models::Task& newTask) const {
  for (const auto& c : taskChanges(oldTask, newTask)) {
    (void)CreateActivity(taskID, userID, c.Action, c.Details);
  }
}

// Blank details are stored as NULL and others trimmed. `created_at` is not among the columns, so
// the table supplies it.
base::Status TaskRepository::CreateActivity(const std::string& taskID, const std::string& userID,
                                            const std::string& action,
                                            const std::string& details) const {
  auto r = db.Exec(
      "INSERT INTO task_activities (id, task_id, user_id, action, details) VALUES ($1, $2, $3, "
      "$4, $5)",
      {base::NewUUID(), taskID, userID, action, nullableString(details)});
  if (!r) return base::fail_wrap("failed to create task activity", r.error());
  return {};
}

// Newest first; a task without activities, or an unknown one, gives an empty list. The two queries
// differ only in the users' name column. The left join keeps activities whose user has no row, and
// their DisplayName stays unset.
base::Result<std::vector<models::TaskActivity>> TaskRepository::GetActivities(
    const std::string& taskID) const {
  auto rows = db.Query(db.IsPostgres()
                           ? "SELECT a.id, a.task_id, a.user_id, a.action, a.details, "
                             "a.created_at, u.display_name FROM task_activities a LEFT JOIN users "
                             "u ON u.id = a.user_id WHERE a.task_id = $1 ORDER BY a.created_at DESC"
                           : "SELECT a.id, a.task_id, a.user_id, a.action, a.details, "
                             "a.created_at, u.name FROM task_activities a LEFT JOIN users u ON "
                             "u.id = a.user_id WHERE a.task_id = $1 ORDER BY a.created_at DESC",
                       {taskID});
  if (!rows) return base::fail_wrap("failed to query task activities", rows.error());
  std::vector<models::TaskActivity> out;
  out.reserve(rows->size());
  for (const auto& r : rows->rows) {
    RowScanner s(rows->columns, r);
    models::TaskActivity a;
    // The positions follow the column order of both queries above; a column added to one must be
    // added at the same place in the other.
    a.ID = s.Text(0);
    a.TaskID = s.Text(1);
    a.UserID = s.Text(2);
    a.Action = s.Text(3);
    if (!s.Value(4).is_null()) a.Details = s.Text(4);
    // A time that cannot be read becomes the default time and does not fail the list.
    a.CreatedAt = scanTime(s.Value(5), s.Type(5)).value_or(base::Time());
    if (!s.Value(6).is_null()) a.DisplayName = s.Text(6);
    // Asked once the columns have been read. One row that fails to scan fails the whole call, so a
    // caller never gets a shortened list.
    if (auto st = s.Err(); !st) return base::fail_wrap("failed to scan task activity", st.error());
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace velquin::repository
