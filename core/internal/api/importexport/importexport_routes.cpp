/*
 * Builds both handlers over one shared set of stores, then binds their methods to routes through
 * pointers taken from the finished struct.
 */
#include "internal/api/importexport/importexport_routes.hpp"

#include "internal/web/bind.hpp"

namespace velquin::api {

std::unique_ptr<ImportExportHandlers> NewImportExportHandlers(database::Manager& db) {
  auto h = std::make_unique<ImportExportHandlers>();
  h->collections = repository::NewCollectionRepository(db);
  h->requests = repository::NewRequestRepository(db);
  h->environments = repository::NewEnvironmentRepository(db, "");
  // Dereferences the three stores, so they must be assigned first.
  h->importer = NewImportHandler(db, *h->collections, *h->requests, *h->environments);
  h->exporter = NewExportHandler(*h->collections, *h->requests);
  return h;
}

void registerImportExportRoutes(web::RouterGroup& g, ImportExportHandlers& h) {
  // Ownership stays with h, which must outlive the routes; registering on a second group reuses
  // the same handlers.
  ImportHandler* in = h.importer.get();
  ExportHandler* out = h.exporter.get();
  g.POST("/import/postman", web::Bind(in, &ImportHandler::ImportPostman));
  g.GET("/export/collection/:id", web::Bind(out, &ExportHandler::ExportCollection));
}

}  // namespace velquin::api
