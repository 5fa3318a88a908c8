// EnvironmentHandler: create, list, update and delete of environments over
// EnvironmentRepository (built without a key: variables stay plain JSON).
// The owner is the context's user, else the desktop's fixed user id; the
// query string is never read. Holds only a reference to the store (owned by
// WorkbenchHandlers); safe to call from many request threads.
#pragma once

#include <memory>

#include "internal/repository/environment_repo.hpp"
#include "internal/web/web.hpp"

namespace velquin::api {

class EnvironmentHandler {
 public:
  explicit EnvironmentHandler(repository::EnvironmentRepository& repo) : repo(repo) {}

  void GetAll(web::Context& c);  // GET /environments
  void Create(web::Context& c);  // POST /environments
  void Update(web::Context& c);  // PUT /environments/:id
  void Delete(web::Context& c);  // DELETE /environments/:id

 private:
  repository::EnvironmentRepository& repo;
};

std::unique_ptr<EnvironmentHandler> NewEnvironmentHandler(repository::EnvironmentRepository& repo);

}  // namespace velquin::api
