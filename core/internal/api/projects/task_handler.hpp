// TaskHandler: the HTTP operations on tasks, their comments and activity
// log over TaskRepository, and a project's task event stream. Task creation
// and update first check the project the body names: with authentication on
// the caller must be allowed to access it (CanAccessProject); with it off
// every call runs as one fixed or query-given user, so only the project's
// existence is tested.
//
// Holds only references to the Manager and the store (owned by
// ProjectHandlers) and a flag fixed at construction; no mutable state, so
// any number of request threads call it at once.
#pragma once

#include <memory>
#include <string>

#include "internal/database/manager.hpp"
#include "internal/repository/work/task_repo.hpp"
#include "internal/web/web.hpp"

namespace velquin::api {

class TaskHandler {
 public:
  TaskHandler(database::Manager& db, repository::TaskRepository& repo, bool authEnabled)
      : db(db), repo(repo), authEnabled(authEnabled) {}

  void GetByProject(web::Context& c);     // GET /projects/:id/tasks
  void StreamByProject(web::Context& c);  // GET /projects/:id/tasks/stream
  void GetByID(web::Context& c);          // GET /tasks/:id
  void Create(web::Context& c);           // POST /tasks
  void Update(web::Context& c);           // PUT /tasks/:id
  void Delete(web::Context& c);           // DELETE /tasks/:id
  void GetComments(web::Context& c);      // GET /tasks/:id/comments
  void CreateComment(web::Context& c);    // POST /tasks/:id/comments
  void DeleteComment(web::Context& c);    // DELETE /tasks/:id/comments/:comment_id
  void GetActivities(web::Context& c);    // GET /tasks/:id/activities

 private:
  // False when the answer (404 or 500) has already been written.
  bool canAccessProject(web::Context& c, const std::string& projectID);
  // With authentication: false (answered 403) when the task would leave the
  // organization of its present project.
  bool staysInItsOrganization(web::Context& c, const std::string& projectID);

  database::Manager& db;
  repository::TaskRepository& repo;
  const bool authEnabled;
};

std::unique_ptr<TaskHandler> NewTaskHandler(database::Manager& db, repository::TaskRepository& repo,
                                            bool authEnabled);

}  // namespace velquin::api
