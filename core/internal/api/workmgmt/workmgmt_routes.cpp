#include "internal/api/workmgmt/workmgmt_routes.hpp"

namespace velquin::api {

std::unique_ptr<WorkManagementHandlers> NewWorkManagementHandlers(database::Manager& db) {
  auto h = std::make_unique<WorkManagementHandlers>();
  h->repo = repository::NewWorkManagementRepository(db);
  h->work = NewWorkManagementHandler(*h->repo);
  return h;
}

void registerWorkManagementRoutes(web::RouterGroup& g, WorkManagementHandlers& h) {
  using W = WorkManagementHandler;
  auto* w = h.work.get();
  auto bind = [w](void (W::*op)(web::Context&)) {
    return [w, op](web::Context& c) { (w->*op)(c); };
  };

  // Project parts.
  g.GET("/projects/:id/custom-fields", bind(&W::GetCustomFields));
  g.POST("/projects/:id/custom-fields", bind(&W::CreateCustomField));
  g.GET("/projects/:id/saved-views", bind(&W::GetSavedViews));
  g.POST("/projects/:id/saved-views", bind(&W::CreateSavedView));
  g.GET("/projects/:id/automations", bind(&W::GetAutomationRules));
  g.POST("/projects/:id/automations", bind(&W::CreateAutomationRule));
  g.GET("/projects/:id/dashboard", bind(&W::GetProjectDashboard));
  g.GET("/projects/:id/docs", bind(&W::GetProjectDocs));
  g.POST("/projects/:id/docs", bind(&W::CreateProjectDoc));
  g.GET("/projects/:id/forms", bind(&W::GetProjectForms));
  g.POST("/projects/:id/forms", bind(&W::CreateProjectForm));
  g.PUT("/custom-fields/:field_id", bind(&W::UpdateCustomField));
  g.DELETE("/custom-fields/:field_id", bind(&W::DeleteCustomField));
  g.PUT("/saved-views/:view_id", bind(&W::UpdateSavedView));
  g.DELETE("/saved-views/:view_id", bind(&W::DeleteSavedView));
  g.PUT("/automations/:rule_id", bind(&W::UpdateAutomationRule));
  g.DELETE("/automations/:rule_id", bind(&W::DeleteAutomationRule));
  g.PUT("/docs/:doc_id", bind(&W::UpdateProjectDoc));
  g.DELETE("/docs/:doc_id", bind(&W::DeleteProjectDoc));
  g.PUT("/forms/:form_id", bind(&W::UpdateProjectForm));
  g.DELETE("/forms/:form_id", bind(&W::DeleteProjectForm));

  // Notifications.
  g.GET("/notifications", bind(&W::GetNotifications));
  g.GET("/notifications/stream", bind(&W::StreamNotifications));
  g.PUT("/notifications/read-all", bind(&W::MarkAllNotificationsRead));
  g.PUT("/notifications/:notification_id/read", bind(&W::MarkNotificationRead));

  // Task parts.
  g.GET("/tasks/:id/custom-field-values", bind(&W::GetTaskCustomFieldValues));
  g.PUT("/tasks/:id/custom-field-values", bind(&W::UpsertTaskCustomFieldValue));
  g.GET("/tasks/:id/time-entries", bind(&W::GetTimeEntries));
  g.POST("/tasks/:id/time-entries", bind(&W::CreateTimeEntry));
  g.DELETE("/time-entries/:entry_id", bind(&W::DeleteTimeEntry));
  g.GET("/tasks/:id/relationships", bind(&W::GetTaskRelationships));
  g.POST("/tasks/:id/relationships", bind(&W::CreateTaskRelationship));
  g.DELETE("/task-relationships/:relationship_id", bind(&W::DeleteTaskRelationship));
}

}  // namespace velquin::api
