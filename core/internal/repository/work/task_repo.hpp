// TaskRepository: the work manager's tasks with their comments, mention
// notifications and activity log, on SQLite and PostgreSQL. Every write
// stores its row first, then, best effort and in this order: the sync queue
// entry, the activity rows, the automation rules (updates only) and the bus
// event; failures of those follow-ups never fail the write.
//
// Built once by the router's set-up over the shared Manager; holds nothing
// else and takes the connection from the Manager on every call, so one
// instance serves every request thread at once. No operation opens a
// transaction. The free functions are pure and thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sql.hpp"
#include "internal/database/manager.hpp"
#include "internal/models/work.hpp"
#include "internal/repository/work/project_repo.hpp"

namespace velquin::repository {

// Exact texts: the handlers answer 404 by comparing them.
inline constexpr const char* kTaskNotFoundText = "task not found";
inline constexpr const char* kCommentNotFoundText = "comment not found";

// One activity row an update writes.
struct ActivityChange {
  std::string Action;
  std::string Details;
  friend bool operator==(const ActivityChange&, const ActivityChange&) = default;
};

// "None" for an empty or blank value, else the value in double quotes.
std::string quoteChangeValue(std::string_view value);
// `label` from <old> to <new>, each through quoteChangeValue.
ActivityChange changeDetail(std::string action, std::string_view label, std::string_view oldValue,
                            std::string_view newValue);
// The activities of an update from `oldTask` to `newTask`, in field order.
std::vector<ActivityChange> taskChanges(const models::Task& oldTask, const models::Task& newTask);

// One task of a list as EachRowByProject gives it: the fields a task
// record would get from the row, its texts viewed in place in the row.
struct TaskRow {
  struct Text {
    std::string_view String;
    bool Valid = false;
  };
  std::string_view ID, ProjectID, UserID, Title, Status, Priority;
  Text Description, AssigneeID, RequestID, Attachments, Tags;
  // Times as their RFC 3339 text (the zero time's for an absent due date).
  Text DueDate;
  int64_t SortOrder = 0;
  std::string_view CreatedAt, UpdatedAt;
};

class TaskRepository {
 public:
  explicit TaskRepository(database::Manager& db) : db(db), projects(db) {}

  // Tasks. Lists are by sort order, then creation time.
  base::Result<std::vector<models::Task>> GetByProject(const std::string& projectID) const;
  // The same tasks one at a time, each with the list's length, without the
  // list: for answers written straight from the rows. A failure may come
  // after some tasks were given.
  base::Status EachByProject(const std::string& projectID,
                             const std::function<void(models::Task&, size_t total)>& each) const;
  // The same again, straight from the rows as they are read: nothing is
  // copied into records, and the rows are never all held. `each` returns
  // false to stop; like the callback of Manager::QueryEach it must neither
  // block nor use the database. A failure may come after some tasks were
  // given; a row that does not read as a task fails where GetByProject does.
  base::Status EachRowByProject(const std::string& projectID,
                                const std::function<bool(const TaskRow&)>& each) const;
  base::Result<models::Task> GetByID(const std::string& id) const;
  // The stored row also carries the project's organization, which the
  // record does not show.
  base::Result<models::Task> Create(const std::string& userID,
                                    const models::TaskInput& input) const;
  // A full replacement; the task may move to another project, whose
  // organization (or none) it takes; the creator stays.
  base::Result<models::Task> Update(const std::string& id, const std::string& userID,
                                    const models::TaskInput& input) const;
  base::Status Delete(const std::string& id) const;

  // Comments, oldest first, with their authors' names and pictures.
  base::Result<std::vector<models::TaskComment>> GetComments(const std::string& taskID) const;
  // Also notifies the members the content mentions (never the author).
  base::Result<models::TaskComment> CreateComment(const std::string& userID,
                                                  const std::string& taskID,
                                                  const std::string& content) const;
  // Recorded in the log under the comment's author: the store is not told who deletes.
  base::Status DeleteComment(const std::string& commentID) const;

  // The activity log, newest first, with the actors' names.
  base::Result<std::vector<models::TaskActivity>> GetActivities(const std::string& taskID) const;
  // The one writer of the log; details are trimmed, blank ones stored as NULL.
  base::Status CreateActivity(const std::string& taskID, const std::string& userID,
                              const std::string& action, const std::string& details) const;

 private:
  base::Result<models::Task> scanReturnedTask(std::string_view query,
                                              const base::sql::Args& args) const;
  void createTaskChangeActivities(const std::string& taskID, const std::string& userID,
                                  const models::Task& oldTask, const models::Task& newTask) const;
  // The automation engine's entry; runs after the change activities and
  // before the update's event, and never fails the update.
  void runAutomationRules(const std::string& userID, const models::Task& oldTask,
                          const models::Task& newTask) const;
  base::Status createMentionNotifications(const std::string& taskID, const std::string& authorID,
                                          const std::string& content) const;

  database::Manager& db;
  ProjectRepository projects;  // members of a task's project, over the same Manager
};

std::unique_ptr<TaskRepository> NewTaskRepository(database::Manager& db);

}  // namespace velquin::repository
