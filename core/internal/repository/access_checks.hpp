// The reads behind the route ownership checks: whether a row is the caller's,
// which project a row belongs to, and whether a caller may reach a project or
// is a member of an organization. Owned by the repository package; the
// resource authorization middleware and the task handlers call it. Free
// functions over the shared Manager (one single-row query each), so any
// number run at once. Table names are spliced into the statements, so they
// are checked against a fixed list here (anything else is an error) and
// ids are always bound parameters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "internal/database/manager.hpp"

namespace velquin::repository {

// Whether the row `id` of `table` has user_id `userID` (and, with `org`,
// organization_id `org`).
base::Result<bool> rowOwnedBy(database::Manager& db, std::string_view table, const std::string& id,
                              const std::string& userID,
                              const std::optional<std::string>& org = std::nullopt);

// Whether the project carries the organization.
base::Result<bool> projectInOrganization(database::Manager& db, const std::string& projectID,
                                         const std::string& org);

// The project_id of the row whose `id` is `id`: of a task itself for "tasks",
// else of the row's task for the task-owned tables (time_entries,
// task_relationships), else of the row itself. None when there is no row.
base::Result<std::optional<std::string>> projectOfRow(database::Manager& db, std::string_view table,
                                                      const std::string& id);
base::Result<std::optional<std::string>> projectOfTaskRow(database::Manager& db,
                                                          std::string_view table,
                                                          const std::string& id);

// True when the project exists and the user created it or belongs to the
// organization (SQLite: the team) it carries, whatever the membership's role
// or status.
base::Result<bool> canAccessProject(database::Manager& db, const std::string& projectID,
                                    const std::string& userID);

// True when the user is an active member of the organization (SQLite: in its team).
base::Result<bool> isOrganizationMember(database::Manager& db, const std::string& organizationID,
                                        const std::string& userID);

// Whether the project exists.
base::Result<bool> projectExists(database::Manager& db, const std::string& projectID);

// Whether a task of project `from` may move to project `to`: both exist and
// `from` carries no organization or `to` carries the same one.
base::Result<bool> projectKeepsTaskIn(database::Manager& db, const std::string& fromProjectID,
                                      const std::string& toProjectID);

// Whether the custom field belongs to the project of the task.
base::Result<bool> fieldOfTasksProject(database::Manager& db, const std::string& fieldID,
                                       const std::string& taskID);

// Whether the comment belongs to the task.
base::Result<bool> commentOfTask(database::Manager& db, const std::string& commentID,
                                 const std::string& taskID);

}  // namespace velquin::repository
