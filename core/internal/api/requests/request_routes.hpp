// Route registration for RequestHandlerV2 and RunnerHandler. Called by the
// router while it builds the engine, before serving; not thread-safe, and
// the handlers must outlive the engine.
#pragma once

#include "internal/api/requests/request_handler.hpp"
#include "internal/api/requests/runner_handler.hpp"
#include "internal/web/web.hpp"

namespace velquin::api {

// Execution, saved requests and history on the protected group (called for
// /api/v1 and again for /api).
void registerRequestRoutes(web::RouterGroup& gProtected, RequestHandlerV2& h);

// POST /runner/run on the private group of /api/v1 only.
void registerRunnerRoutes(web::RouterGroup& privateV1, RunnerHandler& h);

}  // namespace velquin::api
