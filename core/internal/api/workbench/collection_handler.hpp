// CollectionHandler: create, read, update and delete of collections and
// folders over CollectionRepository. The caller is CallerOrQueryOrMockUser.
// Holds only a reference to the store (owned by WorkbenchHandlers); safe to
// call from many request threads.
#pragma once

#include <memory>

#include "internal/repository/collection_repo.hpp"
#include "internal/web/web.hpp"

namespace velquin::api {

class CollectionHandler {
 public:
  explicit CollectionHandler(repository::CollectionRepository& repo) : repo(repo) {}

  void GetAll(web::Context& c);   // GET /collections
  void GetByID(web::Context& c);  // GET /collections/:id
  void Create(web::Context& c);   // POST /collections
  void Update(web::Context& c);   // PUT /collections/:id
  void Delete(web::Context& c);   // DELETE /collections/:id

 private:
  repository::CollectionRepository& repo;
};

std::unique_ptr<CollectionHandler> NewCollectionHandler(repository::CollectionRepository& repo);

}  // namespace velquin::api
