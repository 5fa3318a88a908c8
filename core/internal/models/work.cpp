/*
 * Builds the JSON documents for projects, members, tasks, comments and activities. Absent values
 * take two forms here: a NullString or NullTime field keeps its key and says so through its Valid
 * flag, while an optional field goes through putOptional and loses its key. Readers of the output
 * tell the two apart by the key, so changing a field's type in the record changes its JSON shape.
 */
#include "internal/models/work.hpp"

namespace velquin::models {

namespace {

// Tests for presence, not for content: nullopt adds no key, but an optional holding "" still
// writes the key with an empty string.
void putOptional(ordered_json& j, const char* key, const std::optional<std::string>& v) {
  if (v) j[key] = *v;
}

}  // namespace

ordered_json ToJSON(const Project& p) {
  ordered_json j = ordered_json::object();
  j["id"] = p.ID;
  j["user_id"] = p.UserID;
  j["organization_id"] = ToJSON(p.OrganizationID);
  j["name"] = p.Name;
  j["description"] = ToJSON(p.Description);
  j["key"] = ToJSON(p.Key);
  j["color"] = ToJSON(p.Color);
  j["icon"] = ToJSON(p.Icon);
  j["visibility"] = p.Visibility;
  j["status"] = p.Status;
  // Written as text inside the String/Valid object, so JSON held in it arrives escaped and the
  // reader has to parse it again.
  j["columns"] = ToJSON(p.Columns);
  j["sort_order"] = p.SortOrder;
  j["created_at"] = TimeJSON(p.CreatedAt);
  j["updated_at"] = TimeJSON(p.UpdatedAt);
  return j;
}

ordered_json ToJSON(const ProjectMember& m) {
  ordered_json j = ordered_json::object();
  j["id"] = m.ID;
  j["email"] = m.Email;
  putOptional(j, "display_name", m.DisplayName);
  putOptional(j, "avatar_url", m.AvatarURL);
  return j;
}

ordered_json ToJSON(const Task& t) {
  ordered_json j = ordered_json::object();
  j["id"] = t.ID;
  j["project_id"] = t.ProjectID;
  j["user_id"] = t.UserID;
  j["title"] = t.Title;
  j["description"] = ToJSON(t.Description);
  j["status"] = t.Status;
  j["priority"] = t.Priority;
  j["assignee_id"] = ToJSON(t.AssigneeID);
  // The Time member is written even when no date is set, so a reader must check Valid before using
  // it.
  j["due_date"] = ToJSON(t.DueDate);
  j["request_id"] = ToJSON(t.RequestID);
  j["attachments"] = ToJSON(t.Attachments);
  j["tags"] = ToJSON(t.Tags);
  j["sort_order"] = t.SortOrder;
  j["created_at"] = TimeJSON(t.CreatedAt);
  j["updated_at"] = TimeJSON(t.UpdatedAt);
  return j;
}

ordered_json ToJSON(const TaskComment& c) {
  ordered_json j = ordered_json::object();
  j["id"] = c.ID;
  j["task_id"] = c.TaskID;
  j["user_id"] = c.UserID;
  j["content"] = c.Content;
  j["created_at"] = TimeJSON(c.CreatedAt);
  putOptional(j, "display_name", c.DisplayName);
  putOptional(j, "avatar_url", c.AvatarURL);
  return j;
}

ordered_json ToJSON(const TaskActivity& a) {
  ordered_json j = ordered_json::object();
  j["id"] = a.ID;
  j["task_id"] = a.TaskID;
  j["user_id"] = a.UserID;
  j["action"] = a.Action;
  // When present, details falls between action and created_at, because keys keep the order in
  // which they are added.
  putOptional(j, "details", a.Details);
  j["created_at"] = TimeJSON(a.CreatedAt);
  putOptional(j, "display_name", a.DisplayName);
  return j;
}

}  // namespace velquin::models
