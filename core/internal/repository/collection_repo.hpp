// CollectionRepository: the workbench's collections (folders nest through
// parent_id). Built and owned by the router's set-up (WorkbenchHandlers);
// holds only the shared Manager and takes the connection from it on every
// call, so one instance serves every request thread at once.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "internal/database/manager.hpp"
#include "internal/models/workbench.hpp"
#include "internal/repository/batch.hpp"

namespace velquin::repository {

class CollectionRepository {
 public:
  explicit CollectionRepository(database::Manager& db) : db(db) {}

  // Sort order, then creation time; no rows gives no (an empty) list.
  base::Result<std::vector<models::Collection>> GetAll(const std::string& userID) const;
  // "collection not found" (kind kNotFound) when there is no such row.
  base::Result<models::Collection> GetByID(const std::string& id) const;
  base::Result<models::Collection> Create(const std::string& userID,
                                          const models::CollectionInput& input) const;
  // Raises version by one and keeps updated_at. A parent_id naming the
  // collection itself or one of its descendants is refused (kind
  // kInvalidInput): it would cut that part of the tree off in a cycle.
  base::Result<models::Collection> Update(const std::string& id,
                                          const models::CollectionInput& input) const;
  // Child collections and their requests go with it through the cascading references.
  base::Status Delete(const std::string& id) const;
  // Whether the user may use the collection: they created it, or (where
  // collections carry an organization) they are an active member of its
  // organization. With `keyOrganization` the collection must also belong to
  // that organization. False for no such collection.
  base::Result<bool> Reachable(const std::string& id, const std::string& userID,
                               const std::optional<std::string>& keyOrganization) const;

  // The record Create would store, its id chosen here; touches no database.
  static PreparedRecord Prepare(const std::string& userID, const models::CollectionInput& input);
  // Inserts prepared records in order (parents before children), each with
  // its sync row. A batch that must land whole is given a Manager over a
  // transaction.
  base::Status InsertPrepared(std::span<const PreparedRecord> records) const;

 private:
  database::Manager& db;
};

std::unique_ptr<CollectionRepository> NewCollectionRepository(database::Manager& db);

// The text of a refused parent_id.
inline constexpr const char* kCollectionCycleText =
    "invalid parent_id: a collection cannot be placed inside itself or one of its descendants";

}  // namespace velquin::repository
