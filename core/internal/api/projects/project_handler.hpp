// ProjectHandler: the HTTP operations on projects and their member lists
// over ProjectRepository, and the body binding and store-error answers the
// task handler shares. The caller is CallerOrQueryOrMockUser.
//
// Holds only references to the store and the Manager (owned by
// ProjectHandlers); no mutable state, so any number of request threads call
// it at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "internal/api/common/binding.hpp"
#include "internal/database/manager.hpp"
#include "internal/repository/work/project_repo.hpp"
#include "internal/web/web.hpp"

namespace velquin::api {

class ProjectHandler {
 public:
  ProjectHandler(repository::ProjectRepository& repo, database::Manager& db) : repo(repo), db(db) {}

  void GetAll(web::Context& c);      // GET /projects
  void Create(web::Context& c);      // POST /projects
  void GetByID(web::Context& c);     // GET /projects/:id
  void Update(web::Context& c);      // PUT /projects/:id
  void Delete(web::Context& c);      // DELETE /projects/:id
  void GetMembers(web::Context& c);  // GET /projects/:id/members

 private:
  repository::ProjectRepository& repo;
  database::Manager& db;  // the owner's row, for projects without an organization
};

std::unique_ptr<ProjectHandler> NewProjectHandler(repository::ProjectRepository& repo,
                                                  database::Manager& db);

// A text key that may be absent or null (nullopt) or present, empty included.
std::optional<std::string> optionalBodyText(BodyReader& r, const char* key, const char* field);

// The exact texts "project not found", "task not found" and "comment not
// found" answer 404 with that text; every other error 500 with its text.
void failWorkStore(web::Context& c, const base::Error& err);

// A list answer: a JSON array, empty when there are no rows.
template <typename T>
base::ordered_json ListJSON(const std::vector<T>& items) {
  base::ordered_json out = base::ordered_json::array();
  for (const auto& item : items) out.push_back(models::ToJSON(item));
  return out;
}

}  // namespace velquin::api
