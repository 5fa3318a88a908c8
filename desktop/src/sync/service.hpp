// The shell's background synchronisation: its settings and state, the loop
// that waits for its period (or a wake-up) and runs one cycle while
// synchronisation is on, and the cycle frame that records each outcome.
//
// Owned by the sync package; the shell's set-up builds one `SyncService` and
// registers it for the sync commands. Copies of `SyncService` share
// everything.
//
// A cycle is decided for one workspace: the decision records the workspace's
// generation (which each switch bumps once it has taken effect), the server's
// address and the token. A cycle waits for the one before it, and once it has
// the cycle lock it checks the decision again: when synchronisation is off by
// then, or the workspace, server or token changed, it sends and applies
// nothing. A switch that turns synchronisation off does so at once, before it
// waits for a running cycle, so the status reads "disabled" at once and no
// waiting cycle reaches the server afterwards.
//
// Thread safety and lock order: `cycle` (one cycle at a time; a cycle asked
// for while one runs waits for it, and a store switch waits the same way),
// then `state`, then the `LocalStore` or the client's token holder. `state` is
// held only for short copies and updates, never across a request or a store
// step. On the run time's workers `cycle` is only ever taken with
// `lock_async`, so a waiting cycle or switch holds no worker; the blocking
// forms below are for threads of their own. `state`, the store and the token
// holder are taken blocking, each for a short step. The loop's wait between
// cycles is a timer and holds no worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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
  // Bumped when a workspace switch has taken effect; a cycle decided under
  // another generation runs nothing.
  uint64_t workspace_generation = 0;
  // The switches begun so far: a switch that finishes after a later one began
  // leaves `enabled` to that later one.
  uint64_t switches_begun = 0;
};

// What a cycle was decided for.
struct CycleDecision {
  uint64_t workspace_generation = 0;
  std::string api_url;
  std::optional<std::string> token;
};

inline constexpr std::string_view kSyncDisabled = "Sync is disabled for this workspace";
inline constexpr std::string_view kWorkspaceChanged =
    "The workspace, its server or its token changed before this sync began; nothing was sent";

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

// What `get_sync_status` answers.
struct SyncStatus {
  std::string status;
  std::optional<int64_t> last_synced_at;
  int64_t pending_count = 0;
  std::optional<std::string> message;
};

// The status now: "disabled" while synchronisation is off, else "syncing"
// while a cycle runs, else "error" while the last cycle failed or the server
// refused queued changes, else "idle". The count is the queue's rows not on
// the server (pending, and refused ones); the message the last cycle's error
// and, after it, what the server refused and why. Takes `state`, then the
// store, each briefly; a count that cannot be read counts nothing.
SyncStatus read_sync_status(const SyncService& service);

SyncService new_sync_service(std::shared_ptr<store::LocalStore> store, SyncConfig config,
                             HttpOptions http = {});

// Starts the loop on `rt`; it runs until the run time shuts down.
void spawn_sync_loop(framework::Runtime& rt, const SyncService& service);

// Decides a cycle now: what it is for, or the kSyncDisabled error when
// synchronisation is off.
base::Result<CycleDecision> decide_cycle(const SyncService& service);

// One cycle as decided: waits for a running one without holding a worker of
// `rt`; then, when the decision still holds, copies the client and batch size
// under `state`, runs `sync_with_server`, records the outcome and prints its
// line. A decision that no longer holds gives kSyncDisabled or
// kWorkspaceChanged, and nothing is sent, applied or recorded. `done` gets the
// result on a worker of `rt`.
void run_sync_cycle_async(framework::Runtime& rt, const SyncService& service,
                          CycleDecision decision, std::function<void(base::Status)> done);

// The same for a thread of its own, never a worker of the run time: decides
// now, blocks until the cycle lock is its own, checks again and runs.
base::Status run_sync_cycle(const SyncService& service);
// A decision made earlier, run on a thread of its own.
base::Status run_decided_cycle(const SyncService& service, const CycleDecision& decision);

// What `set_active_workspace` does. Switching synchronisation off takes effect
// at once. When the store is to be reopened (`path` given and not empty) or
// `api_url` names another server, the rest waits for a running cycle without
// holding a worker of `rt`: then the store is reopened (a failure is the
// result and leaves the sync state as it was), the switch is set, `api_url`
// taken and the token dropped when it names another server, and the
// workspace's generation bumped. Otherwise everything happens at once. `done`
// gets the result, on a worker of `rt` or on the calling thread.
void set_workspace_async(framework::Runtime& rt, const SyncService& service,
                         std::optional<std::string> path, std::optional<std::string> api_url,
                         bool enabled, std::function<void(base::Status)> done);
// The same for a thread of its own, never a worker of the run time.
base::Status set_workspace(const SyncService& service, const std::optional<std::string>& path,
                           const std::optional<std::string>& api_url, bool enabled);

}  // namespace velquin::sync
