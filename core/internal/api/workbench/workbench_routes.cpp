#include "internal/api/workbench/workbench_routes.hpp"

namespace velquin::api {

std::unique_ptr<WorkbenchHandlers> NewWorkbenchHandlers(database::Manager& db) {
  auto h = std::make_unique<WorkbenchHandlers>();
  h->collections = repository::NewCollectionRepository(db);
  h->environments = repository::NewEnvironmentRepository(db, "");
  h->workspaces = repository::NewWorkspaceRepository(db);
  h->collection = NewCollectionHandler(*h->collections);
  h->environment = NewEnvironmentHandler(*h->environments);
  h->example = NewExampleHandler(db);
  h->workspace = NewWorkspaceHandler(*h->workspaces);
  return h;
}

namespace {

template <typename H>
web::HandlerFunc bind(H* h, void (H::*op)(web::Context&)) {
  return [h, op](web::Context& c) { (h->*op)(c); };
}

}  // namespace

void registerWorkbenchRoutes(web::RouterGroup& g, WorkbenchHandlers& h) {
  auto* col = h.collection.get();
  g.GET("/collections", bind(col, &CollectionHandler::GetAll));
  g.POST("/collections", bind(col, &CollectionHandler::Create));
  g.GET("/collections/:id", bind(col, &CollectionHandler::GetByID));
  g.PUT("/collections/:id", bind(col, &CollectionHandler::Update));
  g.DELETE("/collections/:id", bind(col, &CollectionHandler::Delete));

  auto* ws = h.workspace.get();
  g.GET("/workspaces", bind(ws, &WorkspaceHandler::GetAll));
  g.POST("/workspaces", bind(ws, &WorkspaceHandler::Upsert));
  g.DELETE("/workspaces/:id", bind(ws, &WorkspaceHandler::Delete));

  auto* env = h.environment.get();
  g.GET("/environments", bind(env, &EnvironmentHandler::GetAll));
  g.POST("/environments", bind(env, &EnvironmentHandler::Create));
  g.PUT("/environments/:id", bind(env, &EnvironmentHandler::Update));
  g.DELETE("/environments/:id", bind(env, &EnvironmentHandler::Delete));

  auto* ex = h.example.get();
  g.POST("/examples", bind(ex, &ExampleHandler::Create));
  g.GET("/examples/request/:request_id", bind(ex, &ExampleHandler::GetByRequest));
  g.DELETE("/examples/:id", bind(ex, &ExampleHandler::Delete));
}

}  // namespace velquin::api
