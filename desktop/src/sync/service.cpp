#include "desktop/src/sync/service.hpp"

#include <algorithm>
#include <ctime>
#include <exception>
#include <functional>
#include <utility>

#include "desktop/src/store/queries.hpp"
#include "desktop/src/store/stdout_line.hpp"
#include "desktop/src/sync/cycle.hpp"

namespace velquin::sync {

void WakeSignal::wake() {
  std::function<void(bool)> waiter;
  framework::Runtime* rt = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!waiter_) {
      pending_ = true;
      return;
    }
    waiter = std::exchange(waiter_, nullptr);
    rt = rt_;
    timer_.cancel();
  }
  rt->spawn([waiter = std::move(waiter)] { waiter(true); });
}

void WakeSignal::wait(framework::Runtime& rt, std::chrono::seconds after,
                      std::function<void(bool)> done) {
  std::lock_guard lock(mu_);
  if (pending_) {
    pending_ = false;
    rt.spawn([done = std::move(done)] { done(true); });
    return;
  }
  const uint64_t gen = ++generation_;
  rt_ = &rt;
  waiter_ = std::move(done);
  timer_ = rt.delay(after, [weak = weak_from_this(), gen] {
    auto self = weak.lock();
    if (!self) return;
    std::function<void(bool)> waiter;
    {
      std::lock_guard inner(self->mu_);
      if (gen != self->generation_ || !self->waiter_) return;  // a wake-up came first
      waiter = std::exchange(self->waiter_, nullptr);
    }
    waiter(false);
  });
}

namespace {
std::string refusal_message(const store::RefusedSyncItems& r) {
  const std::string first = r.item_type + " " + r.item_id + ": " + r.reason;
  if (r.count == 1) {
    return "1 change was refused by the team server (" + first +
           "); it is sent again when the record is edited";
  }
  return std::to_string(r.count) + " changes were refused by the team server (the first: " + first +
         "); each is sent again when its record is edited";
}
}  // namespace

SyncStatus read_sync_status(const SyncService& service) {
  SyncStatus status;
  std::optional<std::string> refusal;
  auto st = service.state->lock();
  {
    auto held = service.store->lock();
    status.pending_count = store::count_pending_sync_items(held.conn()).value_or(0);
    if (auto refused = store::refused_sync_items(held.conn()); refused && refused->count > 0) {
      status.pending_count += refused->count;
      refusal = refusal_message(*refused);
    }
  }
  status.status = !st->enabled                ? "disabled"
                  : st->syncing               ? "syncing"
                  : st->last_error || refusal ? "error"
                                              : "idle";
  status.last_synced_at = st->last_sync;
  status.message = st->last_error;
  if (refusal) status.message = status.message ? *status.message + "; " + *refusal : *refusal;
  return status;
}

SyncService new_sync_service(std::shared_ptr<store::LocalStore> store, SyncConfig config,
                             HttpOptions http) {
  SyncServiceState state;
  state.client = new_sync_client(config.api_url, std::move(http));
  state.config = std::move(config);
  return SyncService{
      std::move(store), std::make_shared<framework::AsyncMutex<SyncServiceState>>(std::move(state)),
      std::make_shared<WakeSignal>(), std::make_shared<framework::AsyncMutex<int>>()};
}

namespace {

using CycleGuard = framework::AsyncMutex<int>::Guard;

std::optional<std::string> token_of(const SyncClient& client) {
  if (!client.token) return std::nullopt;
  return client.token->lock()->token;
}

// The cycle once the cycle lock is held: the decision is checked again first.
base::Status run_locked_cycle(const SyncService& service, const CycleDecision& decision) {
  SyncClient client;
  uint64_t batch = 0;
  {
    auto st = service.state->lock();
    if (!st->enabled) return base::fail(std::string(kSyncDisabled));
    if (st->workspace_generation != decision.workspace_generation ||
        st->client.base_url != decision.api_url || token_of(st->client) != decision.token) {
      return base::fail(std::string(kWorkspaceChanged));
    }
    st->syncing = true;
    client = st->client;
    batch = st->config.batch_size;
  }
  base::Status result;
  try {
    result = sync_with_server(client, *service.store, batch);
  } catch (...) {
    service.state->lock()->syncing = false;
    throw;
  }
  auto st = service.state->lock();
  st->syncing = false;
  if (result) {
    st->last_sync = static_cast<int64_t>(std::time(nullptr));
    st->last_error.reset();
    store::print_line("✓ Sync completed successfully");
  } else {
    st->last_error = result.error().text();
    store::print_line("✗ Sync failed: " + result.error().text());
  }
  return result;
}

// A step run on a worker once a lock was granted: whatever it throws becomes
// its error, so the one waiting for it is always answered.
base::Status contained(const char* what, const std::function<base::Status()>& step) {
  try {
    return step();
  } catch (const std::exception& e) {
    return base::fail(std::string(what) + " failed: " + e.what());
  } catch (...) {
    return base::fail(std::string(what) + " failed with an unknown exception");
  }
}

struct SwitchStart {
  uint64_t seq = 0;
  bool was_enabled = false;
  bool waits = false;  // for the cycle lock
};

bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

void print_switch(bool enabled) {
  store::print_line(std::string("Sync service workspace updated: enabled = ") +
                    (enabled ? "true" : "false"));
}

// A switch's first step, before any wait: off is off at once. A switch that
// neither reopens the store nor names another server is whole here.
SwitchStart begin_switch(const SyncService& service, const std::optional<std::string>& path,
                         const std::optional<std::string>& api_url, bool enabled) {
  auto st = service.state->lock();
  SwitchStart start{++st->switches_begun, st->enabled, false};
  start.waits = given(path) || (given(api_url) && *api_url != st->client.base_url);
  if (!start.waits) {
    st->enabled = enabled;
    if (given(api_url)) st->config.api_url = *api_url;
    print_switch(enabled);
  } else if (!enabled) {
    st->enabled = false;
  }
  return start;
}

// The rest, with the cycle lock held: no cycle runs while the file or the
// server changes under it.
base::Status finish_switch(const SyncService& service, const SwitchStart& start,
                           const std::optional<std::string>& path,
                           const std::optional<std::string>& api_url, bool enabled) {
  if (given(path)) {
    base::Status opened;
    {
      auto held = service.store->lock();
      opened = store::open_database(held, *path);
    }
    if (!opened) {
      auto st = service.state->lock();
      // The store may stand on either file now: a cycle decided before runs nothing.
      ++st->workspace_generation;
      if (st->switches_begun == start.seq) st->enabled = start.was_enabled;
      return opened;
    }
  }
  auto st = service.state->lock();
  if (st->switches_begun == start.seq) st->enabled = enabled;
  if (given(api_url)) {
    // A token was given for one server only; it never travels to another.
    if (*api_url != st->client.base_url) st->client.set_token(std::nullopt);
    st->config.api_url = *api_url;
    st->client.base_url = *api_url;
  }
  ++st->workspace_generation;
  print_switch(enabled);
  return {};
}

}  // namespace

base::Result<CycleDecision> decide_cycle(const SyncService& service) {
  auto st = service.state->lock();
  if (!st->enabled) return base::fail(std::string(kSyncDisabled));
  return CycleDecision{st->workspace_generation, st->client.base_url, token_of(st->client)};
}

void run_sync_cycle_async(framework::Runtime& rt, const SyncService& service,
                          CycleDecision decision, std::function<void(base::Status)> done) {
  service.cycle->lock_async(
      rt, [service, decision = std::move(decision), done = std::move(done)](CycleGuard held) {
        auto result =
            contained("The sync cycle", [&] { return run_locked_cycle(service, decision); });
        held.release();
        done(std::move(result));
      });
}

base::Status run_decided_cycle(const SyncService& service, const CycleDecision& decision) {
  auto one_at_a_time = service.cycle->lock();
  return run_locked_cycle(service, decision);
}

base::Status run_sync_cycle(const SyncService& service) {
  auto decision = decide_cycle(service);
  if (!decision) return base::fail(decision.error());
  return run_decided_cycle(service, *decision);
}

void set_workspace_async(framework::Runtime& rt, const SyncService& service,
                         std::optional<std::string> path, std::optional<std::string> api_url,
                         bool enabled, std::function<void(base::Status)> done) {
  const SwitchStart start = begin_switch(service, path, api_url, enabled);
  if (!start.waits) return done({});
  service.cycle->lock_async(rt, [service, start, path = std::move(path),
                                 api_url = std::move(api_url), enabled,
                                 done = std::move(done)](CycleGuard held) {
    auto result = contained("The workspace switch", [&] {
      return finish_switch(service, start, path, api_url, enabled);
    });
    held.release();
    done(std::move(result));
  });
}

base::Status set_workspace(const SyncService& service, const std::optional<std::string>& path,
                           const std::optional<std::string>& api_url, bool enabled) {
  const SwitchStart start = begin_switch(service, path, api_url, enabled);
  if (!start.waits) return {};
  auto one_at_a_time = service.cycle->lock();
  return finish_switch(service, start, path, api_url, enabled);
}

namespace {

// The loop holds the service weakly: dropping the last owner ends it.
struct WeakService {
  std::weak_ptr<store::LocalStore> store;
  std::weak_ptr<framework::AsyncMutex<SyncServiceState>> state;
  std::weak_ptr<WakeSignal> wake;
  std::weak_ptr<framework::AsyncMutex<int>> cycle;
  explicit WeakService(const SyncService& s)
      : store(s.store), state(s.state), wake(s.wake), cycle(s.cycle) {}
  std::optional<SyncService> lock() const {
    SyncService s{store.lock(), state.lock(), wake.lock(), cycle.lock()};
    if (!s.store || !s.state || !s.wake || !s.cycle) return std::nullopt;
    return s;
  }
};

// One turn of the loop: read the period, wait, and on the period's end run a
// cycle when synchronisation is on. The wait is a timer and the wait for the
// cycle lock a queued continuation, so no worker is held between turns.
void sync_loop_turn(framework::Runtime& rt, const WeakService& weak) {
  auto service = weak.lock();
  if (!service) return;
  uint64_t period = 0;
  {
    auto st = service->state->lock();
    period = st->config.sync_interval_secs;
  }
  period = std::clamp(period, kMinSyncIntervalSecs, kMaxWaitSecs);
  service->wake->wait(rt, std::chrono::seconds(period), [&rt, weak](bool woken) {
    if (!woken) {
      auto service = weak.lock();
      if (!service) return;
      if (auto decision = decide_cycle(*service)) {
        // The result is dropped: the cycle has recorded it.
        run_sync_cycle_async(rt, *service, std::move(*decision),
                             [&rt, weak](const base::Status&) { sync_loop_turn(rt, weak); });
        return;
      }
    }
    sync_loop_turn(rt, weak);
  });
}

}  // namespace

void spawn_sync_loop(framework::Runtime& rt, const SyncService& service) {
  rt.spawn([&rt, weak = WeakService(service)] { sync_loop_turn(rt, weak); });
}

}  // namespace velquin::sync
