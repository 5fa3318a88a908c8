// ProjectRepository: the work manager's projects on SQLite and PostgreSQL,
// and the input rules every work store shares (`nullableString`,
// `nullableDisplay` and the status, priority and visibility normalisers).
// Built once by the router's set-up over the shared Manager; holds nothing
// else and takes the connection from the Manager on every call, so one
// instance serves every request thread at once. No operation opens a
// transaction; the free functions are pure and thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sql.hpp"
#include "internal/database/manager.hpp"
#include "internal/models/work.hpp"

namespace velquin::repository {

// Exact texts: the handlers answer 404 by comparing them.
inline constexpr const char* kProjectNotFoundText = "project not found";

// Simple Unicode lower-casing, code point by code point.
std::string lowerText(std::string_view s);

// NULL when absent or blank, else the text trimmed of white space.
base::sql::Value nullableString(const std::optional<std::string>& s);
// The trimmed text when present and not blank, else "".
std::string nullableDisplay(const models::NullString& s);

std::string normalizeProjectVisibility(
    const std::optional<std::string>& s);                                 // "private" | "workspace"
std::string normalizeProjectStatus(const std::optional<std::string>& s);  // "archived" | "active"
// Trimmed and lower-cased, any value; "todo" when absent or blank.
std::string normalizeTaskStatus(const std::optional<std::string>& s);
std::string normalizeTaskPriority(const std::optional<std::string>& s);  // low|medium|high|urgent

class ProjectRepository {
 public:
  explicit ProjectRepository(database::Manager& db) : db(db) {}

  // The user's own projects and those of organizations (SQLite: teams) the
  // user belongs to, by sort order, then creation time.
  base::Result<std::vector<models::Project>> GetAll(const std::string& userID) const;
  base::Result<models::Project> GetByID(const std::string& id) const;
  base::Result<models::Project> Create(const std::string& userID,
                                       const models::ProjectInput& input) const;
  // A full replacement: absent fields are cleared; the owner stays.
  base::Result<models::Project> Update(const std::string& id,
                                       const models::ProjectInput& input) const;
  base::Status Delete(const std::string& id) const;
  // The organization's members, or the owner alone when the project has none.
  base::Result<std::vector<models::ProjectMember>> GetMembers(const std::string& projectID) const;

 private:
  base::Result<models::Project> scanReturnedProject(std::string_view query,
                                                    const base::sql::Args& args) const;

  database::Manager& db;
};

std::unique_ptr<ProjectRepository> NewProjectRepository(database::Manager& db);

}  // namespace velquin::repository
