#include "desktop/src/sync/service.hpp"

#include <algorithm>
#include <ctime>
#include <utility>

#include "desktop/src/store/stdout_line.hpp"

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

SyncService new_sync_service(std::shared_ptr<store::LocalStore> store, SyncConfig config,
                             HttpOptions http) {
  SyncServiceState state;
  state.client = new_sync_client(config.api_url, std::move(http));
  state.config = std::move(config);
  return SyncService{
      std::move(store), std::make_shared<framework::AsyncMutex<SyncServiceState>>(std::move(state)),
      std::make_shared<WakeSignal>(), std::make_shared<framework::AsyncMutex<int>>()};
}

base::Status run_sync_cycle(const SyncService& service) {
  auto one_at_a_time = service.cycle->lock();
  SyncClient client;
  uint64_t batch = 0;
  {
    auto st = service.state->lock();
    st->syncing = true;
    client = st->client;
    batch = st->config.batch_size;
  }
  auto result = sync_with_server(client, *service.store, batch);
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

base::Status set_workspace(const SyncService& service, const std::optional<std::string>& path,
                           const std::optional<std::string>& api_url, bool enabled) {
  // A running cycle ends before the file or the server changes under it.
  auto one_at_a_time = service.cycle->lock();
  if (path && !path->empty()) {
    auto held = service.store->lock();
    if (auto st = store::open_database(held, *path); !st) return st;
  }
  auto st = service.state->lock();
  st->enabled = enabled;
  if (api_url && !api_url->empty()) {
    // A token was given for one server only; it never travels to another.
    if (*api_url != st->client.base_url) st->client.set_token(std::nullopt);
    st->config.api_url = *api_url;
    st->client.base_url = *api_url;
  }
  store::print_line(std::string("Sync service workspace updated: enabled = ") +
                    (enabled ? "true" : "false"));
  return {};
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
// cycle when synchronisation is on. The wait is a timer, so no worker is held
// between turns.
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
      bool enabled = false;
      {
        auto st = service->state->lock();
        enabled = st->enabled;
      }
      if (enabled) (void)run_sync_cycle(*service);
    }
    sync_loop_turn(rt, weak);
  });
}

}  // namespace

void spawn_sync_loop(framework::Runtime& rt, const SyncService& service) {
  rt.spawn([&rt, weak = WeakService(service)] { sync_loop_turn(rt, weak); });
}

}  // namespace velquin::sync
