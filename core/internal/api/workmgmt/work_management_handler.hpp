// WorkManagementHandler: the HTTP operations on what hangs off a project or
// a task (custom fields and their values, saved views, automation rules, the
// dashboard, time entries, notifications and their stream, relationships,
// documents and forms) over WorkManagementRepository, and the five answer
// functions that fix their envelopes.
//
// Built once by NewWorkManagementHandlers and kept for the life of the
// process; it holds only references to the store and to the shared Manager
// (the ownership checks of records a body names) and no mutable state, so
// any number of request threads may call it at once.
#pragma once

#include <memory>
#include <vector>

#include "base/error.hpp"
#include "internal/api/common/binding.hpp"
#include "internal/models/workmgmt.hpp"
#include "internal/repository/work/workmgmt_repo.hpp"
#include "internal/web/web.hpp"

namespace velquin::api {

// Decodes the body into the input and checks its required keys; on failure
// answers 400 {"error": <message>} and returns false.
bool bindJSON(web::Context& c, models::CustomFieldInput& in);
bool bindJSON(web::Context& c, models::TaskCustomFieldValueInput& in);
bool bindJSON(web::Context& c, models::SavedViewInput& in);
bool bindJSON(web::Context& c, models::AutomationRuleInput& in);
bool bindJSON(web::Context& c, models::TimeEntryInput& in);
bool bindJSON(web::Context& c, models::TaskRelationshipInput& in);
bool bindJSON(web::Context& c, models::ProjectDocInput& in);
bool bindJSON(web::Context& c, models::ProjectFormInput& in);

// Store errors answer 500 with their text, whatever they say.
template <typename T>
void respondList(web::Context& c, const base::Result<std::vector<T>>& list) {
  if (!list) return Fail(c, 500, list.error().text());
  c.JSON(200, models::ToJSON(*list));
}

template <typename T>
void respondOK(web::Context& c, const base::Result<T>& record) {
  if (!record) return Fail(c, 500, record.error().text());
  c.JSON(200, models::ToJSON(*record));
}

template <typename T>
void respondCreated(web::Context& c, const base::Result<T>& record) {
  if (!record) return Fail(c, 500, record.error().text());
  c.JSON(201, models::ToJSON(*record));
}

// 200 {"message": "deleted"}; 404 for exactly "record not found"; else 500.
void respondDeleted(web::Context& c, const base::Status& st);

class WorkManagementHandler {
 public:
  WorkManagementHandler(repository::WorkManagementRepository& repo, database::Manager& db)
      : repo(repo), db(db) {}

  void GetCustomFields(web::Context& c);             // GET /projects/:id/custom-fields
  void CreateCustomField(web::Context& c);           // POST /projects/:id/custom-fields
  void UpdateCustomField(web::Context& c);           // PUT /custom-fields/:field_id
  void DeleteCustomField(web::Context& c);           // DELETE /custom-fields/:field_id
  void GetTaskCustomFieldValues(web::Context& c);    // GET /tasks/:id/custom-field-values
  void UpsertTaskCustomFieldValue(web::Context& c);  // PUT /tasks/:id/custom-field-values

  void GetSavedViews(web::Context& c);    // GET /projects/:id/saved-views
  void CreateSavedView(web::Context& c);  // POST /projects/:id/saved-views
  void UpdateSavedView(web::Context& c);  // PUT /saved-views/:view_id
  void DeleteSavedView(web::Context& c);  // DELETE /saved-views/:view_id

  void GetAutomationRules(web::Context& c);    // GET /projects/:id/automations
  void CreateAutomationRule(web::Context& c);  // POST /projects/:id/automations
  void UpdateAutomationRule(web::Context& c);  // PUT /automations/:rule_id
  void DeleteAutomationRule(web::Context& c);  // DELETE /automations/:rule_id

  void GetProjectDashboard(web::Context& c);  // GET /projects/:id/dashboard

  void GetTimeEntries(web::Context& c);   // GET /tasks/:id/time-entries
  void CreateTimeEntry(web::Context& c);  // POST /tasks/:id/time-entries
  void DeleteTimeEntry(web::Context& c);  // DELETE /time-entries/:entry_id

  void GetNotifications(web::Context& c);          // GET /notifications
  void StreamNotifications(web::Context& c);       // GET /notifications/stream
  void MarkAllNotificationsRead(web::Context& c);  // PUT /notifications/read-all
  void MarkNotificationRead(web::Context& c);      // PUT /notifications/:notification_id/read

  void GetTaskRelationships(web::Context& c);    // GET /tasks/:id/relationships
  void CreateTaskRelationship(web::Context& c);  // POST /tasks/:id/relationships
  void DeleteTaskRelationship(web::Context& c);  // DELETE /task-relationships/:relationship_id

  void GetProjectDocs(web::Context& c);    // GET /projects/:id/docs
  void CreateProjectDoc(web::Context& c);  // POST /projects/:id/docs
  void UpdateProjectDoc(web::Context& c);  // PUT /docs/:doc_id
  void DeleteProjectDoc(web::Context& c);  // DELETE /docs/:doc_id

  void GetProjectForms(web::Context& c);    // GET /projects/:id/forms
  void CreateProjectForm(web::Context& c);  // POST /projects/:id/forms
  void UpdateProjectForm(web::Context& c);  // PUT /forms/:form_id
  void DeleteProjectForm(web::Context& c);  // DELETE /forms/:form_id

 private:
  repository::WorkManagementRepository& repo;
  database::Manager& db;
};

std::unique_ptr<WorkManagementHandler> NewWorkManagementHandler(
    repository::WorkManagementRepository& repo, database::Manager& db);

}  // namespace velquin::api
