/*
 * Passes database work to whichever handle is current and lets that handle be exchanged while
 * requests run. A call takes the shared lock, checks that a handle is set and delegates while
 * still holding the lock, so an exchange cannot close the handle in the middle of a statement.
 * Flush callbacks live under a separate mutex, which lets them use the database through this class
 * while they run. A swap goes in order: flush, open the new database, install it.
 */
#include "internal/database/manager.hpp"

#include <mutex>
#include <stdexcept>

#include "base/time.hpp"
#include "base/uuid.hpp"

namespace velquin::database {

namespace {
base::Error not_initialized() { return base::Error("database not initialized"); }
}  // namespace

std::unique_ptr<Manager> NewManager() { return std::make_unique<Manager>(); }

void Manager::SetDB(Handle db, Config cfg) {
  Handle old;
  {
    std::unique_lock lock(mu_);
    old = std::move(db_);
    // Closed under the exclusive lock, when no call made through the manager is still running.
    // `old` is declared outside the block, so its reference is dropped only after the lock is
    // released.
    if (old) old->Close();
    db_ = std::move(db);
    config_ = std::move(cfg);
  }
}

// The copy shares ownership, so the object outlives an exchange, but SetDB will have closed it: a
// PostgreSQL handle then answers "sql: database is closed".
Result<Handle> Manager::GetDB() const {
  std::shared_lock lock(mu_);
  if (!db_) return base::fail(not_initialized());
  return db_;
}

Config Manager::GetConfig() const {
  std::shared_lock lock(mu_);
  return config_;
}

void Manager::AddFlusher(const void* owner, std::function<void()> flush) {
  std::lock_guard lock(flushers_mu_);
  flushers_.emplace_back(owner, std::move(flush));
}

// Removes every entry of this owner, however many it added. Waits for a running FlushPending, so
// after the return none of its callbacks is still being run from there.
void Manager::RemoveFlusher(const void* owner) {
  std::lock_guard lock(flushers_mu_);
  std::erase_if(flushers_, [owner](const auto& f) { return f.first == owner; });
}

// The mutex is held while the callbacks run and is not recursive: a flush that adds or removes a
// flusher would deadlock.
void Manager::FlushPending() const {
  std::lock_guard lock(flushers_mu_);
  for (const auto& [owner, flush] : flushers_) flush();
}

Status Manager::SwapConnection(const Config& cfg) {
  // Rows queued for the current file land there, not in the next one.
  FlushPending();
  auto db = InitDatabase(cfg);
  // Nothing has been installed yet, so the old handle and its config both stay in use.
  if (!db) return base::fail_wrap("failed to initialize new database connection", db.error());
  SetDB(std::move(*db), cfg);
  return {};
}

bool Manager::IsPostgres() const {
  std::shared_lock lock(mu_);
  return config_.Type == kPostgres;
}

std::optional<uint64_t> Manager::DataVersion() const {
  std::shared_lock lock(mu_);
  return db_ ? db_->DataVersion() : std::nullopt;
}

std::optional<uint64_t> Manager::TryDataVersion() const {
  std::shared_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return db_ ? db_->DataVersion() : std::nullopt;
}

Result<base::sql::Rows> Manager::Query(std::string_view query, const base::sql::Args& args) const {
  std::shared_lock lock(mu_);
  if (!db_) return base::fail(not_initialized());
  return db_->Query(query, args);
}

Result<base::sql::ExecResult> Manager::Exec(std::string_view query,
                                            const base::sql::Args& args) const {
  std::shared_lock lock(mu_);
  if (!db_) return base::fail(not_initialized());
  return db_->Exec(query, args);
}

Status Manager::QueryEach(std::string_view query, const base::sql::Args& args,
                          const base::sql::RowFunc& each) const {
  // Held through all the callbacks; an `each` that called SetDB would wait for its own lock.
  std::shared_lock lock(mu_);
  if (!db_) return base::fail(not_initialized());
  return db_->QueryEach(query, args, each);
}

Result<base::sql::Row> Manager::QueryRow(std::string_view query, const base::sql::Args& args) const {
  std::shared_lock lock(mu_);
  if (!db_) throw std::logic_error("database not initialized");
  return db_->QueryRow(query, args);
}

Status Manager::EnqueueSync(std::string_view item_type, std::string_view item_id,
                            std::string_view operation,
                            const std::optional<nlohmann::ordered_json>& payload) const {
  std::string text = "{}";
  if (payload) {
    // dump() throws on strings that are not valid UTF-8; callers get that as an error instead of
    // an exception.
    try {
      text = payload->dump();
    } catch (const nlohmann::json::exception& e) {
      return base::fail_wrap("failed to marshal sync payload", base::Error(e.what()));
    }
  }
  return EnqueueSyncText(item_type, item_id, operation, text);
}

Status Manager::EnqueueSyncText(std::string_view item_type, std::string_view item_id,
                                std::string_view operation, std::string_view payload) const {
  // One lock covers the type check and the insert, so both concern the same database even if a
  // swap is waiting.
  std::shared_lock lock(mu_);
  if (config_.Type != kSQLite) return {};
  if (!db_) return base::fail(not_initialized());
  auto r = db_->Exec(
      "INSERT INTO sync_queue (id, item_type, item_id, operation, payload, status, retry_count, "
      "created_at) VALUES ($1, $2, $3, $4, $5, 'pending', 0, $6)",
      {base::NewUUID(), item_type, item_id, operation, payload,
       static_cast<long long>(base::Time::Now().Unix())});
  if (!r) return base::fail_wrap("failed to insert sync queue record", r.error());
  return {};
}

}  // namespace velquin::database
