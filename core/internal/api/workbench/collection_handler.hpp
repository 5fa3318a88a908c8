// CollectionHandler: create, read, update and delete of collections and
// folders over CollectionRepository. The caller is CallerOrQueryOrMockUser.
// Holds only references to the store (owned by WorkbenchHandlers) and to the
// shared Manager (the ownership check of a named parent); safe to call from
// many request threads.
#pragma once

#include <memory>

#include "internal/database/manager.hpp"
#include "internal/repository/collection_repo.hpp"
#include "internal/web/web.hpp"

namespace velquin::api {

class CollectionHandler {
 public:
  CollectionHandler(repository::CollectionRepository& repo, database::Manager& db)
      : repo(repo), db(db) {}

  void GetAll(web::Context& c);   // GET /collections
  void GetByID(web::Context& c);  // GET /collections/:id
  void Create(web::Context& c);   // POST /collections
  void Update(web::Context& c);   // PUT /collections/:id
  void Delete(web::Context& c);   // DELETE /collections/:id

 private:
  repository::CollectionRepository& repo;
  database::Manager& db;
};

std::unique_ptr<CollectionHandler> NewCollectionHandler(repository::CollectionRepository& repo,
                                                        database::Manager& db);

}  // namespace velquin::api
