/*
 * Builds the project and task stores with the handlers over them, then binds the handler methods
 * to paths relative to the given group, so one set of handlers can serve several prefixes.
 */
#include "internal/api/projects/project_routes.hpp"

#include "internal/web/bind.hpp"

namespace velquin::api {

std::unique_ptr<ProjectHandlers> NewProjectHandlers(database::Manager& db, bool authEnabled) {
  auto h = std::make_unique<ProjectHandlers>();
  // Stores come before handlers, which are given references to them. The stores sit on the heap,
  // so those references hold when h is returned.
  h->projects = repository::NewProjectRepository(db);
  h->tasks = repository::NewTaskRepository(db);
  h->project = NewProjectHandler(*h->projects, db);
  h->task = NewTaskHandler(db, *h->tasks, authEnabled);
  return h;
}

void registerProjectRoutes(web::RouterGroup& g, ProjectHandlers& h) {
  using P = ProjectHandler;
  // The routes work through raw pointers to handlers that h owns, so h must outlive the engine
  // they are registered on.
  auto* p = h.project.get();
  g.GET("/projects", web::Bind(p, &P::GetAll));
  g.POST("/projects", web::Bind(p, &P::Create));
  g.GET("/projects/:id", web::Bind(p, &P::GetByID));
  g.PUT("/projects/:id", web::Bind(p, &P::Update));
  g.DELETE("/projects/:id", web::Bind(p, &P::Delete));
  g.GET("/projects/:id/members", web::Bind(p, &P::GetMembers));

  using T = TaskHandler;
  auto* t = h.task.get();
  g.GET("/projects/:id/tasks", web::Bind(t, &T::GetByProject));
  g.GET("/projects/:id/tasks/stream", web::Bind(t, &T::StreamByProject));
  g.GET("/tasks/:id", web::Bind(t, &T::GetByID));
  g.PUT("/tasks/:id", web::Bind(t, &T::Update));
  g.DELETE("/tasks/:id", web::Bind(t, &T::Delete));
  g.POST("/tasks", web::Bind(t, &T::Create));
  g.GET("/tasks/:id/comments", web::Bind(t, &T::GetComments));
  g.POST("/tasks/:id/comments", web::Bind(t, &T::CreateComment));
  g.DELETE("/tasks/:id/comments/:comment_id", web::Bind(t, &T::DeleteComment));
  g.GET("/tasks/:id/activities", web::Bind(t, &T::GetActivities));
}

}  // namespace velquin::api
