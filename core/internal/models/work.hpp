// Records of the work manager's projects, tasks, comments and activities, the
// inputs the handlers bind, and their JSON forms (keys in field order;
// nullable columns as {"String","Valid"} / {"Time","Valid"} objects, optional
// references left out when absent). Owned by the models package; the work
// stores fill them, the handlers and the sync queue write them. Plain values
// and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.hpp"
#include "internal/models/nullable.hpp"

namespace velquin::models {

struct Project {
  std::string ID;
  std::string UserID;
  NullString OrganizationID;
  std::string Name;
  NullString Description;
  NullString Key;
  NullString Color;
  NullString Icon;
  std::string Visibility;  // "workspace" or "private"
  std::string Status;      // "active" or "archived"
  NullString Columns;      // the interface's board columns; not interpreted
  int64_t SortOrder = 0;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

// Body of project creation and update. Optional texts: absent (or JSON null) is nullopt.
struct ProjectInput {
  std::string Name;
  std::optional<std::string> Description;
  std::optional<std::string> Key;
  std::optional<std::string> Color;
  std::optional<std::string> Icon;
  std::optional<std::string> Visibility;
  std::optional<std::string> Status;
  std::optional<std::string> Columns;
  int64_t SortOrder = 0;
  std::optional<std::string> OrganizationID;
};

// A user who can be assigned to or mentioned in a project's tasks.
struct ProjectMember {
  std::string ID;
  std::string Email;
  std::optional<std::string> DisplayName;
  std::optional<std::string> AvatarURL;
};

struct Task {
  std::string ID;
  std::string ProjectID;
  std::string UserID;
  std::string Title;
  NullString Description;
  std::string Status;    // board column: trimmed, lower-cased, any text
  std::string Priority;  // "low", "medium", "high" or "urgent"
  NullString AssigneeID;
  NullTime DueDate;
  NullString RequestID;
  NullString Attachments;  // not interpreted
  NullString Tags;         // not interpreted
  int64_t SortOrder = 0;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

struct TaskInput {
  std::string ProjectID;
  std::string Title;
  std::optional<std::string> Description;
  std::optional<std::string> Status;
  std::optional<std::string> Priority;
  std::optional<std::string> AssigneeID;
  std::optional<std::string> DueDate;  // the client's text, stored trimmed
  std::optional<std::string> RequestID;
  std::optional<std::string> Attachments;
  std::optional<std::string> Tags;
  int64_t SortOrder = 0;
};

struct TaskComment {
  std::string ID;
  std::string TaskID;
  std::string UserID;
  std::string Content;
  base::Time CreatedAt;
  std::optional<std::string> DisplayName;  // from the users table
  std::optional<std::string> AvatarURL;
};

struct TaskActivity {
  std::string ID;
  std::string TaskID;
  std::string UserID;
  std::string Action;
  std::optional<std::string> Details;
  base::Time CreatedAt;
  std::optional<std::string> DisplayName;  // from the users table
};

ordered_json ToJSON(const Project& p);
ordered_json ToJSON(const ProjectMember& m);
ordered_json ToJSON(const Task& t);
ordered_json ToJSON(const TaskComment& c);
ordered_json ToJSON(const TaskActivity& a);

}  // namespace velquin::models
