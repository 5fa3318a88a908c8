/*
 * Binds method and path pairs, relative to the given group's prefix, to handler members; under
 * /api/v1, "/requests/:id" answers at /api/v1/requests/:id. The bindings of one function share a
 * single handler object, passed by address.
 */
#include "internal/api/requests/request_routes.hpp"

#include "internal/web/bind.hpp"

namespace velquin::api {

void registerRequestRoutes(web::RouterGroup& g, RequestHandlerV2& h) {
  g.POST("/request/execute", web::Bind(&h, &RequestHandlerV2::ExecuteRequest));

  // The extra literal segment keeps this apart from the route below: /requests/7 has too few
  // segments to match here.
  g.GET("/requests/by-collection/:collection_id",
        web::Bind(&h, &RequestHandlerV2::GetByCollection));
  g.GET("/requests/:id", web::Bind(&h, &RequestHandlerV2::GetByID));
  g.PUT("/requests/:id", web::Bind(&h, &RequestHandlerV2::Update));
  g.DELETE("/requests/:id", web::Bind(&h, &RequestHandlerV2::Delete));
  g.POST("/requests", web::Bind(&h, &RequestHandlerV2::Create));
  g.GET("/requests/:id/versions", web::Bind(&h, &RequestHandlerV2::GetVersions));
  g.POST("/requests/:id/revert/:version_id", web::Bind(&h, &RequestHandlerV2::RevertToVersion));

  g.GET("/history", web::Bind(&h, &RequestHandlerV2::GetHistory));
  g.DELETE("/history", web::Bind(&h, &RequestHandlerV2::ClearHistory));
}

void registerRunnerRoutes(web::RouterGroup& privateV1, RunnerHandler& h) {
  // The collection's id comes in the JSON body, not the path.
  privateV1.POST("/runner/run", web::Bind(&h, &RunnerHandler::RunCollection));
}

}  // namespace velquin::api
