#include "internal/api/projects/project_routes.hpp"

namespace velquin::api {

std::unique_ptr<ProjectHandlers> NewProjectHandlers(database::Manager& db, bool authEnabled) {
  auto h = std::make_unique<ProjectHandlers>();
  h->projects = repository::NewProjectRepository(db);
  h->tasks = repository::NewTaskRepository(db);
  h->project = NewProjectHandler(*h->projects, db);
  h->task = NewTaskHandler(db, *h->tasks, authEnabled);
  return h;
}

namespace {

template <typename H>
web::HandlerFunc bind(H* h, void (H::*op)(web::Context&)) {
  return [h, op](web::Context& c) { (h->*op)(c); };
}

}  // namespace

void registerProjectRoutes(web::RouterGroup& g, ProjectHandlers& h) {
  using P = ProjectHandler;
  auto* p = h.project.get();
  g.GET("/projects", bind(p, &P::GetAll));
  g.POST("/projects", bind(p, &P::Create));
  g.GET("/projects/:id", bind(p, &P::GetByID));
  g.PUT("/projects/:id", bind(p, &P::Update));
  g.DELETE("/projects/:id", bind(p, &P::Delete));
  g.GET("/projects/:id/members", bind(p, &P::GetMembers));

  using T = TaskHandler;
  auto* t = h.task.get();
  g.GET("/projects/:id/tasks", bind(t, &T::GetByProject));
  g.GET("/projects/:id/tasks/stream", bind(t, &T::StreamByProject));
  g.GET("/tasks/:id", bind(t, &T::GetByID));
  g.PUT("/tasks/:id", bind(t, &T::Update));
  g.DELETE("/tasks/:id", bind(t, &T::Delete));
  g.POST("/tasks", bind(t, &T::Create));
  g.GET("/tasks/:id/comments", bind(t, &T::GetComments));
  g.POST("/tasks/:id/comments", bind(t, &T::CreateComment));
  g.DELETE("/tasks/:id/comments/:comment_id", bind(t, &T::DeleteComment));
  g.GET("/tasks/:id/activities", bind(t, &T::GetActivities));
}

}  // namespace velquin::api
