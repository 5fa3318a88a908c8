// WorkManagementRepository: the store of everything a project carries besides
// its tasks and comments: custom fields and their values on tasks, saved
// views, automation rules, the dashboard, time entries, notifications, task
// relationships, documents and forms. None of these writes is queued for
// synchronisation.
//
// Built once by the router's set-up (WorkManagementHandlers) and shared by
// every request thread; the automation engine builds short-lived ones. It
// holds only the shared Manager and takes the connection from it on every
// call. The one lock it takes is a process-wide lock per user around the
// overlap check and insert of a time entry, so two concurrent entries of one
// user cannot both pass the check.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "internal/database/manager.hpp"
#include "internal/models/workmgmt.hpp"

namespace velquin::repository {

class WorkManagementRepository {
 public:
  explicit WorkManagementRepository(database::Manager& db) : db(db) {}

  // Custom fields; GetCustomField and the update fail with "custom field not found".
  base::Result<std::vector<models::CustomField>> GetCustomFields(
      const std::string& projectID) const;
  base::Result<models::CustomField> CreateCustomField(const std::string& projectID,
                                                      const models::CustomFieldInput& in) const;
  base::Result<models::CustomField> GetCustomField(const std::string& id) const;
  base::Result<models::CustomField> UpdateCustomField(const std::string& id,
                                                      const models::CustomFieldInput& in) const;
  base::Status DeleteCustomField(const std::string& id) const;

  // Values of custom fields on a task: one row per task and field.
  base::Result<std::vector<models::TaskCustomFieldValue>> GetTaskCustomFieldValues(
      const std::string& taskID) const;
  // Inserts, or overwrites the value of the existing row (which keeps its id
  // and created_at); publishes "custom_field_updated" for the task's project.
  base::Result<models::TaskCustomFieldValue> UpsertTaskCustomFieldValue(
      const std::string& taskID, const models::TaskCustomFieldValueInput& in) const;

  base::Result<std::vector<models::SavedView>> GetSavedViews(const std::string& projectID) const;
  base::Result<models::SavedView> CreateSavedView(const std::string& projectID,
                                                  const std::string& userID,
                                                  const models::SavedViewInput& in) const;
  base::Result<models::SavedView> GetSavedView(const std::string& id) const;
  base::Result<models::SavedView> UpdateSavedView(const std::string& id,
                                                  const models::SavedViewInput& in) const;
  base::Status DeleteSavedView(const std::string& id) const;

  // Oldest first: the order the automation engine runs them in.
  base::Result<std::vector<models::AutomationRule>> GetAutomationRules(
      const std::string& projectID) const;
  base::Result<models::AutomationRule> CreateAutomationRule(
      const std::string& projectID, const std::string& userID,
      const models::AutomationRuleInput& in) const;
  base::Result<models::AutomationRule> GetAutomationRule(const std::string& id) const;
  base::Result<models::AutomationRule> UpdateAutomationRule(
      const std::string& id, const models::AutomationRuleInput& in) const;
  base::Status DeleteAutomationRule(const std::string& id) const;

  base::Result<models::ProjectDashboard> GetProjectDashboard(const std::string& projectID) const;

  // Time entries, newest start first. An entry may not overlap another entry
  // of the same user on any task; entries that only touch do not overlap.
  base::Result<std::vector<models::TimeEntry>> GetTimeEntries(const std::string& taskID) const;
  base::Result<models::TimeEntry> CreateTimeEntry(const std::string& taskID,
                                                  const std::string& userID,
                                                  const models::TimeEntryInput& in) const;
  base::Result<models::TimeEntry> GetTimeEntry(const std::string& id) const;
  base::Status DeleteTimeEntry(const std::string& id) const;

  // The recipient's newest 100, read or not.
  base::Result<std::vector<models::Notification>> GetNotifications(const std::string& userID) const;
  // Publishes "read" to the user; another user's id gives the no-rows error
  // and publishes nothing.
  base::Result<models::Notification> MarkNotificationRead(const std::string& id,
                                                          const std::string& userID) const;
  // Publishes "read_all" (also when nothing changed), then lists.
  base::Result<std::vector<models::Notification>> MarkAllNotificationsRead(
      const std::string& userID) const;

  // Those created on the task and those pointing at it, newest first.
  base::Result<std::vector<models::TaskRelationship>> GetTaskRelationships(
      const std::string& taskID) const;
  base::Result<models::TaskRelationship> CreateTaskRelationship(
      const std::string& taskID, const std::string& userID,
      const models::TaskRelationshipInput& in) const;
  base::Status DeleteTaskRelationship(const std::string& id) const;

  // Most recently changed first. An update replaces task, title and content.
  base::Result<std::vector<models::ProjectDoc>> GetProjectDocs(const std::string& projectID) const;
  base::Result<models::ProjectDoc> CreateProjectDoc(const std::string& projectID,
                                                    const std::string& userID,
                                                    const models::ProjectDocInput& in) const;
  base::Result<models::ProjectDoc> GetProjectDoc(const std::string& id) const;
  base::Result<models::ProjectDoc> UpdateProjectDoc(const std::string& id,
                                                    const models::ProjectDocInput& in) const;
  base::Status DeleteProjectDoc(const std::string& id) const;

  base::Result<std::vector<models::ProjectForm>> GetProjectForms(
      const std::string& projectID) const;
  base::Result<models::ProjectForm> CreateProjectForm(const std::string& projectID,
                                                      const std::string& userID,
                                                      const models::ProjectFormInput& in) const;
  base::Result<models::ProjectForm> GetProjectForm(const std::string& id) const;
  base::Result<models::ProjectForm> UpdateProjectForm(const std::string& id,
                                                      const models::ProjectFormInput& in) const;
  base::Status DeleteProjectForm(const std::string& id) const;

 private:
  database::Manager& db;
};

std::unique_ptr<WorkManagementRepository> NewWorkManagementRepository(database::Manager& db);

// The tables a work-management delete may name; the statement's table comes
// from this list alone, never from text.
enum class WorkTable {
  kCustomFields,
  kSavedViews,
  kAutomationRules,
  kTimeEntries,
  kTaskRelationships,
  kProjectDocs,
  kProjectForms,
};
std::string_view workTableName(WorkTable t);

// "DELETE FROM <table> WHERE id = $1"; no row removed gives "record not found".
base::Status deleteByID(const database::Manager& db, WorkTable table, const std::string& id);

inline constexpr std::string_view kRecordNotFound = "record not found";
inline constexpr std::string_view kCustomFieldNotFound = "custom field not found";

// The field type trimmed and lower-cased when it is a known one, else "text".
std::string normalizeFieldType(std::string_view fieldType);
// Trimmed, or "UTC" when absent or blank.
std::string normalizedTimeZone(const std::optional<std::string>& tz);
// "timer", "runner" or "request_history" (trimmed, lower-cased), else "manual".
std::string normalizedTimeSource(const std::optional<std::string>& source);

}  // namespace velquin::repository
