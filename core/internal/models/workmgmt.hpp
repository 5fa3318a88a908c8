// Records of the work manager's project and task add-ons (custom fields and
// their values, saved views, automation rules, the dashboard, time entries,
// notifications, task relationships, documents and forms), the inputs the
// handlers bind, and their JSON forms: keys in field order, optional values
// left out when absent. Owned by the models package; the work-management
// store fills them. Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/time.hpp"
#include "internal/models/nullable.hpp"

namespace velquin::models {

struct CustomField {
  std::string ID;
  std::string ProjectID;
  std::string Name;
  std::string FieldType;
  std::optional<std::string> Config;
  int64_t SortOrder = 0;
  bool IsRequired = false;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

struct CustomFieldInput {
  std::string Name;
  std::string FieldType;
  std::optional<std::string> Config;
  int64_t SortOrder = 0;
  bool IsRequired = false;
};

struct TaskCustomFieldValue {
  std::string ID;
  std::string TaskID;
  std::string FieldID;
  std::optional<std::string> Value;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

struct TaskCustomFieldValueInput {
  std::string FieldID;
  std::optional<std::string> Value;
};

struct SavedView {
  std::string ID;
  std::string ProjectID;
  std::string UserID;
  std::string Name;
  std::string ViewType;
  std::optional<std::string> Config;
  bool IsDefault = false;
  int64_t SortOrder = 0;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

struct SavedViewInput {
  std::string Name;
  std::string ViewType;
  std::optional<std::string> Config;
  bool IsDefault = false;
  int64_t SortOrder = 0;
};

// Trigger, conditions and actions are kept as the client wrote them; the
// automation engine gives them their meaning.
struct AutomationRule {
  std::string ID;
  std::string ProjectID;
  std::string UserID;
  std::string Name;
  std::string TriggerType;
  std::optional<std::string> Conditions;
  std::string Actions;
  bool IsEnabled = false;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

struct AutomationRuleInput {
  std::string Name;
  std::string TriggerType;
  std::optional<std::string> Conditions;
  std::string Actions;
  bool IsEnabled = false;
};

// Computed per request, never stored.
struct ProjectDashboard {
  int64_t TotalTasks = 0;
  std::map<std::string, int64_t> ByStatus;
  std::map<std::string, int64_t> ByPriority;
  int64_t OverdueTasks = 0;
  int64_t UnassignedTasks = 0;
  int64_t TotalTimeSeconds = 0;
};

struct TimeEntry {
  std::string ID;
  std::string TaskID;
  std::string UserID;
  base::Time StartedAt;               // UTC
  std::optional<base::Time> EndedAt;  // absent while running
  int64_t DurationSeconds = 0;
  std::optional<std::string> Note;
  std::string Timezone;
  std::string Source;
  std::optional<std::string> SourceRefID;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

struct TimeEntryInput {
  std::optional<base::Time> StartedAt;
  std::optional<base::Time> EndedAt;
  int64_t DurationSeconds = 0;
  std::optional<std::string> Note;
  std::optional<std::string> Timezone;
  std::optional<std::string> Source;
  std::optional<std::string> SourceRefID;
};

struct Notification {
  std::string ID;
  std::string UserID;  // the recipient
  std::optional<std::string> TaskID;
  std::optional<std::string> ProjectID;
  std::string Type;
  std::string Title;
  std::optional<std::string> Body;
  bool IsRead = false;
  base::Time CreatedAt;
  std::optional<base::Time> ReadAt;
};

struct TaskRelationship {
  std::string ID;
  std::string TaskID;
  std::string RelatedTaskID;
  std::string RelationType;
  std::string CreatedByUserID;
  base::Time CreatedAt;
};

struct TaskRelationshipInput {
  std::string RelatedTaskID;
  std::string RelationType;
};

struct ProjectDoc {
  std::string ID;
  std::string ProjectID;
  std::optional<std::string> TaskID;
  std::string UserID;
  std::string Title;
  std::optional<std::string> Content;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

struct ProjectDocInput {
  std::optional<std::string> TaskID;
  std::string Title;
  std::optional<std::string> Content;
};

struct ProjectForm {
  std::string ID;
  std::string ProjectID;
  std::string UserID;
  std::string Name;
  std::optional<std::string> Config;
  bool IsEnabled = false;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

struct ProjectFormInput {
  std::string Name;
  std::optional<std::string> Config;
  bool IsEnabled = false;
};

ordered_json ToJSON(const CustomField& f);
ordered_json ToJSON(const TaskCustomFieldValue& v);
ordered_json ToJSON(const SavedView& v);
ordered_json ToJSON(const AutomationRule& r);
ordered_json ToJSON(const ProjectDashboard& d);
ordered_json ToJSON(const TimeEntry& e);
ordered_json ToJSON(const Notification& n);
ordered_json ToJSON(const TaskRelationship& r);
ordered_json ToJSON(const ProjectDoc& d);
ordered_json ToJSON(const ProjectForm& f);

}  // namespace velquin::models
