// The mock-server handler and its two route sets: the management routes on
// the protected core group and the mock-call routes at the root. Built once
// by the router over the one Manager and kept for the life of the process;
// registration runs before serving, after which the handler is read-only and
// safe to call from many threads.
#pragma once

#include <memory>

#include "internal/api/mock/mock_handler.hpp"
#include "internal/database/manager.hpp"
#include "internal/web/web.hpp"

namespace velquin::api {

struct MockHandlers {
  std::unique_ptr<MockHandler> mock;
};

std::unique_ptr<MockHandlers> NewMockHandlers(database::Manager& db);

// The `/mock-servers` sub-group of the protected group and its five routes
// (called for /api/v1 and again for /api).
void registerMockManagementRoutes(web::RouterGroup& gProtected, MockHandlers& h);

// Any method on /mock/:mock_id/*path, /mock/:mock_id and their twins under
// /api/v1, at the root (outside the API groups and their steps).
void registerMockCallRoutes(web::Engine& e, MockHandlers& h);

// Lets mock calls whose answer is cached run on the I/O thread, without the
// hand-off to a worker. Only for an engine whose global steps never block.
void answerCachedMockCallsInline(web::Engine& e, MockHandlers& h);

}  // namespace velquin::api
