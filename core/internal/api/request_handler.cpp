/*
 * Answers a health probe with a fixed JSON status, reading no store.
 */
#include "internal/api/request_handler.hpp"

namespace velquin::api {

void RequestHandlerV2::HealthCheck(web::Context& c) {
  c.JSON(200, nlohmann::json{{"service", "velquin-core"}, {"status", "ok"}});
}

}  // namespace velquin::api
