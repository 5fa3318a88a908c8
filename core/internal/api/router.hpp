// The sidecar's single HTTP entry point: builds every handler over the one
// Manager, installs the global middleware chain and registers the routes.
// Built once at start-up and read-only afterwards; the handlers it owns live
// as long as the process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/common/binding.hpp"
#include "internal/api/middleware/middleware.hpp"
#include "internal/config/api_options.hpp"
#include "internal/config/config.hpp"
#include "internal/database/manager.hpp"
#include "internal/web/web.hpp"

namespace velquin::handlers {
struct AccountHandlers;
struct AccountsExtraHandlers;
}  // namespace velquin::handlers

namespace velquin::sync {
struct SyncHandlers;
}  // namespace velquin::sync

namespace velquin::api {

class AIHandler;
class RequestHandlerV2;
class RunnerHandler;
class SystemHandler;
struct ImportExportHandlers;
struct MockHandlers;
struct ProjectHandlers;
struct WorkbenchHandlers;
struct WorkManagementHandlers;

// Everything SetupRouter builds; the engine is what the listener serves.
struct Router {
  std::unique_ptr<web::Engine> engine;
  int64_t max_body_bytes = 0;
  std::unique_ptr<middleware::RateLimiter> rate_limiter;
  std::shared_ptr<RequestHandlerV2> request;
  std::shared_ptr<SystemHandler> system;
  std::unique_ptr<WorkbenchHandlers> workbench;
  std::unique_ptr<AIHandler> ai;
  std::unique_ptr<MockHandlers> mock;
  std::unique_ptr<WorkManagementHandlers> work;
  std::unique_ptr<ImportExportHandlers> importexport;
  std::unique_ptr<handlers::AccountHandlers> accounts;
  std::unique_ptr<handlers::AccountsExtraHandlers> accountsExtra;
  std::unique_ptr<RunnerHandler> runner;
  std::unique_ptr<ProjectHandlers> projects;
  // Destroy only after the engine has shut down: its websockets belong to the hub.
  std::unique_ptr<sync::SyncHandlers> sync;
  ~Router();
};

// `options` are the API's settings, read once at start-up (config::LoadAPIOptions).
std::unique_ptr<Router> SetupRouter(database::Manager& db, const config::ModeConfig& mode,
                                    const config::APIOptions& options);

// The handlers the core route table binds, registered on /api/v1 and /api.
struct coreHandlers {
  database::Manager* db = nullptr;
  RequestHandlerV2* request = nullptr;
  SystemHandler* system = nullptr;
  WorkbenchHandlers* workbench = nullptr;
  MockHandlers* mock = nullptr;
  WorkManagementHandlers* work = nullptr;
  ImportExportHandlers* importexport = nullptr;
  handlers::AccountsExtraHandlers* accountsExtra = nullptr;
  sync::SyncHandlers* sync = nullptr;
  ProjectHandlers* projects = nullptr;
};
// `serverMode` leaves out the database switch; `auth` is what the bearer step accepts.
void registerCoreRoutes(web::RouterGroup& g, const coreHandlers& h, const config::AuthOptions& auth,
                        bool enableAuth, bool serverMode);

web::HandlerFunc maxRequestBodyMiddleware(int64_t limit);

web::HandlerFunc errorResponseLogger();
// AuthMiddleware for a request that carries an Authorization header; one
// without passes as it is.
web::HandlerFunc authenticateWhenPresented(const config::AuthOptions& auth);
web::HandlerFunc deprecationWarning();

}  // namespace velquin::api
