/*
 * Creates the one MockHandler and binds its methods to the management group, to the engine root
 * for mock calls, and to a per-pattern check that may let a mock call run inline.
 */
#include "internal/api/mock/mock_routes.hpp"

#include "internal/web/bind.hpp"

namespace velquin::api {

std::unique_ptr<MockHandlers> NewMockHandlers(database::Manager& db) {
  auto h = std::make_unique<MockHandlers>();
  h->mock = NewMockHandler(db);
  return h;
}

void registerMockManagementRoutes(web::RouterGroup& gProtected, MockHandlers& h) {
  // The bound routes work through this raw pointer, so h must outlive the router.
  auto* m = h.mock.get();
  auto& g = gProtected.Group("/mock-servers");
  g.POST("", web::Bind(m, &MockHandler::Create));
  g.GET("", web::Bind(m, &MockHandler::GetAll));
  g.GET("/collection/:collection_id", web::Bind(m, &MockHandler::GetByCollection));
  g.PUT("/:id", web::Bind(m, &MockHandler::Update));
  g.DELETE("/:id", web::Bind(m, &MockHandler::Delete));
}

void registerMockCallRoutes(web::Engine& e, MockHandlers& h) {
  auto call = web::Bind(h.mock.get(), &MockHandler::HandleMockCall);
  // Both forms are needed: the catch-all does not match an empty rest.
  e.Any("/mock/:mock_id/*path", call);
  e.Any("/mock/:mock_id", call);
  e.Any("/api/v1/mock/:mock_id/*path", call);
  e.Any("/api/v1/mock/:mock_id", call);
}

void answerCachedMockCallsInline(web::Engine& e, MockHandlers& h) {
  MockHandler* m = h.mock.get();
  // These patterns repeat those of registerMockCallRoutes letter for letter; change both lists
  // together.
  for (const char* pattern : {"/mock/:mock_id/*path", "/mock/:mock_id",
                              "/api/v1/mock/:mock_id/*path", "/api/v1/mock/:mock_id"}) {
    // m is captured by value, since the local pointer is gone when requests arrive.
    e.RunInlineWhen(pattern, [m](web::Context& c) { return m->PinCachedAnswer(c); });
  }
}

}  // namespace velquin::api
