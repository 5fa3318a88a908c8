// ImportWrite: one imported collection's records written in one transaction,
// through the collection and request stores, so that it is stored whole or
// not at all (a replaced collection goes in the same transaction). Made by
// the import handler for one import and used by that thread alone: until it
// commits or goes, the SQLite connection is its own, so nothing on that
// thread may use the shared Manager meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "internal/database/manager.hpp"
#include "internal/repository/collection_repo.hpp"
#include "internal/repository/request_repo.hpp"

namespace velquin::repository {

class ImportWrite {
 public:
  // Opens the transaction. `uploadBytes`, the size of the file the records
  // came from, bounds the page cache the write is given on SQLite.
  static base::Result<std::unique_ptr<ImportWrite>> Begin(database::Manager& db,
                                                          size_t uploadBytes);
  // Without Commit, everything written rolls back.
  ~ImportWrite();
  ImportWrite(const ImportWrite&) = delete;
  ImportWrite& operator=(const ImportWrite&) = delete;

  // Stores whose every statement runs inside the transaction.
  const CollectionRepository& Collections() const { return *collections_; }
  const RequestRepository& Requests() const { return *requests_; }

  base::Status Commit();

 private:
  class TxHandle;
  ImportWrite() = default;

  database::Handle shared_;           // the handle the transaction was opened on
  std::optional<int64_t> cacheSize_;  // SQLite's page cache before, set back at the end
  std::shared_ptr<TxHandle> tx_;
  std::unique_ptr<database::Manager> txDB_;
  std::unique_ptr<CollectionRepository> collections_;
  std::unique_ptr<RequestRepository> requests_;
};

}  // namespace velquin::repository
