// The workbench's collection, workspace, environment and example handlers
// with the stores they use, built once over the one Manager by the router and
// kept for the life of the process. Registration runs before serving; the
// handlers are read-only afterwards and safe to call from many threads.
#pragma once

#include <memory>

#include "internal/api/workbench/collection_handler.hpp"
#include "internal/api/workbench/environment_handler.hpp"
#include "internal/api/workbench/example_handler.hpp"
#include "internal/api/workbench/workspace_handler.hpp"
#include "internal/database/manager.hpp"
#include "internal/repository/collection_repo.hpp"
#include "internal/repository/environment_repo.hpp"
#include "internal/repository/workspace_repo.hpp"
#include "internal/web/web.hpp"

namespace velquin::api {

struct WorkbenchHandlers {
  std::unique_ptr<repository::CollectionRepository> collections;
  // Without an encryption key: variables are stored as plain JSON.
  std::unique_ptr<repository::EnvironmentRepository> environments;
  std::unique_ptr<repository::WorkspaceRepository> workspaces;

  std::unique_ptr<CollectionHandler> collection;
  std::unique_ptr<EnvironmentHandler> environment;
  std::unique_ptr<ExampleHandler> example;
  std::unique_ptr<WorkspaceHandler> workspace;
};

std::unique_ptr<WorkbenchHandlers> NewWorkbenchHandlers(database::Manager& db);

// Registers the collection, workspace, environment and example routes on the
// protected group (called for /api/v1 and again for /api).
void registerWorkbenchRoutes(web::RouterGroup& gProtected, WorkbenchHandlers& h);

}  // namespace velquin::api
