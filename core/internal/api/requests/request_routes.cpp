#include "internal/api/requests/request_routes.hpp"

namespace velquin::api {

namespace {

template <typename H>
web::HandlerFunc bind(H* h, void (H::*op)(web::Context&)) {
  return [h, op](web::Context& c) { (h->*op)(c); };
}

}  // namespace

void registerRequestRoutes(web::RouterGroup& g, RequestHandlerV2& h) {
  g.POST("/request/execute", bind(&h, &RequestHandlerV2::ExecuteRequest));

  g.GET("/requests/by-collection/:collection_id", bind(&h, &RequestHandlerV2::GetByCollection));
  g.GET("/requests/:id", bind(&h, &RequestHandlerV2::GetByID));
  g.PUT("/requests/:id", bind(&h, &RequestHandlerV2::Update));
  g.DELETE("/requests/:id", bind(&h, &RequestHandlerV2::Delete));
  g.POST("/requests", bind(&h, &RequestHandlerV2::Create));
  g.GET("/requests/:id/versions", bind(&h, &RequestHandlerV2::GetVersions));
  g.POST("/requests/:id/revert/:version_id", bind(&h, &RequestHandlerV2::RevertToVersion));

  g.GET("/history", bind(&h, &RequestHandlerV2::GetHistory));
  g.DELETE("/history", bind(&h, &RequestHandlerV2::ClearHistory));
}

void registerRunnerRoutes(web::RouterGroup& privateV1, RunnerHandler& h) {
  privateV1.POST("/runner/run", bind(&h, &RunnerHandler::RunCollection));
}

}  // namespace velquin::api
