// The work-management handler with the store it uses, built once over the one
// Manager by the router and kept for the life of the process, and the
// registration of its routes. Registration runs before serving; afterwards
// the handler is read-only and safe to call from many threads.
#pragma once

#include <memory>

#include "internal/api/workmgmt/work_management_handler.hpp"
#include "internal/database/manager.hpp"
#include "internal/repository/work/workmgmt_repo.hpp"
#include "internal/web/web.hpp"

namespace velquin::api {

struct WorkManagementHandlers {
  std::unique_ptr<repository::WorkManagementRepository> repo;
  std::unique_ptr<WorkManagementHandler> work;
};

std::unique_ptr<WorkManagementHandlers> NewWorkManagementHandlers(database::Manager& db);

// Registers the custom-field, saved-view, automation, dashboard, document,
// form, notification (with GET /notifications/stream) and task-level routes
// on the protected group; called for /api/v1 and again for /api.
void registerWorkManagementRoutes(web::RouterGroup& gProtected, WorkManagementHandlers& h);

}  // namespace velquin::api
