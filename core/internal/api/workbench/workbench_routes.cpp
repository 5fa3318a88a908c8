/*
 * Builds the workbench's stores and handlers over one database manager and binds the handler
 * methods to their HTTP routes. The stores are made first, because most handlers are given a
 * reference to a store that already sits in the same struct.
 */
#include "internal/api/workbench/workbench_routes.hpp"

#include "internal/web/bind.hpp"

namespace velquin::api {

// Each store lives on the heap behind its own pointer, so the references handed to the handlers
// stay valid when the struct's owner moves. The example handler takes the manager instead, as it
// builds its own store.
std::unique_ptr<WorkbenchHandlers> NewWorkbenchHandlers(database::Manager& db) {
  auto h = std::make_unique<WorkbenchHandlers>();
  h->collections = repository::NewCollectionRepository(db);
  h->environments = repository::NewEnvironmentRepository(db, "");
  h->workspaces = repository::NewWorkspaceRepository(db);
  h->collection = NewCollectionHandler(*h->collections, db);
  h->environment = NewEnvironmentHandler(*h->environments);
  h->example = NewExampleHandler(db);
  h->workspace = NewWorkspaceHandler(*h->workspaces);
  return h;
}

// The bindings use raw pointers into h, so h must outlive the engine that serves these routes.
void registerWorkbenchRoutes(web::RouterGroup& g, WorkbenchHandlers& h) {
  auto* col = h.collection.get();
  g.GET("/collections", web::Bind(col, &CollectionHandler::GetAll));
  g.POST("/collections", web::Bind(col, &CollectionHandler::Create));
  g.GET("/collections/:id", web::Bind(col, &CollectionHandler::GetByID));
  g.PUT("/collections/:id", web::Bind(col, &CollectionHandler::Update));
  g.DELETE("/collections/:id", web::Bind(col, &CollectionHandler::Delete));

  auto* ws = h.workspace.get();
  g.GET("/workspaces", web::Bind(ws, &WorkspaceHandler::GetAll));
  g.POST("/workspaces", web::Bind(ws, &WorkspaceHandler::Upsert));
  g.DELETE("/workspaces/:id", web::Bind(ws, &WorkspaceHandler::Delete));

  auto* env = h.environment.get();
  g.GET("/environments", web::Bind(env, &EnvironmentHandler::GetAll));
  g.POST("/environments", web::Bind(env, &EnvironmentHandler::Create));
  g.PUT("/environments/:id", web::Bind(env, &EnvironmentHandler::Update));
  g.DELETE("/environments/:id", web::Bind(env, &EnvironmentHandler::Delete));

  auto* ex = h.example.get();
  g.POST("/examples", web::Bind(ex, &ExampleHandler::Create));
  g.GET("/examples/request/:request_id", web::Bind(ex, &ExampleHandler::GetByRequest));
  g.DELETE("/examples/:id", web::Bind(ex, &ExampleHandler::Delete));
}

}  // namespace velquin::api
