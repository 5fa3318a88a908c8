// MockServerRepository: the mock-server records on `mock_servers` (nothing
// queued for sync) and the reads a mock call makes: its server, the
// environment's variables, the collection's requests and the newest readable
// example of the matched one. Numbered placeholders bind by number on both
// databases, so one text of each statement serves both. Built by the mock
// handler over the shared Manager; holds nothing else, so one instance serves
// every request thread at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "internal/database/manager.hpp"
#include "internal/models/mock.hpp"
#include "internal/models/request.hpp"

namespace velquin::repository {

class MockServerRepository {
 public:
  explicit MockServerRepository(database::Manager& db) : db(db) {}

  // Stores the record as given; an empty environment id is stored as NULL.
  base::Status Create(const models::MockServer& m) const;
  // Newest first; a row that cannot be read is left out.
  base::Result<std::vector<models::MockServer>> ListByUser(const std::string& userID) const;
  base::Result<std::vector<models::MockServer>> ListByCollection(
      const std::string& collectionID) const;
  // False when there is no such server.
  base::Result<bool> Update(const std::string& id, const std::string& name,
                            const std::string& environmentID, const std::string& updatedAt) const;
  base::Result<bool> Delete(const std::string& id) const;

  struct Target {
    std::string CollectionID;
    std::string EnvironmentID;  // "" when none
  };
  // The server's collection and environment; none when there is no such
  // server, its row cannot be read or the read failed.
  std::optional<Target> FindTarget(const std::string& mockID) const;
  // The environment's `variables` text; none when it is missing, NULL or unreadable.
  std::optional<std::string> EnvironmentVariables(const std::string& environmentID) const;
  // The collection's requests; a row that cannot be read is left out.
  base::Result<std::vector<models::MockCandidate>> CollectionRequests(
      const std::string& collectionID) const;
  // The newest example of the request whose every answer column is set
  // (id, name, status code and text, headers, body); none when there is none.
  base::Result<std::optional<models::Example>> NewestExample(const std::string& requestID) const;

 private:
  base::Result<std::vector<models::MockServer>> list(const char* column,
                                                     const std::string& value) const;

  database::Manager& db;
};

}  // namespace velquin::repository
