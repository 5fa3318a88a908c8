#include "internal/repository/import_write.hpp"

#include <algorithm>
#include <string>

namespace velquin::repository {

// A handle whose every statement runs in one open transaction, so that the
// stores, given a Manager over it, write a whole import at once.
class ImportWrite::TxHandle : public database::DB {
 public:
  TxHandle(database::DatabaseType type, std::unique_ptr<database::Tx> tx)
      : type_(std::move(type)), tx_(std::move(tx)) {}

  database::DatabaseType Type() const override { return type_; }
  base::Result<base::sql::Rows> Query(std::string_view q, const base::sql::Args& args) override {
    return tx_->Query(q, args);
  }
  base::Result<base::sql::ExecResult> Exec(std::string_view q,
                                           const base::sql::Args& args) override {
    return tx_->Exec(q, args);
  }
  base::Result<std::unique_ptr<database::Tx>> Begin() override {
    return base::fail("sql: a transaction is already open");
  }
  base::Status Ping() override { return {}; }
  void Close() override {}
  base::Status Commit() { return tx_->Commit(); }
  // Ends the transaction, rolling it back unless it committed.
  void End() { tx_.reset(); }

 private:
  database::DatabaseType type_;
  std::unique_ptr<database::Tx> tx_;
};

base::Result<std::unique_ptr<ImportWrite>> ImportWrite::Begin(database::Manager& db,
                                                              size_t uploadBytes) {
  auto handle = db.GetDB();
  if (!handle) return base::fail_wrap("failed to begin transaction", handle.error());
  auto begun = (*handle)->Begin();
  if (!begun) return base::fail_wrap("failed to begin transaction", begun.error());
  std::unique_ptr<ImportWrite> w(new ImportWrite);
  w->shared_ = *handle;
  w->tx_ = std::make_shared<TxHandle>((*handle)->Type(), std::move(*begun));
  w->txDB_ = std::make_unique<database::Manager>();
  w->txDB_->SetDB(w->tx_, db.GetConfig());
  w->collections_ = std::make_unique<CollectionRepository>(*w->txDB_);
  w->requests_ = std::make_unique<RequestRepository>(*w->txDB_);
  // The ids are random, so the index pages a large import writes lie all
  // over the file: past SQLite's page cache (2 MiB) they spill to the file
  // and are read back, and the inserts grow faster than the import. The
  // transaction gets room for its pages; the size is set back once it ends.
  if ((*handle)->Type() == database::kSQLite) {
    auto row = w->tx_->Query("PRAGMA cache_size", {});
    if (row && !row->empty()) w->cacheSize_ = row->rows.front()[0].AsInt64();
    const int64_t kib =
        std::clamp<int64_t>(static_cast<int64_t>(uploadBytes / 256), 2000, int64_t{512} << 10);
    (void)w->tx_->Exec("PRAGMA cache_size = -" + std::to_string(kib), {});
  }
  return w;
}

base::Status ImportWrite::Commit() { return tx_->Commit(); }

ImportWrite::~ImportWrite() {
  requests_.reset();
  collections_.reset();
  txDB_.reset();
  tx_->End();
  // Once the connection is free again.
  if (cacheSize_) (void)shared_->Exec("PRAGMA cache_size = " + std::to_string(*cacheSize_), {});
}

}  // namespace velquin::repository
