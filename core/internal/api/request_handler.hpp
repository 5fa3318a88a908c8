// RequestHandlerV2: saved requests, history and execution. Stateless beyond
// the stores it holds; safe to call from many request threads.
#pragma once

#include "internal/database/manager.hpp"
#include "internal/web/web.hpp"

namespace velquin::api {

class RequestHandlerV2 {
 public:
  explicit RequestHandlerV2(database::Manager& db) : db_(db) {}

  void HealthCheck(web::Context& c);

 private:
  database::Manager& db_;
};

}  // namespace velquin::api
