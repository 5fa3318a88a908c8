// The project and task handlers with the stores they use, built once over
// the one Manager by the router and kept for the life of the process, and
// the registration of their routes (the task stream included) on the
// protected core group. Registration runs before serving; afterwards the
// handlers are read-only and safe to call from many threads.
#pragma once

#include <memory>

#include "internal/api/projects/project_handler.hpp"
#include "internal/api/projects/task_handler.hpp"
#include "internal/database/manager.hpp"
#include "internal/repository/work/project_repo.hpp"
#include "internal/repository/work/task_repo.hpp"
#include "internal/web/web.hpp"

namespace velquin::api {

struct ProjectHandlers {
  std::unique_ptr<repository::ProjectRepository> projects;
  std::unique_ptr<repository::TaskRepository> tasks;
  std::unique_ptr<ProjectHandler> project;
  std::unique_ptr<TaskHandler> task;
};

// `authEnabled` is EnableAuth of the mode: it decides what the task
// handlers' project check tests.
std::unique_ptr<ProjectHandlers> NewProjectHandlers(database::Manager& db, bool authEnabled);

// Registers the project, task, comment and activity routes and GET
// /projects/:id/tasks/stream; called for /api/v1 and again for /api.
void registerProjectRoutes(web::RouterGroup& gProtected, ProjectHandlers& h);

}  // namespace velquin::api
