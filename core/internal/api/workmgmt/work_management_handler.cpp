/*
 * Turns requests about the parts of a project or a task into store calls, and the results into
 * JSON answers. A handler that takes a body first runs the bindJSON overload for its input; false
 * means the 400 is already written, so the handler must return without answering again. Task and
 * field ids named in a body then pass a check against the shared Manager before the store writes
 * anything. The store's result, error or record, goes to one of the respond functions, which picks
 * the status.
 */
#include "internal/api/workmgmt/work_management_handler.hpp"

#include "base/time.hpp"
#include "internal/api/middleware/resource_authorization.hpp"
#include "internal/api/streams/stream_handlers.hpp"
#include "internal/caller/caller.hpp"
#include "internal/repository/access_checks.hpp"
#include "internal/repository/work/workmgmt_timezone.hpp"

namespace velquin::api {

namespace {

// Missing or null: absent; any string, the empty one included: present.
std::optional<std::string> optionalText(BodyReader& r, const char* key, const char* field) {
  // Text() gives a plain string, so a missing key and "" would look alike; presence is taken from
  // Raw() first. {"note":""} thus yields an engaged, empty optional, and {} or {"note":null}
  // yields nullopt.
  const bool present = r.Raw(key, field).has_value();
  // Read even when the key is absent or of another type, so that the reader can record a wrong
  // type for Finish() to report.
  std::string text = r.Text(key, field);
  if (!present) return std::nullopt;
  return text;
}

// An RFC 3339 time; a text that is none is a decoding failure, kept in `error`.
std::optional<base::Time> optionalTime(BodyReader& r, const char* key, const char* field,
                                       std::optional<std::string>& error) {
  // Three outcomes: no value gives nullopt and no error, a non-string gives nullopt with the error
  // left in the reader, and a string is parsed, its failure going to `error`. A nullopt alone
  // therefore does not tell a left-out time from a bad one; finish() must still be asked.
  auto raw = r.Raw(key, field);
  if (!raw || !raw->is_string()) {
    (void)r.Text(key, field);  // records a value of the wrong type
    return std::nullopt;
  }
  auto t = base::Time::ParseRFC3339(raw->get<std::string>());
  if (!t) {
    // The first failure wins: with both started_at and ended_at unreadable, the answer speaks of
    // started_at, which is read first.
    if (!error) error = t.error().text();
    return std::nullopt;
  }
  return *t;
}

// Ends each bindJSON: writes at most one 400 and returns whether the handler may go on. A time
// that did not parse is reported ahead of anything the reader collected, so such a body with a
// wrong type elsewhere gets the time's message.
bool finish(web::Context& c, const BodyReader& r, const std::optional<std::string>& error = {}) {
  if (error) {
    Fail(c, 400, *error);
    return false;
  }
  if (auto st = r.Finish(); !st) {
    Fail(c, 400, st.error().text());
    return false;
  }
  return true;
}

}  // namespace

// Input fields are assigned before the body is known to be good, so after a false return `in` may
// be half filled and must not be used.
bool bindJSON(web::Context& c, models::CustomFieldInput& in) {
  // The record name given here and the two names of each read build the messages: a wrong type is
  // reported under the JSON key (CustomFieldInput.is_required), a missing required value under the
  // second name (CustomFieldInput.FieldType). Renaming either changes what clients receive.
  BodyReader r(c, "CustomFieldInput");
  in.Name = r.Text("name", "Name", true);
  // The true marks the key as required, and an empty string fails it just as a missing key does.
  in.FieldType = r.Text("field_type", "FieldType", true);
  in.Config = optionalText(r, "config", "Config");
  in.SortOrder = r.Integer("sort_order", "SortOrder");
  in.IsRequired = r.Boolean("is_required", "IsRequired");
  return finish(c, r);
}

bool bindJSON(web::Context& c, models::TaskCustomFieldValueInput& in) {
  BodyReader r(c, "TaskCustomFieldValueInput");
  in.FieldID = r.Text("field_id", "FieldID", true);
  // Value is optional although the field id is not: a body with only field_id binds, and the store
  // receives nullopt.
  in.Value = optionalText(r, "value", "Value");
  return finish(c, r);
}

bool bindJSON(web::Context& c, models::SavedViewInput& in) {
  BodyReader r(c, "SavedViewInput");
  in.Name = r.Text("name", "Name", true);
  // Not required, so a view without a view_type gets past binding; only the name is demanded.
  in.ViewType = r.Text("view_type", "ViewType");
  in.Config = optionalText(r, "config", "Config");
  in.IsDefault = r.Boolean("is_default", "IsDefault");
  in.SortOrder = r.Integer("sort_order", "SortOrder");
  return finish(c, r);
}

bool bindJSON(web::Context& c, models::AutomationRuleInput& in) {
  BodyReader r(c, "AutomationRuleInput");
  in.Name = r.Text("name", "Name", true);
  // A body with a name but neither trigger_type nor actions is answered with two messages joined
  // by a newline, TriggerType first, the order of the reads here.
  in.TriggerType = r.Text("trigger_type", "TriggerType", true);
  in.Conditions = optionalText(r, "conditions", "Conditions");
  in.Actions = r.Text("actions", "Actions", true);
  // Left out, this binds as false, so a rule is created disabled unless the body enables it.
  in.IsEnabled = r.Boolean("is_enabled", "IsEnabled");
  return finish(c, r);
}

bool bindJSON(web::Context& c, models::TimeEntryInput& in) {
  BodyReader r(c, "TimeEntryInput");
  // Shared by both time reads and handed to finish(), since the reader itself knows nothing of a
  // string that is no time.
  std::optional<std::string> error;
  in.StartedAt = optionalTime(r, "started_at", "StartedAt", error);
  in.EndedAt = optionalTime(r, "ended_at", "EndedAt", error);
  in.DurationSeconds = r.Integer("duration_seconds", "DurationSeconds");
  in.Note = optionalText(r, "note", "Note");
  in.Timezone = optionalText(r, "timezone", "Timezone");
  in.Source = optionalText(r, "source", "Source");
  in.SourceRefID = optionalText(r, "source_ref_id", "SourceRefID");
  return finish(c, r, error);
}

bool bindJSON(web::Context& c, models::TaskRelationshipInput& in) {
  BodyReader r(c, "TaskRelationshipInput");
  in.RelatedTaskID = r.Text("related_task_id", "RelatedTaskID", true);
  in.RelationType = r.Text("relation_type", "RelationType", true);
  return finish(c, r);
}

bool bindJSON(web::Context& c, models::ProjectDocInput& in) {
  BodyReader r(c, "ProjectDocInput");
  // Kept optional so that mayLink can tell a document without a task from one that names a task.
  in.TaskID = optionalText(r, "task_id", "TaskID");
  in.Title = r.Text("title", "Title", true);
  in.Content = optionalText(r, "content", "Content");
  return finish(c, r);
}

bool bindJSON(web::Context& c, models::ProjectFormInput& in) {
  BodyReader r(c, "ProjectFormInput");
  in.Name = r.Text("name", "Name", true);
  in.Config = optionalText(r, "config", "Config");
  in.IsEnabled = r.Boolean("is_enabled", "IsEnabled");
  return finish(c, r);
}

// The text must equal kRecordNotFound exactly; a longer message that merely contains it falls
// through to 500. Deleting the same record twice gives 200, then 404.
void respondDeleted(web::Context& c, const base::Status& st) {
  if (st) return c.JSON(200, nlohmann::json{{"message", "deleted"}});
  if (st.error().text() == repository::kRecordNotFound) return Fail(c, 404, st.error().text());
  Fail(c, 500, st.error().text());
}

std::unique_ptr<WorkManagementHandler> NewWorkManagementHandler(
    repository::WorkManagementRepository& repo, database::Manager& db) {
  return std::make_unique<WorkManagementHandler>(repo, db);
}

namespace {

// A document may link only a task the caller may read.
bool mayLink(web::Context& c, database::Manager& db, const models::ProjectDocInput& in) {
  // No task id, or an empty one, links nothing and passes unchecked. Otherwise RequireNamedRecord
  // decides, and as the handlers return silently on false, the refusal has to be its own.
  return !in.TaskID || in.TaskID->empty() ||
         middleware::RequireNamedRecord(c, db, middleware::NamedRecord::kTask, *in.TaskID);
}

// On a team server a value is kept only for a field of the task's own project.
bool fieldOfTask(web::Context& c, database::Manager& db, const std::string& fieldID) {
  // Without a signed-in caller there is no ownership to check, and the field id goes to the store
  // as it came.
  if (!caller::CallerOrNone(c)) return true;
  // Valid only on routes whose :id is a task; on a project route the same parameter would name a
  // project.
  auto ok = repository::fieldOfTasksProject(db, fieldID, c.Param("id"));
  if (!ok) {
    middleware::FailAuthorization(c, ok.error());
    return false;
  }
  // A field of another project is refused as not found, so the answer does not reveal that it
  // exists.
  if (!*ok) middleware::RefuseAsNotFound(c);
  return *ok;
}

}  // namespace

// ---- Custom fields and their values ------------------------------------------------

void WorkManagementHandler::GetCustomFields(web::Context& c) {
  respondList(c, repo.GetCustomFields(c.Param("id")));
}

void WorkManagementHandler::CreateCustomField(web::Context& c) {
  models::CustomFieldInput in;
  if (!bindJSON(c, in)) return;
  // The project is not looked up here: an unknown id fails in the store on its foreign key and
  // comes back as 500.
  respondCreated(c, repo.CreateCustomField(c.Param("id"), in));
}

void WorkManagementHandler::UpdateCustomField(web::Context& c) {
  models::CustomFieldInput in;
  if (!bindJSON(c, in)) return;
  respondOK(c, repo.UpdateCustomField(c.Param("field_id"), in));
}

void WorkManagementHandler::DeleteCustomField(web::Context& c) {
  respondDeleted(c, repo.DeleteCustomField(c.Param("field_id")));
}

void WorkManagementHandler::GetTaskCustomFieldValues(web::Context& c) {
  respondList(c, repo.GetTaskCustomFieldValues(c.Param("id")));
}

void WorkManagementHandler::UpsertTaskCustomFieldValue(web::Context& c) {
  models::TaskCustomFieldValueInput in;
  // The order matters: fieldOfTask needs the FieldID that bindJSON fills, and the short circuit
  // keeps a failed bind from being answered twice.
  if (!bindJSON(c, in) || !fieldOfTask(c, db, in.FieldID)) return;
  // Answers 200 for a first value as well as for an overwrite, so a client cannot tell the two
  // apart by status.
  respondOK(c, repo.UpsertTaskCustomFieldValue(c.Param("id"), in));
}

// ---- Saved views -------------------------------------------------------------------------

void WorkManagementHandler::GetSavedViews(web::Context& c) {
  respondList(c, repo.GetSavedViews(c.Param("id")));
}

void WorkManagementHandler::CreateSavedView(web::Context& c) {
  models::SavedViewInput in;
  if (!bindJSON(c, in)) return;
  respondCreated(c, repo.CreateSavedView(c.Param("id"), caller::CallerOrQueryOrMockUser(c), in));
}

void WorkManagementHandler::UpdateSavedView(web::Context& c) {
  models::SavedViewInput in;
  if (!bindJSON(c, in)) return;
  // An unknown view id surfaces as the store's error and 500; the 404 case belongs to
  // respondDeleted alone among the respond functions.
  respondOK(c, repo.UpdateSavedView(c.Param("view_id"), in));
}

void WorkManagementHandler::DeleteSavedView(web::Context& c) {
  respondDeleted(c, repo.DeleteSavedView(c.Param("view_id")));
}

// ---- Automation rules ---------------------------------------------------------------------

void WorkManagementHandler::GetAutomationRules(web::Context& c) {
  respondList(c, repo.GetAutomationRules(c.Param("id")));
}

void WorkManagementHandler::CreateAutomationRule(web::Context& c) {
  models::AutomationRuleInput in;
  if (!bindJSON(c, in)) return;
  respondCreated(c,
                 repo.CreateAutomationRule(c.Param("id"), caller::CallerOrQueryOrMockUser(c), in));
}

void WorkManagementHandler::UpdateAutomationRule(web::Context& c) {
  models::AutomationRuleInput in;
  if (!bindJSON(c, in)) return;
  respondOK(c, repo.UpdateAutomationRule(c.Param("rule_id"), in));
}

void WorkManagementHandler::DeleteAutomationRule(web::Context& c) {
  respondDeleted(c, repo.DeleteAutomationRule(c.Param("rule_id")));
}

void WorkManagementHandler::GetProjectDashboard(web::Context& c) {
  respondOK(c, repo.GetProjectDashboard(c.Param("id")));
}

// ---- Time entries --------------------------------------------------------------------------

void WorkManagementHandler::GetTimeEntries(web::Context& c) {
  respondList(c, repo.GetTimeEntries(c.Param("id")));
}

void WorkManagementHandler::CreateTimeEntry(web::Context& c) {
  models::TimeEntryInput in;
  if (!bindJSON(c, in)) return;
  // Kept in a variable because one kind of store error needs its own status: the zone name is
  // checked in the store, not while binding. "Not/AZone" gives 400, while an end before its start
  // stays a 500 through respondCreated.
  auto entry = repo.CreateTimeEntry(c.Param("id"), caller::CallerOrQueryOrMockUser(c), in);
  // A zone name this system does not know is the caller's mistake.
  if (!entry && entry.error().text().starts_with(repository::kInvalidTimeZone)) {
    return Fail(c, 400, entry.error().text());
  }
  respondCreated(c, entry);
}

void WorkManagementHandler::DeleteTimeEntry(web::Context& c) {
  respondDeleted(c, repo.DeleteTimeEntry(c.Param("entry_id")));
}

// ---- Notifications -------------------------------------------------------------------------

void WorkManagementHandler::GetNotifications(web::Context& c) {
  respondList(c, repo.GetNotifications(caller::CallerOrQueryOrMockUser(c)));
}

void WorkManagementHandler::StreamNotifications(web::Context& c) {
  // Bypasses the store and the respond functions: the stream function takes over the request and
  // writes the answer itself.
  ServeNotificationStream(c, caller::CallerOrQueryOrMockUser(c));
}

void WorkManagementHandler::MarkAllNotificationsRead(web::Context& c) {
  // Answers with the marked notifications as a list, not with a count or a message.
  respondList(c, repo.MarkAllNotificationsRead(caller::CallerOrQueryOrMockUser(c)));
}

void WorkManagementHandler::MarkNotificationRead(web::Context& c) {
  // The user goes along with the id, so a notification of someone else is not marked and the
  // store's error becomes a 500.
  respondOK(
      c, repo.MarkNotificationRead(c.Param("notification_id"), caller::CallerOrQueryOrMockUser(c)));
}

// ---- Task relationships ----------------------------------------------------------------------

void WorkManagementHandler::GetTaskRelationships(web::Context& c) {
  respondList(c, repo.GetTaskRelationships(c.Param("id")));
}

void WorkManagementHandler::CreateTaskRelationship(web::Context& c) {
  models::TaskRelationshipInput in;
  // The task in the path is the one being edited; the related one comes from the body, so it needs
  // its own check before the two are tied together.
  if (!bindJSON(c, in) ||
      !middleware::RequireNamedRecord(c, db, middleware::NamedRecord::kTask, in.RelatedTaskID)) {
    return;
  }
  respondCreated(
      c, repo.CreateTaskRelationship(c.Param("id"), caller::CallerOrQueryOrMockUser(c), in));
}

void WorkManagementHandler::DeleteTaskRelationship(web::Context& c) {
  respondDeleted(c, repo.DeleteTaskRelationship(c.Param("relationship_id")));
}

// ---- Documents and forms ----------------------------------------------------------------------

void WorkManagementHandler::GetProjectDocs(web::Context& c) {
  respondList(c, repo.GetProjectDocs(c.Param("id")));
}

void WorkManagementHandler::CreateProjectDoc(web::Context& c) {
  models::ProjectDocInput in;
  if (!bindJSON(c, in) || !mayLink(c, db, in)) return;
  respondCreated(c, repo.CreateProjectDoc(c.Param("id"), caller::CallerOrQueryOrMockUser(c), in));
}

void WorkManagementHandler::UpdateProjectDoc(web::Context& c) {
  models::ProjectDocInput in;
  // The link is checked on update too, since a PUT can point an existing document at another task.
  if (!bindJSON(c, in) || !mayLink(c, db, in)) return;
  // The input replaces the document's fields: a PUT with only a title also clears the stored
  // content.
  respondOK(c, repo.UpdateProjectDoc(c.Param("doc_id"), in));
}

void WorkManagementHandler::DeleteProjectDoc(web::Context& c) {
  respondDeleted(c, repo.DeleteProjectDoc(c.Param("doc_id")));
}

void WorkManagementHandler::GetProjectForms(web::Context& c) {
  respondList(c, repo.GetProjectForms(c.Param("id")));
}

void WorkManagementHandler::CreateProjectForm(web::Context& c) {
  models::ProjectFormInput in;
  if (!bindJSON(c, in)) return;
  respondCreated(c, repo.CreateProjectForm(c.Param("id"), caller::CallerOrQueryOrMockUser(c), in));
}

void WorkManagementHandler::UpdateProjectForm(web::Context& c) {
  models::ProjectFormInput in;
  if (!bindJSON(c, in)) return;
  respondOK(c, repo.UpdateProjectForm(c.Param("form_id"), in));
}

void WorkManagementHandler::DeleteProjectForm(web::Context& c) {
  respondDeleted(c, repo.DeleteProjectForm(c.Param("form_id")));
}

}  // namespace velquin::api
