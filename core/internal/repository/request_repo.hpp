// RequestRepository: saved requests, the examples read with them, and their
// version history (every update first copies the current content into a
// version row; a revert is itself such an update). Built and owned by its
// users' set-up (request handlers, runner, import and export); holds only the
// shared Manager, so it is safe to call from many threads. The statements of one
// operation are not joined in a transaction: concurrent updates of a request
// each write a version row and each add one to `version`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "internal/database/manager.hpp"
#include "internal/models/request.hpp"
#include "internal/repository/batch.hpp"

namespace velquin::repository {

// The fields of a saved request that an export writes, as GetByCollection
// would read them, in views valid only during the call that is given them.
struct ExportedRequest {
  std::string_view Name;
  std::string_view Method;
  std::string_view URL;
  std::string_view Headers;  // "" for NULL
  std::optional<std::string_view> BodyType;
  std::optional<std::string_view> BodyContent;
  std::optional<std::string_view> AuthType;
};

class RequestRepository {
 public:
  explicit RequestRepository(database::Manager& db) : db(db) {}

  // Sort order, then creation time, each with its examples newest first. No
  // rows gives no (an empty) list; a request whose examples cannot be read is
  // listed without them and the failure logged.
  base::Result<std::vector<models::Request>> GetByCollection(const std::string& collectionID) const;
  // The requests of GetByCollection with their examples, in its order, given
  // a batch at a time, each batch read just before it is given: `each` runs
  // between reads, holding no connection, so it may block (a slow client)
  // and may take the requests' texts. Returning false stops. No requests
  // give no call; a request deleted meanwhile is left out. Fails where
  // GetByCollection would, possibly after some batches were given.
  base::Status EachByCollection(const std::string& collectionID,
                                const std::function<bool(std::span<models::Request>)>& each) const;
  // The requests of GetByCollection, in its order and without examples, one
  // at a time as the rows are read. Fails where GetByCollection would (a row
  // it could not scan included), possibly after some requests were given.
  // `each` runs while the database is read: it must neither block nor use
  // the database.
  base::Status EachForExport(const std::string& collectionID,
                             const std::function<void(const ExportedRequest&)>& each) const;
  // The same for several collections, read together, in the order given:
  // each(i, request) for collectionIDs[i]. A collection whose read fails is
  // reported by failed(i, error) once its readable requests before the
  // failure were given, before anything of the next; the others are still
  // read. `each` returning false stops the reading. A collection with a row
  // that might not scan, or whose rows did not come in their order, is read
  // again the exact way: restart(i) first drops what was given of it. Fails
  // only when a collection's rows came after a later one's, which SQLite's
  // loops never do: what was given is then not whole.
  base::Status EachForExportIn(std::span<const std::string> collectionIDs,
                               const std::function<bool(size_t, const ExportedRequest&)>& each,
                               const std::function<void(size_t)>& restart,
                               const std::function<void(size_t, const base::Error&)>& failed) const;
  // The same for one collection whose requests are too many to hold their
  // text: the columns a row could fail on are read first, for every row, so
  // that a collection whose read would fail does so before any request is
  // given; then the rows are read a batch at a time, and `each` runs between
  // reads, holding no connection, so it may block (a slow client). `each`
  // returning false stops. A row changed since so that it no longer reads
  // fails the read after some requests were given.
  base::Status EachForExportLarge(const std::string& collectionID,
                                  const std::function<bool(const ExportedRequest&)>& each) const;
  // Examples are not loaded. "request not found" when there is no such row.
  base::Result<models::Request> GetByID(const std::string& id) const;
  base::Result<models::Request> Create(const std::string& userID,
                                       const models::RequestInput& input) const;
  // Saves the current content as a version, then updates; collection and owner never change.
  base::Result<models::Request> Update(const std::string& id,
                                       const models::RequestInput& input) const;
  // Versions and examples go with it through the cascading references.
  base::Status Delete(const std::string& id) const;

  // The record Create would store, its id chosen here; touches no database.
  static PreparedRecord Prepare(const std::string& userID, const models::RequestInput& input);
  // Inserts prepared records in order, each with its sync row. A batch that
  // must land whole is given a Manager over a transaction.
  base::Status InsertPrepared(std::span<const PreparedRecord> records) const;
  // Newest first; no rows gives no (an empty) list.
  base::Result<std::vector<models::RequestVersion>> GetVersions(const std::string& requestID) const;
  // Restores a version's content, keeping the request's settings and scripts.
  base::Result<models::Request> RevertToVersion(const std::string& versionID) const;
  // The same, for a version of that request only: a version of any other
  // request is "version not found" as a missing one is.
  base::Result<models::Request> RevertToVersion(const std::string& requestID,
                                                const std::string& versionID) const;

  // Newest first; no rows gives no (an empty) list.
  base::Result<std::vector<models::Example>> getExamplesForRequest(
      const std::string& requestID) const;

 private:
  base::Status saveVersion(const models::Request& req) const;
  // Fills the requests' examples from `query` (rows of request_examples,
  // each request's newest first), or one request at a time when that fails.
  void attachExamples(std::span<models::Request> requests, const std::string& query,
                      const base::sql::Args& args) const;
  base::Result<models::Request> revert(const std::string& versionID,
                                       const std::optional<std::string>& requestID) const;
  // The key a collection's rows are read by in batches: see orderedKeys.
  const char* batchKey() const;
  // The batch keys of a list, kept small: a million rows' SQLite rowids
  // take 8 MB.
  class BatchKeys {
   public:
    void Add(base::sql::Value& key) {
      if (key.kind() == base::sql::Value::Kind::kInteger) {
        rowids_.push_back(key.integer());
      } else {
        ids_.push_back(key.TakeText());
      }
    }
    size_t size() const { return rowids_.size() + ids_.size(); }
    base::sql::Value At(size_t i) const {
      return ids_.empty() ? base::sql::Value(rowids_[i]) : base::sql::Value(ids_[i]);
    }
    // Whether the n rowids from `from` rise and span less than twice n.
    bool Rising(size_t from, size_t n) const {
      if (n < 2 || rowids_.empty()) return false;
      for (size_t i = from + 1; i < from + n; ++i) {
        if (rowids_[i] <= rowids_[i - 1]) return false;
      }
      return rowids_[from + n - 1] - rowids_[from] < static_cast<int64_t>(2 * n);
    }

   private:
    std::vector<int64_t> rowids_;
    std::vector<std::string> ids_;
  };
  // `columns` (may be empty) and last the batch key of each of a
  // collection's requests, in GetByCollection's order. The rows may be given
  // twice: restart() runs before they are given again from the first.
  base::Status orderedKeys(const std::string& collectionID, const std::string& columns,
                           const base::sql::RowFunc& each,
                           const std::function<void()>& restart) const;
  struct BatchDone {
    bool go_on;
    size_t bytes;  // read beside the rows (their examples), for the next batch's size
  };
  // The rows of `columns` (and last the key) of the requests of `keys`, a
  // batch at a time in the keys' order, given to `batch` while no
  // connection is held; rows deleted meanwhile are left out.
  using BatchFunc = std::function<base::Result<BatchDone>(
      const std::vector<base::sql::Column>&, std::vector<std::vector<base::sql::Value>>&)>;
  base::Status eachBatch(const BatchKeys& keys, const std::string& columns,
                         const BatchFunc& batch) const;
  struct ExportRead {
    base::Status status;
    bool stopped;  // `each` asked to stop
  };
  // One collection's rows with every column scanRequest could fail on.
  ExportRead exactExportRead(const std::string& collectionID,
                             const std::function<bool(const ExportedRequest&)>& each) const;

  database::Manager& db;
};

std::unique_ptr<RequestRepository> NewRequestRepository(database::Manager& db);

}  // namespace velquin::repository
