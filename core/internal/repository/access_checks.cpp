/*
 * Answers ownership, membership and project questions with single SQL queries. Yes/no checks go
 * through anyRow and project lookups through firstText; both pass a database failure on as an
 * error instead of turning it into false or "no row", so the caller must test for an error before
 * reading the answer. Functions that take a table name run checkTable first, because the name is
 * joined into the SQL text while ids are bound as parameters.
 */
#include "internal/repository/access_checks.hpp"

#include <algorithm>

namespace velquin::repository {

namespace {

// Every table a route check names.
bool knownTable(std::string_view table) {
  // A table must be listed here before rowOwnedBy, projectOfRow or projectOfTaskRow accept it; the
  // match is exact, case included.
  static constexpr std::string_view kTables[] = {
      "collections",   "requests",    "environments",     "projects",
      "custom_fields", "saved_views", "automation_rules", "project_docs",
      "project_forms", "tasks",       "time_entries",     "task_relationships",
      "mock_servers"};
  return std::find(std::begin(kTables), std::end(kTables), table) != std::end(kTables);
}

// An unknown table is an error, not a false answer, so a mistyped name does not look like a
// missing row.
base::Status checkTable(std::string_view table) {
  if (knownTable(table)) return {};
  return base::fail("no access check for table " + std::string(table),
                    base::ErrorKind::kInvalidInput);
}

base::Result<bool> anyRow(database::Manager& db, const std::string& query,
                          const base::sql::Args& args) {
  auto rows = db.Query(query, args);
  if (!rows) return base::fail(rows.error());
  return !rows->empty();
}

// Three outcomes: an error when the query fails, nullopt when no row matches, otherwise the first
// column of the first row as text.
base::Result<std::optional<std::string>> firstText(database::Manager& db, const std::string& query,
                                                   const std::string& id) {
  auto rows = db.Query(query, {id});
  if (!rows) return base::fail(rows.error());
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>(rows->rows.front().front().AsText());
}

}  // namespace

// A missing row and one owned by another user both give false, so the caller cannot tell them
// apart.
base::Result<bool> rowOwnedBy(database::Manager& db, std::string_view table, const std::string& id,
                              const std::string& userID, const std::optional<std::string>& org) {
  if (auto st = checkTable(table); !st) return base::fail(st.error());
  const std::string base =
      "SELECT 1 FROM " + std::string(table) + " WHERE id = $1 AND user_id = $2";
  if (!org) return anyRow(db, base, {id, userID});
  // With an org given, a row whose organization_id is NULL does not match, since = is not true for
  // NULL; without one the column is ignored. An org of "" is still a value and is compared.
  return anyRow(db, base + " AND organization_id = $3", {id, userID, *org});
}

base::Result<bool> projectInOrganization(database::Manager& db, const std::string& projectID,
                                         const std::string& org) {
  return anyRow(db, "SELECT 1 FROM projects WHERE id = $1 AND organization_id = $2",
                {projectID, org});
}

base::Result<std::optional<std::string>> projectOfRow(database::Manager& db, std::string_view table,
                                                      const std::string& id) {
  if (auto st = checkTable(table); !st) return base::fail(st.error());
  return firstText(db, "SELECT project_id FROM " + std::string(table) + " WHERE id = $1", id);
}

base::Result<std::optional<std::string>> projectOfTaskRow(database::Manager& db,
                                                          std::string_view table,
                                                          const std::string& id) {
  if (auto st = checkTable(table); !st) return base::fail(st.error());
  // tasks holds project_id itself; a row of another table is joined to its task, so that table
  // needs a task_id column. For time_entries, the entry's task_id picks the task and that task's
  // project is returned. A row whose task is gone yields nullopt.
  const std::string query = table == "tasks"
                                ? "SELECT project_id FROM tasks WHERE id = $1"
                                : "SELECT t.project_id FROM " + std::string(table) +
                                      " r JOIN tasks t ON t.id = r.task_id WHERE r." + "id = $1";
  return firstText(db, query, id);
}

// Access comes from owning the project or from a membership row for its organization; a project
// without an organization is open to its owner alone.
base::Result<bool> canAccessProject(database::Manager& db, const std::string& projectID,
                                    const std::string& userID) {
  // PostgreSQL keeps organization members; SQLite's teams hold the organization id.
  const char* query =
      db.IsPostgres()
          ? "SELECT 1 FROM projects p WHERE p.id = $1 AND (p.user_id = $2 OR "
            "(p.organization_id IS NOT NULL AND EXISTS (SELECT 1 FROM organization_members om "
            "WHERE om.organization_id = p.organization_id AND om.user_id = $2)))"
          : "SELECT 1 FROM projects p WHERE p.id = $1 AND (p.user_id = $2 OR "
            "(p.organization_id IS NOT NULL AND EXISTS (SELECT 1 FROM team_members tm "
            "WHERE tm.team_id = p.organization_id AND tm.user_id = $2)))";
  return anyRow(db, query, {projectID, userID});
}

base::Result<bool> isOrganizationMember(database::Manager& db, const std::string& organizationID,
                                        const std::string& userID) {
  // On PostgreSQL a membership row counts only while its status is active; the SQLite query asks
  // only that the row exists.
  return anyRow(db,
                db.IsPostgres()
                    ? "SELECT 1 FROM organization_members WHERE organization_id = $1 AND "
                      "user_id = $2 AND status = 'active'"
                    : "SELECT 1 FROM team_members WHERE team_id = $1 AND user_id = $2",
                {organizationID, userID});
}

base::Result<bool> projectExists(database::Manager& db, const std::string& projectID) {
  return anyRow(db, "SELECT 1 FROM projects WHERE id = $1", {projectID});
}

// Both projects must exist. A source without an organization accepts any existing target. If the
// source is in organization A, a target in A matches, but one in B or with a NULL organization
// does not, since A = NULL is not true.
base::Result<bool> projectKeepsTaskIn(database::Manager& db, const std::string& fromProjectID,
                                      const std::string& toProjectID) {
  return anyRow(db,
                "SELECT 1 FROM projects f, projects t WHERE f.id = $1 AND t.id = $2 AND "
                "(f.organization_id IS NULL OR f.organization_id = t.organization_id)",
                {fromProjectID, toProjectID});
}

// Field and task are matched through their shared project_id, so a field of another project gives
// false even when both ids exist.
base::Result<bool> fieldOfTasksProject(database::Manager& db, const std::string& fieldID,
                                       const std::string& taskID) {
  return anyRow(db,
                "SELECT 1 FROM custom_fields f JOIN tasks t ON t.project_id = f.project_id "
                "WHERE f.id = $1 AND t.id = $2",
                {fieldID, taskID});
}

base::Result<bool> commentOfTask(database::Manager& db, const std::string& commentID,
                                 const std::string& taskID) {
  return anyRow(db, "SELECT 1 FROM task_comments WHERE id = $1 AND task_id = $2",
                {commentID, taskID});
}

}  // namespace velquin::repository
