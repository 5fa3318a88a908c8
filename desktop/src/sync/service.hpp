// The shell's background synchronisation: its settings and state, the loop
// that waits for its period (or a wake-up) and runs one cycle while
// synchronisation is on, and the cycle frame that records each outcome.
//
// Owned by the sync package; the shell's set-up builds one `SyncService` and
// registers it for the sync commands. Copies of `SyncService` share
// everything.
//
// Thread safety and lock order: `cycle` (one cycle at a time; a cycle asked
// for while one runs waits for it, and a store switch waits the same way),
// then `state`, then the `LocalStore` or the client's token holder. `state` is
// held only for short copies and updates, never across a request or a store
// step. Every lock here is taken blocking on a worker of the run time (never
// on the main thread, never with lock_async); the loop's wait between cycles
// is a timer and holds no worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "desktop/framework/runtime.hpp"
#include "desktop/src/store/local_store.hpp"
#include "desktop/src/sync/client.hpp"

namespace velquin::sync {

inline constexpr uint64_t kDefaultSyncIntervalSecs = 60;
// A shorter period would turn the loop without pause.
inline constexpr uint64_t kMinSyncIntervalSecs = 1;
// The longest wait the loop arms; a longer period ends only by a wake-up.
inline constexpr uint64_t kMaxWaitSecs = 946'080'000;

struct SyncConfig {
  std::string api_url;
  uint64_t sync_interval_secs = kDefaultSyncIntervalSecs;
  uint64_t batch_size = 100;  // the most queue rows one cycle pushes
};

struct SyncServiceState {
  SyncConfig config;
  SyncClient client;
  bool enabled = false;
  bool syncing = false;
  std::optional<int64_t> last_sync;
  std::optional<std::string> last_error;
};

// The loop's wake-up: at most one pending. A wake-up while the loop waits
// ends that wait; one while nobody waits is kept for the next wait, which then
// ends at once.
class WakeSignal : public std::enable_shared_from_this<WakeSignal> {
 public:
  void wake();
  // Calls `done(true)` on a wake-up or `done(false)` when `after` has passed,
  // from a worker of `rt`; whichever comes first, exactly once.
  void wait(framework::Runtime& rt, std::chrono::seconds after, std::function<void(bool)> done);

 private:
  std::mutex mu_;  // guards every member
  bool pending_ = false;
  uint64_t generation_ = 0;
  framework::Runtime* rt_ = nullptr;
  std::function<void(bool)> waiter_;
  framework::Timer timer_;
};

struct SyncService {
  std::shared_ptr<store::LocalStore> store;
  std::shared_ptr<framework::AsyncMutex<SyncServiceState>> state;
  std::shared_ptr<WakeSignal> wake;
  std::shared_ptr<framework::AsyncMutex<int>> cycle;
};

SyncService new_sync_service(std::shared_ptr<store::LocalStore> store, SyncConfig config,
                             HttpOptions http = {});

// Starts the loop on `rt`; it runs until the run time shuts down.
void spawn_sync_loop(framework::Runtime& rt, const SyncService& service);

// One cycle: waits for a running one, copies the client and batch size under
// `state`, runs `sync_with_server`, records the outcome and prints its line.
base::Status run_sync_cycle(const SyncService& service);

// What `set_active_workspace` does: waits for a running cycle, reopens the
// store on `path` when it is given and not empty (a failure changes nothing
// else and is the result), sets the switch, and takes `api_url` when given and
// not empty, dropping the token when it names another server.
base::Status set_workspace(const SyncService& service, const std::optional<std::string>& path,
                           const std::optional<std::string>& api_url, bool enabled);

}  // namespace velquin::sync
