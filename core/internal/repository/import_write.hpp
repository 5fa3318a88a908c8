// ImportWrite: one imported collection's records written through the
// collection and request stores so that the user gets it whole or not at all
// (a replaced collection goes only together with its whole successor).
//
// On PostgreSQL that is one transaction, which other callers read past. On
// SQLite the process has one connection, so one long transaction would keep
// every other caller waiting for the whole write: there the records go in
// short transactions of a bounded time each, and other callers get the
// connection in between. Until the last one commits, the collections carry
// an owner nobody lists (CollectionOwner), so no one sees a collection half
// written; the last transaction hands them to the user. A write that fails
// or goes without Commit removes what its earlier transactions stored, and
// what they queued for sync (a change already sent is followed by its
// deletion).
//
// Made by the import handler for one import and used by that thread alone:
// while a transaction of it is open, the SQLite connection is its own, so
// nothing on that thread may use the shared Manager meanwhile. The records
// given to it need live only through the call that inserts them: it keeps
// their ids, for taking them back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "internal/database/manager.hpp"
#include "internal/repository/batch.hpp"
#include "internal/repository/collection_repo.hpp"
#include "internal/repository/request_repo.hpp"

namespace velquin::repository {

class ImportWrite {
 public:
  struct Options {
    // SQLite: a transaction commits once it has written this long (or a
    // fifth of the write's time so far, when that is longer, up to
    // batchTimeMax: another caller never waits longer than that).
    std::chrono::milliseconds batchTime{300};
    // SQLite: ... or this many records (none: no bound), to test the batches.
    size_t batchRecords = 0;
    std::chrono::milliseconds batchTimeMax{1000};
    // SQLite: past this many records, the page cache grows for the rest of
    // the write.
    size_t bigImport = 20000;
  };

  // Prepares a write for `userID`; opens nothing yet.
  static std::unique_ptr<ImportWrite> Make(database::Manager& db, std::string userID,
                                           Options options);
  static std::unique_ptr<ImportWrite> Make(database::Manager& db, std::string userID) {
    return Make(db, std::move(userID), Options{});
  }
  // Without Commit, everything written is taken back.
  ~ImportWrite();
  ImportWrite(const ImportWrite&) = delete;
  ImportWrite& operator=(const ImportWrite&) = delete;

  // The owner the collection records are to be prepared with: the user, or
  // on SQLite one nobody lists, until Commit hands them over.
  const std::string& CollectionOwner() const { return owner_; }

  // Opens the first transaction. With a name, no other write begun with the
  // same name for the same user runs until this one has ended (committed or
  // taken back), so what this one reads of that name's collections stays
  // true until its Commit. The other waits: on PostgreSQL for a lock of its
  // transaction, which holds across processes; on SQLite, which this process
  // alone writes, for a lock of the process, taken before the connection.
  base::Status Begin(std::optional<std::string_view> exclusiveName = std::nullopt);

  // A store whose statements run in the write's current transaction (for
  // reads before the inserts, and a deletion just before Commit).
  const CollectionRepository& Collections() const { return *collections_; }

  // Inserts records, parents before children, the folders before the
  // requests, the first record the root; on SQLite a transaction that has
  // run its time commits between two records. A large import may give its
  // requests in several calls.
  base::Status InsertCollections(std::span<const PreparedRecord> records);
  base::Status InsertRequests(std::span<const PreparedRecord> records);

  base::Status Commit();

 private:
  class TxHandle;
  friend base::Result<int64_t> SweepAbandonedImports(database::Manager& db);
  ImportWrite() = default;

  // Commits the transaction once it has run its time and takes a new one.
  base::Status nextBatch();
  void growCache();
  // Takes back what committed transactions stored.
  void undo();
  // Notes the ids of records about to be written.
  void keep(std::span<const PreparedRecord> records);

  class NameHold;

  database::Manager* shared_ = nullptr;
  std::unique_ptr<NameHold> name_;  // SQLite: the name this write holds
  std::string userID_;
  std::string owner_;
  bool batched_ = false;  // SQLite: transactions of a bounded time
  Options options_;
  std::shared_ptr<TxHandle> tx_;
  std::unique_ptr<database::Manager> txDB_;
  std::unique_ptr<CollectionRepository> collections_;
  std::unique_ptr<RequestRepository> requests_;

  std::chrono::steady_clock::time_point writeStart_, batchStart_;
  size_t batchRecords_ = 0;
  bool wrote_ = false;  // records went to the database
  bool done_ = false;
  std::optional<int64_t> syncBefore_;  // the last sync row before the write
  size_t records_ = 0;                  // SQLite: records written so far
  std::optional<int64_t> cacheBefore_;  // SQLite: the page cache's size before it grew
  // What the write stored, for taking it back: the first collection's id,
  // and every record's id, one after the other in one text (ending at the
  // offsets of writtenEnds_), which costs a large import less than a text
  // each.
  std::string root_;
  std::string writtenIDs_;
  std::vector<size_t> writtenEnds_;
};

// Removes what imports on SQLite left under their hidden owners when the
// process ended before they finished (a crash, a kill): the collections,
// everything beneath them, and their sync rows, as a failed write takes them
// back; imports of this process, under way, are not touched. Run once at
// start-up, beside the serving, in one transaction; the count of imports
// taken back. A file locked by another program fails it with kBusy.
base::Result<int64_t> SweepAbandonedImports(database::Manager& db);

}  // namespace velquin::repository
