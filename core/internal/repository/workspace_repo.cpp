/*
 * Moves workspaces between table rows and models::Workspace through SQL with bound parameters on
 * the shared Manager. Reading fills each record by column position, while the two writes judge
 * their outcome by the number of rows affected. Database errors come back wrapped with the step
 * that failed, and a write that touches no row becomes a not-found error.
 */
#include "internal/repository/workspace_repo.hpp"

#include "internal/repository/helpers.hpp"

namespace velquin::repository {

// The repository keeps a reference to db, so the Manager must outlive it.
std::unique_ptr<WorkspaceRepository> NewWorkspaceRepository(database::Manager& db) {
  return std::make_unique<WorkspaceRepository>(db);
}

base::Result<std::vector<models::Workspace>> WorkspaceRepository::GetAll(
    const std::string& userID) const {
  auto rows = db.Query(
      "SELECT id, user_id, name, type, config, is_active, created_at, updated_at FROM workspaces "
      "WHERE user_id = $1 ORDER BY created_at ASC",
      {userID});
  if (!rows) return base::fail_wrap("failed to query workspaces", rows.error());
  std::vector<models::Workspace> out;
  out.reserve(rows->size());
  for (const auto& r : rows->rows) {
    // The numbers below are positions in the SELECT list; reordering its columns means changing
    // them too.
    RowScanner s(rows->columns, r);
    models::Workspace w;
    w.ID = s.Text(0);
    w.UserID = s.Text(1);
    w.Name = s.Text(2);
    w.Type = s.Text(3);
    w.Config = s.Text(4);
    w.IsActive = s.Bool(5);
    // One unreadable column here fails the whole list. The times come after this check because
    // they fall back to a default instead of failing.
    if (auto st = s.Err(); !st) return base::fail_wrap("failed to scan workspace", st.error());
    w.CreatedAt = scanTime(s.Value(6), s.Type(6)).value_or(base::Time());
    w.UpdatedAt = scanTime(s.Value(7), s.Type(7)).value_or(base::Time());
    out.push_back(std::move(w));
  }
  return out;
}

base::Status WorkspaceRepository::Upsert(const std::string& userID, const models::Workspace& ws,
                                         bool ownerOnly) const {
  // "excluded" is the row the INSERT proposed. With ownerOnly, if id w1 belongs to user a and user
  // b sends it, the WHERE is false, no row changes, and the count check below answers not found.
  auto r = db.Exec(
      std::string("INSERT INTO workspaces (id, user_id, name, type, config, is_active, updated_at) "
                  "VALUES ($1, $2, $3, $4, $5, $6, CURRENT_TIMESTAMP) "
                  "ON CONFLICT (id) DO UPDATE SET name = excluded.name, type = excluded.type, "
                  "config = excluded.config, is_active = excluded.is_active, updated_at = "
                  "CURRENT_TIMESTAMP") +
          (ownerOnly ? " WHERE workspaces.user_id = excluded.user_id" : ""),
      {ws.ID, userID, ws.Name, ws.Type, ws.Config, ws.IsActive});
  if (!r) return base::fail_wrap("failed to upsert workspace", r.error());
  if (r->rows_affected == 0) return base::fail("workspace not found", base::ErrorKind::kNotFound);
  return {};
}

base::Status WorkspaceRepository::Delete(const std::string& id,
                                         const std::optional<std::string>& owner) const {
  // The owner test is part of the statement, so there is no gap between checking and deleting, and
  // another user's id gets the same answer as an unknown one.
  auto r = owner ? db.Exec("DELETE FROM workspaces WHERE id = $1 AND user_id = $2", {id, *owner})
                 : db.Exec("DELETE FROM workspaces WHERE id = $1", {id});
  if (!r) return base::fail_wrap("failed to delete workspace", r.error());
  if (r->rows_affected == 0) return base::fail("workspace not found", base::ErrorKind::kNotFound);
  return {};
}

}  // namespace velquin::repository
