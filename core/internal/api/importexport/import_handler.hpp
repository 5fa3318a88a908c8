// ImportHandler: takes an uploaded Postman environment or collection, previews
// it (dry run) or stores it through the collection, request and environment
// stores, handling a same-named one by the caller's strategy. A collection's
// records are all built in memory first, then written through one
// repository::ImportWrite, so it is stored whole or not at all (a replaced
// one goes together with its successor) and the database is held for the
// inserts alone. Holds references to the Manager and to stores owned by
// ImportExportHandlers; keeps no state between calls, so it is safe to call
// from many request threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "internal/database/manager.hpp"
#include "internal/import_export/importexport.hpp"
#include "internal/repository/collection_repo.hpp"
#include "internal/repository/environment_repo.hpp"
#include "internal/repository/request_repo.hpp"
#include "internal/web/web.hpp"

namespace velquin::api {

class ImportHandler {
 public:
  ImportHandler(database::Manager& db, repository::CollectionRepository& collectionRepo,
                repository::RequestRepository& requestRepo,
                repository::EnvironmentRepository& environmentRepo)
      : db(db),
        collectionRepo(collectionRepo),
        requestRepo(requestRepo),
        environmentRepo(environmentRepo) {}

  // POST /import/postman: multipart form, file field `file`; query
  // `dry_run` ("true" previews), `strategy` ("skip", "replace", else keep),
  // `user_id`.
  void ImportPostman(web::Context& c);

 private:
  // Takes the tree apart as it builds the records.
  void importCollection(web::Context& c, importexport::ParsedNode& root, bool dryRun,
                        const std::string& strategy, const std::string& userID) const;
  void importEnvironment(web::Context& c, const importexport::ParsedEnvironment& env, bool dryRun,
                         const std::string& strategy, const std::string& userID) const;

  database::Manager& db;
  repository::CollectionRepository& collectionRepo;
  repository::RequestRepository& requestRepo;
  repository::EnvironmentRepository& environmentRepo;
};

std::unique_ptr<ImportHandler> NewImportHandler(database::Manager& db,
                                                repository::CollectionRepository& collectionRepo,
                                                repository::RequestRepository& requestRepo,
                                                repository::EnvironmentRepository& environmentRepo);

}  // namespace velquin::api
