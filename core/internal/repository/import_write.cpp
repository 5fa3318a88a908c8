#include "internal/repository/import_write.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/log.hpp"
#include "base/uuid.hpp"

namespace velquin::repository {

namespace {
// In KiB, as SQLite takes a negative size: the index pages of a few hundred
// thousand requests.
constexpr int64_t kImportCacheKiB = 32768;

// The hidden owners of this process's imports begin with a mark of its own:
// the sweep runs while this process serves, and takes only what runs that
// have ended left behind.
const std::string& runOwnerPrefix() {
  static const std::string prefix = "importing:" + base::NewUUID() + ":";
  return prefix;
}
}  // namespace

// A handle whose every statement runs in the write's current transaction,
// so that the stores, given a Manager over it, write inside it.
class ImportWrite::TxHandle : public database::DB {
 public:
  explicit TxHandle(database::Handle shared) : shared_(std::move(shared)) {}

  database::DatabaseType Type() const override { return shared_->Type(); }
  base::Result<base::sql::Rows> Query(std::string_view q, const base::sql::Args& args) override {
    if (!tx_) return base::fail(none());
    return tx_->Query(q, args);
  }
  base::Result<base::sql::ExecResult> Exec(std::string_view q,
                                           const base::sql::Args& args) override {
    if (!tx_) return base::fail(none());
    return tx_->Exec(q, args);
  }
  base::Result<std::unique_ptr<database::Tx>> Begin() override {
    return base::fail("sql: a transaction is already open");
  }
  base::Status Ping() override { return {}; }
  void Close() override {}

  bool Open() const { return tx_ != nullptr; }
  base::Status Start() {
    auto begun = shared_->Begin();
    if (!begun) return base::fail_wrap("failed to begin transaction", begun.error());
    tx_ = std::move(*begun);
    return {};
  }
  base::Status Commit() {
    auto tx = std::move(tx_);
    return tx->Commit();
  }
  // Ends the transaction, rolling it back unless it committed.
  void End() { tx_.reset(); }
  const database::Handle& Shared() const { return shared_; }

 private:
  static base::Error none() { return base::Error("sql: no transaction is open"); }

  database::Handle shared_;
  std::unique_ptr<database::Tx> tx_;
};

// The user and collection names that SQLite writes hold in this process.
class ImportWrite::NameHold {
 public:
  NameHold(std::string user, std::string name) : key_(std::move(user), std::move(name)) {
    std::unique_lock lock(mu_);
    // Not a turn at a shared resource: other requests do not queue behind
    // this wait, so the worker pool may count it as stuck.
    freed_.wait(lock, [&] { return !held_.contains(key_); });
    held_.insert(key_);
  }
  ~NameHold() {
    {
      std::lock_guard lock(mu_);
      held_.erase(key_);
    }
    freed_.notify_all();
  }
  NameHold(const NameHold&) = delete;
  NameHold& operator=(const NameHold&) = delete;

 private:
  static inline std::mutex mu_;
  static inline std::condition_variable freed_;
  static inline std::set<std::pair<std::string, std::string>> held_;
  std::pair<std::string, std::string> key_;
};

std::unique_ptr<ImportWrite> ImportWrite::Make(database::Manager& db, std::string userID,
                                               Options options) {
  std::unique_ptr<ImportWrite> w(new ImportWrite);
  w->shared_ = &db;
  w->userID_ = std::move(userID);
  w->batched_ = !db.IsPostgres();
  // Random, so that no caller can name it; never a user's id.
  w->owner_ = w->batched_ ? runOwnerPrefix() + base::NewUUID() : w->userID_;
  w->options_ = options;
  return w;
}

base::Status ImportWrite::Begin(std::optional<std::string_view> exclusiveName) {
  // Waited for before the connection is taken: the write that holds the
  // name needs the one SQLite connection to finish.
  if (exclusiveName && batched_) {
    name_ = std::make_unique<NameHold>(userID_, std::string(*exclusiveName));
  }
  auto handle = shared_->GetDB();
  if (!handle) return base::fail_wrap("failed to begin transaction", handle.error());
  tx_ = std::make_shared<TxHandle>(*handle);
  if (auto st = tx_->Start(); !st) return st;
  if (exclusiveName && !batched_) {
    // Released with the transaction.
    auto held = tx_->Exec("SELECT pg_advisory_xact_lock(hashtext($1), hashtext($2))",
                          {"collection import by " + userID_, std::string(*exclusiveName)});
    if (!held) return base::fail_wrap("failed to lock the collection name", held.error());
  }
  txDB_ = std::make_unique<database::Manager>();
  txDB_->SetDB(tx_, shared_->GetConfig());
  collections_ = std::make_unique<CollectionRepository>(*txDB_);
  requests_ = std::make_unique<RequestRepository>(*txDB_);
  batchStart_ = writeStart_ = std::chrono::steady_clock::now();
  if (tx_->Type() == database::kSQLite) {
    auto last = tx_->Query("SELECT COALESCE(MAX(rowid), 0) FROM sync_queue", {});
    if (last && !last->empty()) syncBefore_ = last->rows.front()[0].AsInt64();
  }
  return {};
}

// Every row goes into the tables' indexes, whose pages a cache of the usual
// size (2 MiB) soon cannot hold, so each request of a big import would cost
// more than the one before. A big import gets a bigger cache for the rest of
// the write, set back after it, which hands its pages back; a small one does
// without, as its new pages would cost more than they save.
// An import that finds the cache grown already (another import under way on
// the connection) leaves it to the one that grew it.
void ImportWrite::growCache() {
  auto cache = tx_->Query("PRAGMA cache_size", {});
  if (!cache || cache->empty()) return;
  const auto before = cache->rows.front()[0].AsInt64();
  if (!before || *before == -kImportCacheKiB) return;
  if (tx_->Exec("PRAGMA cache_size = " + std::to_string(-kImportCacheKiB), {})) {
    cacheBefore_ = before;
  }
}

base::Status ImportWrite::nextBatch() {
  if (!batched_) return {};
  ++batchRecords_;
  if (++records_ == options_.bigImport + 1) growCache();
  const bool full = options_.batchRecords != 0 && batchRecords_ > options_.batchRecords;
  // A long write takes longer transactions, a fifth of its time so far: each
  // commit costs a sync, and a caller's wait stays short beside the whole.
  // Past a second the syncs cost little beside it, and the wait would not.
  const auto now = std::chrono::steady_clock::now();
  const auto budget = std::clamp<std::chrono::steady_clock::duration>(
      (now - writeStart_) / 5, options_.batchTime,
      std::max(options_.batchTime, options_.batchTimeMax));
  if (!full && now - batchStart_ < budget) return {};
  if (auto st = tx_->Commit(); !st) return base::fail_wrap("failed to commit", st.error());
  // The connection is free: callers waiting for it take their turn.
  tx_->Shared()->LetWaitersIn(std::chrono::milliseconds(50));
  if (auto st = tx_->Start(); !st) return st;
  batchStart_ = std::chrono::steady_clock::now();
  batchRecords_ = 1;
  return {};
}

void ImportWrite::keep(std::span<const PreparedRecord> records) {
  wrote_ = wrote_ || !records.empty();
  for (const auto& r : records) {
    writtenIDs_ += r.ID;
    writtenEnds_.push_back(writtenIDs_.size());
  }
}

base::Status ImportWrite::InsertCollections(std::span<const PreparedRecord> records) {
  if (root_.empty() && !records.empty()) root_ = records.front().ID;
  keep(records);
  for (const auto& r : records) {
    if (auto st = nextBatch(); !st) return st;
    if (auto st = collections_->InsertPrepared({&r, 1}); !st) return st;
  }
  return {};
}

base::Status ImportWrite::InsertRequests(std::span<const PreparedRecord> records) {
  keep(records);
  for (const auto& r : records) {
    if (auto st = nextBatch(); !st) return st;
    if (auto st = requests_->InsertPrepared({&r, 1}); !st) return st;
  }
  return {};
}

base::Status ImportWrite::Commit() {
  if (batched_) {
    // The collections become the user's with the last transaction.
    auto handed =
        tx_->Exec("UPDATE collections SET user_id = $1 WHERE user_id = $2", {userID_, owner_});
    if (!handed) {
      tx_->End();
      return base::fail(handed.error());
    }
  }
  if (auto st = tx_->Commit(); !st) return st;
  done_ = true;
  return {};
}

void ImportWrite::undo() {
  // Rows of a later transaction than the first went in after the first
  // collection, the root, so removing it (and with it, by the schema's
  // cascades, every folder and request beneath) takes them all.
  if (root_.empty()) return;
  const std::string& root = root_;
  std::unordered_set<std::string_view> ids;
  size_t from = 0;
  for (const size_t end : writtenEnds_) {
    ids.insert(std::string_view(writtenIDs_).substr(from, end - from));
    from = end;
  }
  auto tx = std::make_shared<TxHandle>(tx_->Shared());
  auto fail = [&](const base::Error& e) {
    base::log::Printf("import: failed to remove the records of collection {}: {}", root, e.text());
  };
  if (auto st = tx->Start(); !st) return fail(st.error());
  if (auto r = tx->Exec("DELETE FROM collections WHERE id = $1", {root}); !r)
    return fail(r.error());
  // What was queued for sync goes; what was sent already is followed by its deletion.
  std::vector<std::pair<std::string, std::string>> sent;
  if (syncBefore_) {
    auto rows = tx->Query(
        "SELECT id, item_type, item_id, status FROM sync_queue WHERE rowid > $1 AND operation = "
        "'create'",
        {*syncBefore_});
    if (!rows) return fail(rows.error());
    for (const auto& row : rows->rows) {
      const std::string item = row[2].AsText();
      if (!ids.contains(item)) continue;
      if (row[3].AsText() == "pending") {
        if (auto r = tx->Exec("DELETE FROM sync_queue WHERE id = $1", {row[0].AsText()}); !r) {
          return fail(r.error());
        }
      } else {
        sent.emplace_back(row[1].AsText(), item);
      }
    }
  }
  if (!sent.empty()) {
    database::Manager m;
    m.SetDB(tx, shared_->GetConfig());
    for (const auto& [type, item] : sent) {
      if (auto st = m.EnqueueSync(type, item, "delete"); !st) return fail(st.error());
    }
  }
  if (auto st = tx->Commit(); !st) return fail(st.error());
}

ImportWrite::~ImportWrite() {
  requests_.reset();
  collections_.reset();
  txDB_.reset();
  if (!tx_) return;
  tx_->End();
  // Also when nothing committed yet: a failure such as a full disk can end
  // the transaction early, and what ran after it stored itself.
  if (!done_ && batched_ && wrote_) undo();
  if (cacheBefore_) {
    auto set = tx_->Shared()->Exec("PRAGMA cache_size = " + std::to_string(*cacheBefore_), {});
    if (!set) base::log::Printf("import: failed to set the page cache back: {}", set.error().text());
  }
}

base::Result<int64_t> SweepAbandonedImports(database::Manager& db) {
  if (db.IsPostgres()) return 0;  // one transaction there: nothing is left behind
  auto handle = db.GetDB();
  if (!handle) return base::fail(handle.error());
  auto tx = std::make_shared<ImportWrite::TxHandle>(*handle);
  if (auto st = tx->Start(); !st) return base::fail(st.error());
  // The records of an unfinished import of an ended run: its collections
  // (the root and every folder carry the hidden owner; $1 marks this run's)
  // and the requests in them.
  constexpr const char* kLeft =
      "user_id LIKE 'importing:%' AND substr(user_id, 1, length($1)) <> $1";
  constexpr const char* kAbandoned =
      "((item_type = 'collection' AND item_id IN (SELECT id FROM collections WHERE user_id LIKE "
      "'importing:%' AND substr(user_id, 1, length($1)) <> $1)) OR (item_type = 'request' AND "
      "item_id IN (SELECT r.id FROM requests r JOIN collections c ON r.collection_id = c.id "
      "WHERE c.user_id LIKE 'importing:%' AND substr(c.user_id, 1, length($1)) <> $1)))";
  const base::sql::Args run = {runOwnerPrefix()};
  auto imports =
      tx->Query(std::string("SELECT COUNT(DISTINCT user_id) FROM collections WHERE ") + kLeft, run);
  if (!imports) return base::fail(imports.error());
  const int64_t n = imports->empty() ? 0 : imports->rows[0][0].AsInt64().value_or(0);
  if (n == 0) return 0;
  auto sent = tx->Query(std::string("SELECT DISTINCT item_type, item_id FROM sync_queue WHERE "
                                    "status <> 'pending' AND operation = 'create' AND ") +
                            kAbandoned,
                        run);
  if (!sent) return base::fail(sent.error());
  if (auto r = tx->Exec(
          std::string("DELETE FROM sync_queue WHERE status = 'pending' AND ") + kAbandoned, run);
      !r) {
    return base::fail(r.error());
  }
  auto gone = tx->Exec(std::string("DELETE FROM collections WHERE ") + kLeft, run);
  if (!gone) return base::fail(gone.error());
  // What was sent already is followed by its deletion.
  if (!sent->empty()) {
    database::Manager m;
    m.SetDB(tx, db.GetConfig());
    for (const auto& row : sent->rows) {
      if (auto st = m.EnqueueSync(row[0].AsText(), row[1].AsText(), "delete"); !st) {
        return base::fail(st.error());
      }
    }
  }
  if (auto st = tx->Commit(); !st) return base::fail(st.error());
  return n;
}

}  // namespace velquin::repository
