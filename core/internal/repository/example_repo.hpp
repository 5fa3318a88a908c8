// ExampleRepository: the saved response examples of requests, written, listed
// and deleted on `request_examples` (not queued for sync), and the owner
// checks a team server makes before any of that. Built and owned by the
// workbench handlers' set-up; holds only the shared Manager and takes the
// connection from it on every call, so one instance serves every request
// thread at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "internal/database/manager.hpp"
#include "internal/models/request.hpp"

namespace velquin::repository {

class ExampleRepository {
 public:
  explicit ExampleRepository(database::Manager& db) : db(db) {}

  // Whether the request was created by the user.
  base::Result<bool> RequestOwnedBy(const std::string& requestID, const std::string& userID) const;
  // Whether the example belongs to a request created by the user.
  base::Result<bool> ExampleOwnedBy(const std::string& exampleID, const std::string& userID) const;

  // Stores the example as given: its id, its headers text and its creation
  // time (written as RFC 3339 text with the time's own offset).
  base::Status Create(const models::Example& e) const;
  // Newest first. A row that cannot be read (a NULL where a value belongs)
  // is left out rather than failing the list.
  base::Result<std::vector<models::Example>> GetByRequest(const std::string& requestID) const;
  // False when there was no such example.
  base::Result<bool> Delete(const std::string& id) const;

 private:
  database::Manager& db;
};

std::unique_ptr<ExampleRepository> NewExampleRepository(database::Manager& db);

}  // namespace velquin::repository
