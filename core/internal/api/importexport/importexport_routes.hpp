// The Postman import and export handlers with the stores they use, built once
// over the one Manager by the router and kept for the life of the process.
// Registration runs before serving; the handlers are read-only afterwards and
// safe to call from many threads.
#pragma once

#include <memory>

#include "internal/api/importexport/export_handler.hpp"
#include "internal/api/importexport/import_handler.hpp"
#include "internal/database/manager.hpp"
#include "internal/repository/collection_repo.hpp"
#include "internal/repository/environment_repo.hpp"
#include "internal/repository/request_repo.hpp"
#include "internal/web/web.hpp"

namespace velquin::api {

struct ImportExportHandlers {
  std::unique_ptr<repository::CollectionRepository> collections;
  std::unique_ptr<repository::RequestRepository> requests;
  // Without an encryption key, as the workbench's: variables are stored as plain JSON.
  std::unique_ptr<repository::EnvironmentRepository> environments;

  std::unique_ptr<ImportHandler> importer;
  std::unique_ptr<ExportHandler> exporter;
};

std::unique_ptr<ImportExportHandlers> NewImportExportHandlers(database::Manager& db);

// POST /import/postman and GET /export/collection/:id on the protected group
// (called for /api/v1 and again for /api).
void registerImportExportRoutes(web::RouterGroup& gProtected, ImportExportHandlers& h);

}  // namespace velquin::api
