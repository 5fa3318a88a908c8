// The one database handle of the sidecar, shared by every store and handler.
//
// `mu_` (a read-write lock) guards `db_` and `config_`. Every operation but
// SetDB holds it shared for its own duration, so normal work never waits on
// the lock; SetDB holds it exclusively for the exchange and so waits for the
// calls in progress, which finish on the handle they started on. Stores must
// not keep the handle from GetDB beyond the current request.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/rwlock.hpp"

#include "internal/database/database.hpp"

namespace velquin::database {

class Manager {
 public:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Installs a handle, closing the one it replaces.
  void SetDB(Handle db, Config cfg);
  Result<Handle> GetDB() const;
  Config GetConfig() const;
  // Opens the new database outside the lock; on failure the current one stays.
  Status SwapConnection(const Config& cfg);
  bool IsPostgres() const;
  // The current handle's DataVersion; none without a handle.
  std::optional<uint64_t> DataVersion() const;
  // The same without waiting: none while a switch holds or waits for the lock.
  std::optional<uint64_t> TryDataVersion() const;

  Result<base::sql::Rows> Query(std::string_view query, const base::sql::Args& args = {}) const;
  Result<base::sql::ExecResult> Exec(std::string_view query, const base::sql::Args& args = {}) const;
  // DB::QueryEach on the current handle: `each` must neither block nor use
  // the database.
  Status QueryEach(std::string_view query, const base::sql::Args& args,
                   const base::sql::RowFunc& each) const;
  // The first row or the no-rows error. Without a handle this is a programming
  // fault (the handle is set before anything runs) and throws.
  Result<base::sql::Row> QueryRow(std::string_view query, const base::sql::Args& args = {}) const;

  // Work that stores changes just after answering registers a flush here, so
  // that a switch of database or a reset can first wait for it. The owner
  // key removes it again.
  void AddFlusher(const void* owner, std::function<void()> flush);
  void RemoveFlusher(const void* owner);
  // Runs every registered flush (not while holding a transaction).
  void FlushPending() const;

  // Queues a change for the desktop sync client; does nothing on PostgreSQL.
  // No payload gives "{}". A change whose row is not written never syncs, so
  // the caller fails its write or logs the record (see repository::queueSync).
  [[nodiscard("a change whose queue row failed never syncs")]] Status EnqueueSync(
      std::string_view item_type, std::string_view item_id, std::string_view operation,
      const std::optional<nlohmann::ordered_json>& payload = std::nullopt) const;
  // The same with the payload's JSON text already written.
  [[nodiscard("a change whose queue row failed never syncs")]] Status EnqueueSyncText(
      std::string_view item_type, std::string_view item_id, std::string_view operation,
      std::string_view payload) const;

 private:
  mutable std::mutex flushers_mu_;
  std::vector<std::pair<const void*, std::function<void()>>> flushers_;
  mutable base::RWLock mu_;
  Handle db_;
  Config config_;
};

std::unique_ptr<Manager> NewManager();

}  // namespace velquin::database
