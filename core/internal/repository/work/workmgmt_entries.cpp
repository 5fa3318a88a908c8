// The second half of the work-management store: time entries with their
// overlap rule, notifications, task relationships, documents and forms.
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "internal/realtime/notifications.hpp"
#include "internal/repository/work/project_repo.hpp"
#include "internal/repository/work/workmgmt_repo.hpp"
#include "internal/repository/work/workmgmt_rows.hpp"
#include "internal/repository/work/workmgmt_timezone.hpp"

namespace velquin::repository {

using workmgmt::listOf;
using workmgmt::oneOf;
using workmgmt::optionalTextAt;
using workmgmt::optionalTimeAt;
using workmgmt::timeAt;

namespace {

using Columns = std::vector<sql::Column>;
using Values = std::vector<sql::Value>;

// The select list and scanTimeEntryRow form one contract, because the scanner reads columns by
// position: inserting a column in the middle shifts each later index. The two COALESCE calls give
// rows with a null timezone or source the same defaults that normalizedTimeZone and
// normalizedTimeSource apply on insert.
constexpr std::string_view kEntryColumns =
    "SELECT id, task_id, user_id, started_at, ended_at, duration_seconds, note, "
    "COALESCE(timezone, 'UTC'), COALESCE(source, 'manual'), source_ref_id, created_at, updated_at "
    "FROM time_entries ";
// Read by position in scanNotificationRow, so a column added here needs its matching index there.
constexpr std::string_view kNotificationColumns =
    "SELECT id, user_id, task_id, project_id, type, title, body, is_read, created_at, read_at "
    "FROM notifications ";
constexpr std::string_view kRelationshipColumns =
    "SELECT id, task_id, related_task_id, relation_type, created_by_user_id, created_at "
    "FROM task_relationships ";
constexpr std::string_view kDocColumns =
    "SELECT id, project_id, task_id, user_id, title, content, created_at, updated_at "
    "FROM project_docs ";
constexpr std::string_view kFormColumns =
    "SELECT id, project_id, user_id, name, config, is_enabled, created_at, updated_at "
    "FROM project_forms ";

// Puts nothing between the two parts, which is why the column constants end in a space: without it
// "time_entries" and "WHERE" would run together.
std::string q(std::string_view columns, std::string_view rest) {
  return std::string(columns) + std::string(rest);
}

// Reads the columns in the order of kEntryColumns. The scanner's error is asked for once, after
// the last column, so a row that failed to read comes back as an error and not as a half-filled
// entry.
base::Result<models::TimeEntry> scanTimeEntryRow(const Columns& c, const Values& v) {
  RowScanner s(c, v);
  models::TimeEntry e;
  e.ID = s.Text(0);
  e.TaskID = s.Text(1);
  e.UserID = s.Text(2);
  e.StartedAt = timeAt(s, 3).UTC();
  e.EndedAt = optionalTimeAt(s, 4);
  // An empty end marks an entry that is still running, and it stays empty here; only a real end
  // time is converted to UTC.
  if (e.EndedAt) e.EndedAt = e.EndedAt->UTC();
  e.DurationSeconds = s.IntOrZero(5);
  e.Note = optionalTextAt(s, 6);
  // Timezone and source can be read as plain text because the query has already replaced nulls
  // with defaults.
  e.Timezone = s.Text(7);
  e.Source = s.Text(8);
  e.SourceRefID = optionalTextAt(s, 9);
  e.CreatedAt = timeAt(s, 10);
  e.UpdatedAt = timeAt(s, 11);
  if (auto st = s.Err(); !st) return base::fail(st.error());
  return e;
}

// Follows the order of kNotificationColumns. Task, project, body and read time are optional, so a
// notification may point at a task, a project, both or neither.
base::Result<models::Notification> scanNotificationRow(const Columns& c, const Values& v) {
  RowScanner s(c, v);
  models::Notification n;
  n.ID = s.Text(0);
  n.UserID = s.Text(1);
  n.TaskID = optionalTextAt(s, 2);
  n.ProjectID = optionalTextAt(s, 3);
  n.Type = s.Text(4);
  n.Title = s.Text(5);
  n.Body = optionalTextAt(s, 6);
  n.IsRead = s.Bool(7);
  n.CreatedAt = timeAt(s, 8);
  n.ReadAt = optionalTimeAt(s, 9);
  if (auto st = s.Err(); !st) return base::fail(st.error());
  return n;
}

base::Result<models::TaskRelationship> scanTaskRelationshipRow(const Columns& c, const Values& v) {
  RowScanner s(c, v);
  models::TaskRelationship r;
  r.ID = s.Text(0);
  r.TaskID = s.Text(1);
  r.RelatedTaskID = s.Text(2);
  r.RelationType = s.Text(3);
  r.CreatedByUserID = s.Text(4);
  r.CreatedAt = timeAt(s, 5);
  if (auto st = s.Err(); !st) return base::fail(st.error());
  return r;
}

// Follows the order of kDocColumns. A document has a project and an author, while its task link
// and content may be absent.
base::Result<models::ProjectDoc> scanProjectDocRow(const Columns& c, const Values& v) {
  RowScanner s(c, v);
  models::ProjectDoc d;
  d.ID = s.Text(0);
  d.ProjectID = s.Text(1);
  d.TaskID = optionalTextAt(s, 2);
  d.UserID = s.Text(3);
  d.Title = s.Text(4);
  d.Content = optionalTextAt(s, 5);
  d.CreatedAt = timeAt(s, 6);
  d.UpdatedAt = timeAt(s, 7);
  if (auto st = s.Err(); !st) return base::fail(st.error());
  return d;
}

base::Result<models::ProjectForm> scanProjectFormRow(const Columns& c, const Values& v) {
  RowScanner s(c, v);
  models::ProjectForm f;
  f.ID = s.Text(0);
  f.ProjectID = s.Text(1);
  f.UserID = s.Text(2);
  f.Name = s.Text(3);
  f.Config = optionalTextAt(s, 4);
  f.IsEnabled = s.Bool(5);
  f.CreatedAt = timeAt(s, 6);
  f.UpdatedAt = timeAt(s, 7);
  if (auto st = s.Err(); !st) return base::fail(st.error());
  return f;
}

// One lock per user, process-wide, held from the overlap check to the insert
// of a time entry. Entries leave the map with their last holder.
class UserLocks {
 public:
  // Ties a user's lock to a scope, so the early error returns in CreateTimeEntry give the lock
  // back as surely as the normal path does.
  class Guard {
   public:
    // Blocks until no other guard holds the same user. Both members are set before acquire runs,
    // and the guard keeps its own copy of the name, so release looks up the very key that was
    // acquired.
    Guard(UserLocks& locks, std::string user) : locks_(locks), user_(std::move(user)) {
      locks_.acquire(user_);
    }
    ~Guard() { locks_.release(user_); }
    // A copy would release the same user twice, and the second release could look up a slot that
    // is already erased.
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    UserLocks& locks_;
    std::string user_;
  };

 private:
  // The two fields answer different questions: held says whether the lock is taken now, users says
  // whether the slot may be erased.
  struct Slot {
    bool held = false;
    int users = 0;  // holder and waiters
  };

  // Example with two threads for one user: A enters, users is 1 and held is true. B enters, users
  // is 2 and B waits. A releases, users drops to 1, so the slot stays and B takes it. B releases,
  // users reaches 0 and the slot is erased.
  void acquire(const std::string& user) {
    std::unique_lock lock(mu_);
    auto& slot = slots_[user];
    // Counted before the wait, so that a holder releasing meanwhile sees a waiter and does not
    // erase the slot this thread still refers to.
    ++slot.users;
    // The wait gives up mu_ while sleeping, so other users can acquire and release. The condition
    // is tested again on each wake-up, since a wake-up may concern another user's slot.
    cv_.wait(lock, [&] { return !slot.held; });
    slot.held = true;
  }

  void release(const std::string& user) {
    std::lock_guard lock(mu_);
    // The lookup finds the slot because the caller's own acquire counted it in users, and that
    // count has not been taken back yet.
    auto it = slots_.find(user);
    it->second.held = false;
    if (--it->second.users == 0) slots_.erase(it);
    // Waiters for different users share one condition variable. Waking just one could pick a
    // thread whose user is still locked, and the thread that could go on would sleep on.
    cv_.notify_all();
  }

  // Protects the map and its slots for the moments of acquire and release only; it is not held
  // while a guard's owner talks to the database.
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Slot> slots_;  // references stay valid across rehashing
};

// A function-local static is created once, on first use and thread-safely, so all callers share
// the same map of locks.
UserLocks& timeEntryLocks() {
  static UserLocks locks;
  return locks;
}

// Whole seconds from start to end, the fraction dropped; end is not before start.
int64_t wholeSeconds(const base::Time& start, const base::Time& end) {
  int64_t s = end.Unix() - start.Unix();
  // Borrows a second when the end's fraction is the smaller one. From 10.9 to 12.2 the seconds
  // differ by 2, but .2 is below .9, giving 1 for a real span of 1.3. From 10.2 to 12.9 nothing is
  // borrowed and the result is 2.
  if (end.Nanosecond() < start.Nanosecond()) --s;
  return s;
}

}  // namespace

// A missing or blank name becomes UTC; other names are only trimmed. Whether the zone exists is
// checked separately, by loadTimeZone in CreateTimeEntry.
std::string normalizedTimeZone(const std::optional<std::string>& tz) {
  if (!tz) return "UTC";
  const auto t = base::TrimSpace(*tz);
  return t.empty() ? "UTC" : std::string(t);
}

// Reduces the source to a closed set and never fails: " Timer " becomes "timer", while an unknown
// word, like a missing value, becomes "manual".
std::string normalizedTimeSource(const std::optional<std::string>& source) {
  if (!source) return "manual";
  const std::string s = lowerText(base::TrimSpace(*source));
  if (s == "timer" || s == "runner" || s == "request_history") return s;
  return "manual";
}

// ---- Time entries ---------------------------------------------------------------

base::Result<std::vector<models::TimeEntry>> WorkManagementRepository::GetTimeEntries(
    const std::string& taskID) const {
  return listOf<models::TimeEntry>(db,
                                   q(kEntryColumns, "WHERE task_id = $1 ORDER BY started_at DESC"),
                                   {taskID}, scanTimeEntryRow);
}

// Settles the times first, then checks for overlap and inserts under the user's lock, and finally
// reads the row back. Bad times are refused before the lock is taken or the database is touched.
base::Result<models::TimeEntry> WorkManagementRepository::CreateTimeEntry(
    const std::string& taskID, const std::string& userID, const models::TimeEntryInput& in) const {
  // The id is made here and not by the database, so the stored row can be fetched by it after the
  // insert.
  const std::string id = base::NewUUID();
  const base::Time start = (in.StartedAt ? *in.StartedAt : base::Time::Now()).UTC();
  std::optional<base::Time> end;
  if (in.EndedAt) {
    // An end equal to the start passes, since only an earlier one is refused; it yields a duration
    // of 0.
    end = in.EndedAt->UTC();
    if (*end < start)
      return base::fail("ended_at cannot be before started_at", base::ErrorKind::kInvalidInput);
  }
  if (in.DurationSeconds < 0) {
    return base::fail("duration_seconds cannot be negative", base::ErrorKind::kInvalidInput);
  }
  // When there is an end, the duration is computed from the two times and the caller's figure is
  // ignored. Without an end the caller's figure is stored as given.
  const int64_t duration = end ? wholeSeconds(start, *end) : in.DurationSeconds;

  {
    // Checked and inserted under the user's lock, so two entries arriving
    // together cannot both pass the check.
    UserLocks::Guard guard(timeEntryLocks(), userID);
    // Entries that merely touch do not clash: with 09:00 to 10:00 stored, a new 10:00 to 11:00
    // fails the test ended_at > $2. Without an end, $3 is FALSE and the started_at test drops out,
    // so any entry still running or ending after the new start clashes; $4 then only fills its
    // place with the start. Times are bound in the same text form the insert writes, which keeps
    // the comparison like for like.
    auto overlap = db.QueryRow(
        "SELECT COUNT(*) FROM time_entries WHERE user_id = $1 AND ($3 = FALSE OR started_at < $4) "
        "AND (ended_at IS NULL OR ended_at > $2)",
        {userID, start.SQLiteText(), end.has_value(), (end ? *end : start).SQLiteText()});
    // If the check itself cannot run, the entry is refused and not inserted unchecked.
    if (!overlap) return base::fail_wrap("failed to validate time entry overlap", overlap.error());
    if ((*overlap)[0].AsInt64().value_or(0) > 0) {
      return base::fail("time entry overlaps an existing entry", base::ErrorKind::kInvalidInput);
    }
    const std::string tz = normalizedTimeZone(in.Timezone);
    // Loaded only to prove that the zone name is usable; the zone itself is dropped, and the times
    // stay in UTC whatever the name.
    if (auto z = loadTimeZone(tz); !z) return base::fail(z.error());

    // Stays null for a running entry, which is what the overlap query looks for with ended_at IS
    // NULL.
    sql::Value ended = nullptr;
    if (end) ended = end->SQLiteText();
    auto r = db.Exec(
        "INSERT INTO time_entries (id, task_id, user_id, started_at, ended_at, duration_seconds, "
        "note, timezone, source, source_ref_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
        {id, taskID, userID, start.SQLiteText(), ended, duration, nullableString(in.Note), tz,
         normalizedTimeSource(in.Source), nullableString(in.SourceRefID)});
    if (!r) return base::fail(r.error());
  }
  // Read after the guard's block has ended, so the lock does not cover it. The result carries the
  // timestamps as the table holds them.
  return GetTimeEntry(id);
}

base::Result<models::TimeEntry> WorkManagementRepository::GetTimeEntry(
    const std::string& id) const {
  return oneOf<models::TimeEntry>(db, q(kEntryColumns, "WHERE id = $1"), {id}, scanTimeEntryRow);
}

base::Status WorkManagementRepository::DeleteTimeEntry(const std::string& id) const {
  // An id that matches no row is reported as not found, not as success.
  return deleteByID(db, WorkTable::kTimeEntries, id);
}

// ---- Notifications -------------------------------------------------------------------

base::Result<std::vector<models::Notification>> WorkManagementRepository::GetNotifications(
    const std::string& userID) const {
  // Only the newest 100 are returned; older ones stay in the table, and MarkAllNotificationsRead
  // still updates them.
  return listOf<models::Notification>(
      db, q(kNotificationColumns, "WHERE user_id = $1 ORDER BY created_at DESC LIMIT 100"),
      {userID}, scanNotificationRow);
}

base::Result<models::Notification> WorkManagementRepository::MarkNotificationRead(
    const std::string& id, const std::string& userID) const {
  // The user id in the condition keeps one user from marking another's notification. Marking a
  // read one again moves read_at to the new time. An update that matches nothing is no error here;
  // the select below then finds no row and fails.
  auto r = db.Exec(
      "UPDATE notifications SET is_read = TRUE, read_at = CURRENT_TIMESTAMP WHERE id = $1 AND "
      "user_id = $2",
      {id, userID});
  if (!r) return base::fail(r.error());
  auto n =
      oneOf<models::Notification>(db, q(kNotificationColumns, "WHERE id = $1 AND user_id = $2"),
                                  {id, userID}, scanNotificationRow);
  if (!n) return n;
  // Published only after the row was found, so listeners hear nothing about an unknown id or
  // another user's notification.
  realtime::PublishNotification({.Type = "read", .NotificationID = n->ID, .UserID = userID});
  return n;
}

base::Result<std::vector<models::Notification>> WorkManagementRepository::MarkAllNotificationsRead(
    const std::string& userID) const {
  // Restricting this to unread rows preserves the read_at of those read earlier.
  auto r = db.Exec(
      "UPDATE notifications SET is_read = TRUE, read_at = CURRENT_TIMESTAMP WHERE user_id = $1 "
      "AND is_read = FALSE",
      {userID});
  if (!r) return base::fail(r.error());
  // The id is empty because the event concerns the whole list. It is sent even when nothing was
  // unread.
  realtime::PublishNotification({.Type = "read_all", .NotificationID = "", .UserID = userID});
  return GetNotifications(userID);
}

// ---- Task relationships ------------------------------------------------------------------

base::Result<std::vector<models::TaskRelationship>> WorkManagementRepository::GetTaskRelationships(
    const std::string& taskID) const {
  // A relationship is stored as one row, so both ends are searched and it shows up for either
  // task. $1 is used twice but bound once.
  return listOf<models::TaskRelationship>(
      db,
      q(kRelationshipColumns,
        "WHERE task_id = $1 OR related_task_id = $1 ORDER BY created_at DESC"),
      {taskID}, scanTaskRelationshipRow);
}

base::Result<models::TaskRelationship> WorkManagementRepository::CreateTaskRelationship(
    const std::string& taskID, const std::string& userID,
    const models::TaskRelationshipInput& in) const {
  const std::string id = base::NewUUID();
  // The direction is kept: taskID is the source and in.RelatedTaskID the target, and no mirrored
  // row is written.
  auto r = db.Exec(
      "INSERT INTO task_relationships (id, task_id, related_task_id, relation_type, "
      "created_by_user_id) VALUES ($1, $2, $3, $4, $5)",
      {id, taskID, in.RelatedTaskID, in.RelationType, userID});
  if (!r) return base::fail(r.error());
  return oneOf<models::TaskRelationship>(db, q(kRelationshipColumns, "WHERE id = $1"), {id},
                                         scanTaskRelationshipRow);
}

base::Status WorkManagementRepository::DeleteTaskRelationship(const std::string& id) const {
  return deleteByID(db, WorkTable::kTaskRelationships, id);
}

// ---- Project documents ---------------------------------------------------------------------

base::Result<std::vector<models::ProjectDoc>> WorkManagementRepository::GetProjectDocs(
    const std::string& projectID) const {
  // Sorted by last change, so a document moves to the top once UpdateProjectDoc has refreshed its
  // updated_at.
  return listOf<models::ProjectDoc>(
      db, q(kDocColumns, "WHERE project_id = $1 ORDER BY updated_at DESC"), {projectID},
      scanProjectDocRow);
}

base::Result<models::ProjectDoc> WorkManagementRepository::CreateProjectDoc(
    const std::string& projectID, const std::string& userID,
    const models::ProjectDocInput& in) const {
  const std::string id = base::NewUUID();
  auto r = db.Exec(
      "INSERT INTO project_docs (id, project_id, task_id, user_id, title, content) VALUES ($1, "
      "$2, $3, $4, $5, $6)",
      {id, projectID, nullableString(in.TaskID), userID, in.Title, nullableString(in.Content)});
  if (!r) return base::fail(r.error());
  return GetProjectDoc(id);
}

base::Result<models::ProjectDoc> WorkManagementRepository::GetProjectDoc(
    const std::string& id) const {
  return oneOf<models::ProjectDoc>(db, q(kDocColumns, "WHERE id = $1"), {id}, scanProjectDocRow);
}

base::Result<models::ProjectDoc> WorkManagementRepository::UpdateProjectDoc(
    const std::string& id, const models::ProjectDocInput& in) const {
  // Replaces task, title and content together, so a caller must send the values it wants to keep
  // as well. Project and author do not change. An unknown id updates nothing and surfaces as the
  // error of the read that follows.
  auto r = db.Exec(
      "UPDATE project_docs SET task_id = $1, title = $2, content = $3, updated_at = "
      "CURRENT_TIMESTAMP WHERE id = $4",
      {nullableString(in.TaskID), in.Title, nullableString(in.Content), id});
  if (!r) return base::fail(r.error());
  return GetProjectDoc(id);
}

base::Status WorkManagementRepository::DeleteProjectDoc(const std::string& id) const {
  return deleteByID(db, WorkTable::kProjectDocs, id);
}

// ---- Project forms -----------------------------------------------------------------------------

base::Result<std::vector<models::ProjectForm>> WorkManagementRepository::GetProjectForms(
    const std::string& projectID) const {
  // Sorted by creation, so editing a form does not move it in the list, unlike documents.
  return listOf<models::ProjectForm>(
      db, q(kFormColumns, "WHERE project_id = $1 ORDER BY created_at ASC"), {projectID},
      scanProjectFormRow);
}

base::Result<models::ProjectForm> WorkManagementRepository::CreateProjectForm(
    const std::string& projectID, const std::string& userID,
    const models::ProjectFormInput& in) const {
  const std::string id = base::NewUUID();
  auto r = db.Exec(
      "INSERT INTO project_forms (id, project_id, user_id, name, config, is_enabled) VALUES ($1, "
      "$2, $3, $4, $5, $6)",
      {id, projectID, userID, in.Name, nullableString(in.Config), in.IsEnabled});
  if (!r) return base::fail(r.error());
  return GetProjectForm(id);
}

base::Result<models::ProjectForm> WorkManagementRepository::GetProjectForm(
    const std::string& id) const {
  return oneOf<models::ProjectForm>(db, q(kFormColumns, "WHERE id = $1"), {id}, scanProjectFormRow);
}

base::Result<models::ProjectForm> WorkManagementRepository::UpdateProjectForm(
    const std::string& id, const models::ProjectFormInput& in) const {
  // Name, config and the enabled flag are all overwritten from the input, even when only one of
  // them is meant to change; project and creator stay as they were.
  auto r = db.Exec(
      "UPDATE project_forms SET name = $1, config = $2, is_enabled = $3, updated_at = "
      "CURRENT_TIMESTAMP WHERE id = $4",
      {in.Name, nullableString(in.Config), in.IsEnabled, id});
  if (!r) return base::fail(r.error());
  return GetProjectForm(id);
}

base::Status WorkManagementRepository::DeleteProjectForm(const std::string& id) const {
  return deleteByID(db, WorkTable::kProjectForms, id);
}

}  // namespace velquin::repository
