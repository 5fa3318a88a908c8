// WorkspaceRepository: the interface's workspace list (personal or team, with
// connection settings as JSON text). Built and owned by the router's set-up
// (WorkbenchHandlers); holds only the shared Manager, so it is safe to call
// from many request threads. Workspaces are never queued for sync.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "internal/database/manager.hpp"
#include "internal/models/workbench.hpp"

namespace velquin::repository {

class WorkspaceRepository {
 public:
  explicit WorkspaceRepository(database::Manager& db) : db(db) {}

  // Oldest first; times through scanTime (an unreadable one is the zero time).
  base::Result<std::vector<models::Workspace>> GetAll(const std::string& userID) const;
  // Insert, or on an existing id update name, type, config and the active
  // flag, keeping the stored owner and creation time. ws.UserID and the
  // record's times are not used.
  // With `ownerOnly` an existing id of another user is left alone and the
  // answer is "workspace not found" (ids are chosen by clients, so they can
  // be guessed).
  base::Status Upsert(const std::string& userID, const models::Workspace& ws,
                      bool ownerOnly = false) const;
  // With an owner, only that user's workspace goes.
  base::Status Delete(const std::string& id,
                      const std::optional<std::string>& owner = std::nullopt) const;

 private:
  database::Manager& db;
};

std::unique_ptr<WorkspaceRepository> NewWorkspaceRepository(database::Manager& db);

}  // namespace velquin::repository
