/*
 * Turns the work manager's records into JSON objects that keep keys in the order they were
 * assigned, so the order of statements in each ToJSON is the order of the written keys. Optional
 * members go through setIf, times through TimeJSON and the dashboard's maps through countsJSON.
 * Each function builds a fresh object from its argument and shares no state, so calls need no
 * order.
 */
#include "internal/models/workmgmt.hpp"

namespace velquin::models {

namespace {

// An absent optional adds no key at all, rather than a null, so a reader must test for the key. An
// empty string still counts as present: a Config of "" gives "config":"".
template <typename T>
void setIf(ordered_json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

// Overload resolution prefers this non-template when the argument is an optional time, so optional
// times get the same TimeJSON form as the required ones.
void setIf(ordered_json& j, const char* key, const std::optional<base::Time>& v) {
  if (v) j[key] = TimeJSON(*v);
}

// std::map iterates in byte order, the order a map-built object is written in.
ordered_json countsJSON(const std::map<std::string, int64_t>& m) {
  // Starting from an object makes an empty map come out as {}; a default-constructed value would
  // stay null.
  ordered_json j = ordered_json::object();
  for (const auto& [k, n] : m) j[k] = n;
  return j;
}

}  // namespace

ordered_json ToJSON(const CustomField& f) {
  ordered_json j = ordered_json::object();
  j["id"] = f.ID;
  j["project_id"] = f.ProjectID;
  j["name"] = f.Name;
  j["field_type"] = f.FieldType;
  // Config is assigned as a string, so a config holding {"a":1} is written as quoted, escaped text
  // and not as a nested object.
  setIf(j, "config", f.Config);
  j["sort_order"] = f.SortOrder;
  j["is_required"] = f.IsRequired;
  j["created_at"] = TimeJSON(f.CreatedAt);
  j["updated_at"] = TimeJSON(f.UpdatedAt);
  return j;
}

ordered_json ToJSON(const TaskCustomFieldValue& v) {
  ordered_json j = ordered_json::object();
  j["id"] = v.ID;
  j["task_id"] = v.TaskID;
  j["field_id"] = v.FieldID;
  setIf(j, "value", v.Value);
  j["created_at"] = TimeJSON(v.CreatedAt);
  j["updated_at"] = TimeJSON(v.UpdatedAt);
  return j;
}

ordered_json ToJSON(const SavedView& v) {
  ordered_json j = ordered_json::object();
  j["id"] = v.ID;
  j["project_id"] = v.ProjectID;
  j["user_id"] = v.UserID;
  j["name"] = v.Name;
  j["view_type"] = v.ViewType;
  setIf(j, "config", v.Config);
  j["is_default"] = v.IsDefault;
  j["sort_order"] = v.SortOrder;
  j["created_at"] = TimeJSON(v.CreatedAt);
  j["updated_at"] = TimeJSON(v.UpdatedAt);
  return j;
}

ordered_json ToJSON(const AutomationRule& r) {
  ordered_json j = ordered_json::object();
  j["id"] = r.ID;
  j["project_id"] = r.ProjectID;
  j["user_id"] = r.UserID;
  j["name"] = r.Name;
  j["trigger_type"] = r.TriggerType;
  setIf(j, "conditions", r.Conditions);
  // Unlike conditions, actions is a plain string, so its key is present even when the text is
  // empty.
  j["actions"] = r.Actions;
  j["is_enabled"] = r.IsEnabled;
  j["created_at"] = TimeJSON(r.CreatedAt);
  j["updated_at"] = TimeJSON(r.UpdatedAt);
  return j;
}

ordered_json ToJSON(const ProjectDashboard& d) {
  ordered_json j = ordered_json::object();
  j["total_tasks"] = d.TotalTasks;
  j["by_status"] = countsJSON(d.ByStatus);
  j["by_priority"] = countsJSON(d.ByPriority);
  j["overdue_tasks"] = d.OverdueTasks;
  j["unassigned_tasks"] = d.UnassignedTasks;
  j["total_time_seconds"] = d.TotalTimeSeconds;
  return j;
}

ordered_json ToJSON(const TimeEntry& e) {
  ordered_json j = ordered_json::object();
  j["id"] = e.ID;
  j["task_id"] = e.TaskID;
  j["user_id"] = e.UserID;
  j["started_at"] = TimeJSON(e.StartedAt);
  // A running entry has no ended_at key, but duration_seconds is still written with whatever the
  // record holds.
  setIf(j, "ended_at", e.EndedAt);
  j["duration_seconds"] = e.DurationSeconds;
  setIf(j, "note", e.Note);
  j["timezone"] = e.Timezone;
  j["source"] = e.Source;
  setIf(j, "source_ref_id", e.SourceRefID);
  j["created_at"] = TimeJSON(e.CreatedAt);
  j["updated_at"] = TimeJSON(e.UpdatedAt);
  return j;
}

ordered_json ToJSON(const Notification& n) {
  ordered_json j = ordered_json::object();
  j["id"] = n.ID;
  j["user_id"] = n.UserID;
  setIf(j, "task_id", n.TaskID);
  setIf(j, "project_id", n.ProjectID);
  j["type"] = n.Type;
  j["title"] = n.Title;
  setIf(j, "body", n.Body);
  j["is_read"] = n.IsRead;
  j["created_at"] = TimeJSON(n.CreatedAt);
  // is_read and read_at come from separate members, so whoever fills the record keeps them in
  // step.
  setIf(j, "read_at", n.ReadAt);
  return j;
}

ordered_json ToJSON(const TaskRelationship& r) {
  ordered_json j = ordered_json::object();
  j["id"] = r.ID;
  j["task_id"] = r.TaskID;
  j["related_task_id"] = r.RelatedTaskID;
  j["relation_type"] = r.RelationType;
  j["created_by_user_id"] = r.CreatedByUserID;
  j["created_at"] = TimeJSON(r.CreatedAt);
  return j;
}

ordered_json ToJSON(const ProjectDoc& d) {
  ordered_json j = ordered_json::object();
  j["id"] = d.ID;
  j["project_id"] = d.ProjectID;
  setIf(j, "task_id", d.TaskID);
  j["user_id"] = d.UserID;
  j["title"] = d.Title;
  setIf(j, "content", d.Content);
  j["created_at"] = TimeJSON(d.CreatedAt);
  j["updated_at"] = TimeJSON(d.UpdatedAt);
  return j;
}

ordered_json ToJSON(const ProjectForm& f) {
  ordered_json j = ordered_json::object();
  j["id"] = f.ID;
  j["project_id"] = f.ProjectID;
  j["user_id"] = f.UserID;
  j["name"] = f.Name;
  setIf(j, "config", f.Config);
  j["is_enabled"] = f.IsEnabled;
  j["created_at"] = TimeJSON(f.CreatedAt);
  j["updated_at"] = TimeJSON(f.UpdatedAt);
  return j;
}

}  // namespace velquin::models
