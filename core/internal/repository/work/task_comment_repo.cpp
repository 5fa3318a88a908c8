// Task comments and the mention notifications they send.
#include <unordered_set>

#include "base/uuid.hpp"
#include "internal/realtime/notifications.hpp"
#include "internal/repository/helpers.hpp"
#include "internal/repository/work/mention.hpp"
#include "internal/repository/sync_payload.hpp"
#include "internal/repository/work/task_repo.hpp"

namespace velquin::repository {

namespace {

// Author name and picture: PostgreSQL's users carry display_name and
// photo_url, SQLite's name and avatar_url.
std::string commentSelect(bool pg, const char* where) {
  // `where` goes into the SQL as it stands, so callers pass fixed text and bind the values as $1.
  // It comes last, which lets it carry an ORDER BY too. `scanComment` reads the columns by
  // position, so their order here must match it.
  return std::string("SELECT c.id, c.task_id, c.user_id, c.content, c.created_at, ") +
         (pg ? "u.display_name, u.photo_url" : "u.name, u.avatar_url") +
         " FROM task_comments c LEFT JOIN users u ON u.id = c.user_id WHERE " + where;
}

// Shared by the list and by the read after a create. The name and picture stay unset when NULL, as
// they are when the left join finds no user for the comment.
base::Result<models::TaskComment> scanComment(const std::vector<sql::Column>& cols,
                                              const std::vector<sql::Value>& vals) {
  RowScanner s(cols, vals);
  models::TaskComment c;
  c.ID = s.Text(0);
  c.TaskID = s.Text(1);
  c.UserID = s.Text(2);
  c.Content = s.Text(3);
  c.CreatedAt = scanTime(s.Value(4), s.Type(4)).value_or(base::Time());
  if (!s.Value(5).is_null()) c.DisplayName = s.Text(5);
  if (!s.Value(6).is_null()) c.AvatarURL = s.Text(6);
  if (auto st = s.Err(); !st) return base::fail(st.error());
  return c;
}

// One error for both ways a delete can miss: no row when it looks the comment up, and no row left
// when it deletes.
base::Error commentNotFound() {
  return base::Error(kCommentNotFoundText, base::ErrorKind::kNotFound);
}

}  // namespace

base::Result<std::vector<models::TaskComment>> TaskRepository::GetComments(
    const std::string& taskID) const {
  auto rows = db.Query(commentSelect(db.IsPostgres(), "c.task_id = $1 ORDER BY c.created_at ASC"),
                       {taskID});
  if (!rows) return base::fail_wrap("failed to query task comments", rows.error());
  std::vector<models::TaskComment> out;
  out.reserve(rows->size());
  for (const auto& r : rows->rows) {
    auto c = scanComment(rows->columns, r);
    if (!c) return base::fail_wrap("failed to scan task comment", c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

// Stores the content as received, then records the sync row, the activity and the mentions in that
// order. There is no transaction around the steps, so the comment stands once its insert has
// succeeded, even if the read after it fails.
base::Result<models::TaskComment> TaskRepository::CreateComment(const std::string& userID,
                                                                const std::string& taskID,
                                                                const std::string& content) const {
  const std::string id = base::NewUUID();
  auto ins =
      db.Exec("INSERT INTO task_comments (id, task_id, user_id, content) VALUES ($1, $2, $3, $4)",
              {id, taskID, userID, content});
  if (!ins) return base::fail_wrap("failed to insert task comment", ins.error());
  // Read back because the creation time and the author's name and picture come from the database.
  // The sync payload below is built from the same record the caller gets.
  auto row = db.QueryRow(commentSelect(db.IsPostgres(), "c.id = $1"), {id});
  if (!row) return base::fail_wrap("failed to scan created task comment", row.error());
  auto c = scanComment(row->columns, row->values);
  if (!c) return base::fail_wrap("failed to scan created task comment", c.error());
  queueSync(db, "task_comment", c->ID, "create", models::ToJSON(*c));
  (void)CreateActivity(taskID, userID, "comment_add", "Added a comment");
  (void)createMentionNotifications(taskID, userID, content);
  // The activity and the mention notifications are best effort: their results are dropped above,
  // so a comment is returned even when either of them failed.
  return c;
}

base::Status TaskRepository::DeleteComment(const std::string& commentID) const {
  // The task and the author are needed for the activity, and after the delete they could no longer
  // be read. The activity is recorded under the author, as the method is not told who asked.
  auto row = db.QueryRow("SELECT task_id, user_id FROM task_comments WHERE id = $1", {commentID});
  if (!row) {
    if (row.error().is(base::ErrorKind::kNoRows)) return base::fail(commentNotFound());
    return base::fail_wrap("failed to query comment to delete", row.error());
  }
  RowScanner s(row->columns, row->values);
  const std::string taskID = s.Text(0);
  const std::string authorID = s.Text(1);
  if (auto st = s.Err(); !st)
    return base::fail_wrap("failed to query comment to delete", st.error());
  auto r = db.Exec("DELETE FROM task_comments WHERE id = $1", {commentID});
  if (!r) return base::fail_wrap("failed to delete comment", r.error());
  queueSync(db, "task_comment", commentID, "delete");
  // The row was there a moment ago, so zero means that another call deleted it in between. That
  // call is the one to record the activity.
  if (r->rows_affected == 0) return base::fail(commentNotFound());
  (void)CreateActivity(taskID, authorID, "comment_delete", "Deleted a comment");
  return {};
}

base::Status TaskRepository::createMentionNotifications(const std::string& taskID,
                                                        const std::string& authorID,
                                                        const std::string& content) const {
  // Parsed first, so a comment without mentions costs no lookup of the task or its members.
  const auto mentions = extractMentions(content);
  if (mentions.empty()) return {};
  auto task = GetByID(taskID);
  if (!task) return base::fail(task.error());
  auto members = projects.GetMembers(task->ProjectID);
  if (!members) return base::fail(members.error());

  // Shared by all mentions of the comment: "@all and @alice" gives alice one notification, not
  // two.
  std::unordered_set<std::string> notified;
  const std::string title = "Mentioned in " + task->Title;
  const sql::Value body = nullableString(content);
  for (const auto& mention : mentions) {
    for (const auto& m : *members) {
      // Authors are not notified of their own comments, not even by a group mention. A group
      // mention means those in `members`, not every user of the database.
      if (m.ID == authorID || notified.contains(m.ID)) continue;
      if (!isGroupMention(mention) && !mentionMatchesMember(mention, m)) continue;
      const std::string id = base::NewUUID();
      auto r = db.Exec(
          "INSERT INTO notifications (id, user_id, task_id, project_id, type, title, body) "
          "VALUES ($1, $2, $3, $4, $5, $6, $7)",
          {id, m.ID, task->ID, task->ProjectID, "mention", title, body});
      // Stops at the first failure. Notifications already stored and published stay, as nothing
      // here is rolled back.
      if (!r) return base::fail(r.error());
      // Published only after the insert, so a listener that looks the id up finds the row.
      realtime::PublishNotification({realtime::kNotificationCreated, id, m.ID});
      notified.insert(m.ID);
    }
  }
  return {};
}

}  // namespace velquin::repository
