// WorkspaceHandler: the interface's workspace list over WorkspaceRepository.
// The caller is CallerOrQueryOrMockUser. Holds only a reference to the store
// (owned by WorkbenchHandlers); safe to call from many request threads.
#pragma once

#include <memory>
#include <string>

#include "base/json.hpp"
#include "internal/repository/workspace_repo.hpp"
#include "internal/web/web.hpp"

namespace velquin::api {

// The list's answer form: config as a JSON value, times as UTC
// "YYYY-MM-DDTHH:MM:SSZ".
struct WorkspaceResponse {
  std::string ID;
  std::string UserID;
  std::string Name;
  std::string Type;
  std::string Config;  // stored JSON text; {} when empty
  bool IsActive = false;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

base::ordered_json ToJSON(const WorkspaceResponse& w);

// "YYYY-MM-DDTHH:MM:SSZ" of the instant in UTC (whole seconds).
std::string workspaceTime(const base::Time& t);

class WorkspaceHandler {
 public:
  explicit WorkspaceHandler(repository::WorkspaceRepository& repo) : repo(repo) {}

  void GetAll(web::Context& c);  // GET /workspaces
  void Upsert(web::Context& c);  // POST /workspaces
  void Delete(web::Context& c);  // DELETE /workspaces/:id

 private:
  repository::WorkspaceRepository& repo;
};

std::unique_ptr<WorkspaceHandler> NewWorkspaceHandler(repository::WorkspaceRepository& repo);

}  // namespace velquin::api
