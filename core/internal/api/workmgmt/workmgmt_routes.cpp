/*
 * Builds the work-management handler on top of its store and binds each HTTP method and path to
 * one handler method. Construction comes first, because registration takes its target out of the
 * finished WorkManagementHandlers. A collection is listed and added to under its project or task,
 * while a single item is changed or deleted under a top-level path by its own id. The path
 * parameter names given here are what the bound methods have to ask for.
 */
#include "internal/api/workmgmt/workmgmt_routes.hpp"

#include "internal/web/bind.hpp"

namespace velquin::api {

std::unique_ptr<WorkManagementHandlers> NewWorkManagementHandlers(database::Manager& db) {
  auto h = std::make_unique<WorkManagementHandlers>();
  // The store has to exist before the next line dereferences it. Members are destroyed in reverse
  // order of declaration, so the handler goes before the store it was built on.
  h->repo = repository::NewWorkManagementRepository(db);
  h->work = NewWorkManagementHandler(*h->repo, db);
  return h;
}

void registerWorkManagementRoutes(web::RouterGroup& g, WorkManagementHandlers& h) {
  using W = WorkManagementHandler;
  // A bare pointer goes into the bindings, so h must outlive the routes; registering under a
  // second prefix reuses the same handler.
  auto* w = h.work.get();

  // Project parts.
  g.GET("/projects/:id/custom-fields", web::Bind(w, &W::GetCustomFields));
  g.POST("/projects/:id/custom-fields", web::Bind(w, &W::CreateCustomField));
  g.GET("/projects/:id/saved-views", web::Bind(w, &W::GetSavedViews));
  g.POST("/projects/:id/saved-views", web::Bind(w, &W::CreateSavedView));
  g.GET("/projects/:id/automations", web::Bind(w, &W::GetAutomationRules));
  g.POST("/projects/:id/automations", web::Bind(w, &W::CreateAutomationRule));
  g.GET("/projects/:id/dashboard", web::Bind(w, &W::GetProjectDashboard));
  g.GET("/projects/:id/docs", web::Bind(w, &W::GetProjectDocs));
  g.POST("/projects/:id/docs", web::Bind(w, &W::CreateProjectDoc));
  g.GET("/projects/:id/forms", web::Bind(w, &W::GetProjectForms));
  g.POST("/projects/:id/forms", web::Bind(w, &W::CreateProjectForm));
  // From here the path names no project, so a method that needs one has to find it through the
  // item's id.
  g.PUT("/custom-fields/:field_id", web::Bind(w, &W::UpdateCustomField));
  g.DELETE("/custom-fields/:field_id", web::Bind(w, &W::DeleteCustomField));
  g.PUT("/saved-views/:view_id", web::Bind(w, &W::UpdateSavedView));
  g.DELETE("/saved-views/:view_id", web::Bind(w, &W::DeleteSavedView));
  g.PUT("/automations/:rule_id", web::Bind(w, &W::UpdateAutomationRule));
  g.DELETE("/automations/:rule_id", web::Bind(w, &W::DeleteAutomationRule));
  g.PUT("/docs/:doc_id", web::Bind(w, &W::UpdateProjectDoc));
  g.DELETE("/docs/:doc_id", web::Bind(w, &W::DeleteProjectDoc));
  g.PUT("/forms/:form_id", web::Bind(w, &W::UpdateProjectForm));
  g.DELETE("/forms/:form_id", web::Bind(w, &W::DeleteProjectForm));

  // Notifications.
  g.GET("/notifications", web::Bind(w, &W::GetNotifications));
  g.GET("/notifications/stream", web::Bind(w, &W::StreamNotifications));
  // This cannot clash with the next route: it has one segment after /notifications, the other has
  // two.
  g.PUT("/notifications/read-all", web::Bind(w, &W::MarkAllNotificationsRead));
  g.PUT("/notifications/:notification_id/read", web::Bind(w, &W::MarkNotificationRead));

  // Task parts.
  g.GET("/tasks/:id/custom-field-values", web::Bind(w, &W::GetTaskCustomFieldValues));
  // The path names only the task, so the field being set has to come from elsewhere in the
  // request.
  g.PUT("/tasks/:id/custom-field-values", web::Bind(w, &W::UpsertTaskCustomFieldValue));
  g.GET("/tasks/:id/time-entries", web::Bind(w, &W::GetTimeEntries));
  g.POST("/tasks/:id/time-entries", web::Bind(w, &W::CreateTimeEntry));
  g.DELETE("/time-entries/:entry_id", web::Bind(w, &W::DeleteTimeEntry));
  g.GET("/tasks/:id/relationships", web::Bind(w, &W::GetTaskRelationships));
  g.POST("/tasks/:id/relationships", web::Bind(w, &W::CreateTaskRelationship));
  g.DELETE("/task-relationships/:relationship_id", web::Bind(w, &W::DeleteTaskRelationship));
}

}  // namespace velquin::api
