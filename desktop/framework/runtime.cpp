/*
 * Runs tasks on a fixed pool of workers fed from one first-in, first-out queue. A separate thread
 * sleeps until the earliest delayed task is due and moves it into that queue, so delayed work also
 * runs on the workers. One mutex guards the queue, the timer heap and the stop flag. Shutdown
 * drops waiting timers but lets queued tasks finish. `FifoLock` grants ownership in order of
 * request, by waking a blocked thread or by spawning a task.
 */
#include "desktop/framework/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

#include "base/log.hpp"

namespace velquin::framework {

// Shared by the handle, the heap entry and the queued task; atomic because `cancel` does not take
// the run time's mutex.
struct Timer::State {
  std::atomic<bool> cancelled{false};
};

void Timer::cancel() const {
  if (state_) state_->cancelled.store(true);
}
bool Timer::cancelled() const { return state_ && state_->cancelled.load(); }

namespace {
thread_local const Runtime* current_runtime = nullptr;
}

std::size_t Runtime::default_workers() {
  // `hardware_concurrency` may return 0 when the count is unknown; the minimum covers that, so 0
  // or 2 gives 4 and 16 gives 16.
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

Runtime::Runtime(std::size_t workers) {
  if (workers == 0) workers = default_workers();
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { worker_loop(); });
  timer_thread_ = std::thread([this] { timer_loop(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    timers_.clear();
  }
  work_cv_.notify_all();
  timer_cv_.notify_all();
  if (timer_thread_.joinable() && timer_thread_.get_id() != std::this_thread::get_id())
    timer_thread_.join();
  for (auto& t : threads_) {
    // A task that shuts its own run time down cannot join its own thread.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  std::lock_guard lock(mu_);
  threads_.clear();
}

void Runtime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    // After shutdown has begun, a new task is dropped silently and never runs.
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  work_cv_.notify_one();
}

Timer Runtime::delay(std::chrono::steady_clock::duration after, std::function<void()> task) {
  auto state = std::make_shared<Timer::State>();
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      state->cancelled.store(true);
      return Timer(state);
    }
    timers_.push_back({std::chrono::steady_clock::now() + after, seq_++, state, std::move(task)});
    std::push_heap(timers_.begin(), timers_.end(), Later{});
  }
  // The new entry may be due before the one the timer thread is sleeping for, so it must wake and
  // look again.
  timer_cv_.notify_one();
  return Timer(state);
}

bool Runtime::on_worker() const { return current_runtime == this; }

void Runtime::worker_loop() {
  current_runtime = this;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // An empty queue can get past the wait only while stopping.
      if (queue_.empty()) return;  // stopping, and the queue is drained
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // A task that throws is logged and dropped; the worker goes on. Command
    // steps catch their own first, so their call is rejected too.
    try {
      task();
    } catch (const std::exception& e) {
      base::log::Printf("velquin: a task of the run time failed: {}", e.what());
    } catch (...) {
      base::log::Print("velquin: a task of the run time failed with an unknown exception");
    }
  }
}

void Runtime::timer_loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (timers_.empty()) {
      timer_cv_.wait(lock);
      continue;
    }
    auto due = timers_.front().due;
    if (std::chrono::steady_clock::now() < due) {
      timer_cv_.wait_until(lock, due);
      continue;
    }
    std::pop_heap(timers_.begin(), timers_.end(), Later{});
    TimerEntry e = std::move(timers_.back());
    timers_.pop_back();
    if (e.state->cancelled.load()) continue;
    // A timer whose task was queued counts as fired; cancel() no longer stops it.
    queue_.push_back([state = e.state, task = std::move(e.task)] {
      // Read again when a worker starts the task, so a cancel that comes between queueing and
      // start still keeps it from running.
      if (!state->cancelled.load()) task();
    });
    work_cv_.notify_one();
  }
}

namespace detail {

void FifoLock::lock() {
  std::unique_lock l(mu_);
  if (!held_ && waiters_.empty()) {
    held_ = true;
    return;
  }
  // Lives on this thread's stack; `unlock` takes the entry off the list before setting it, and
  // `held_` stays true throughout the handover.
  bool ready = false;
  waiters_.push_back({&ready, nullptr, {}});
  cv_.wait(l, [&] { return ready; });
}

bool FifoLock::try_lock() {
  std::lock_guard l(mu_);
  if (held_ || !waiters_.empty()) return false;
  held_ = true;
  return true;
}

// The callback runs as a task with the lock already held, never inside this call, and the lock
// stays held until `unlock` is called.
void FifoLock::lock_async(Runtime& rt, std::function<void()> granted) {
  {
    std::unique_lock l(mu_);
    if (held_ || !waiters_.empty()) {
      waiters_.push_back({nullptr, &rt, std::move(granted)});
      return;
    }
    held_ = true;
  }
  rt.spawn(std::move(granted));
}

std::size_t FifoLock::waiting() const {
  std::lock_guard l(mu_);
  return waiters_.size();
}

void FifoLock::unlock() {
  std::unique_lock l(mu_);
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  // Ownership passes straight to the next requester, so nobody can cut in.
  Waiter next = std::move(waiters_.front());
  waiters_.pop_front();
  if (next.ready) {
    *next.ready = true;
    l.unlock();
    // Blocked threads share one condition variable and each tests its own flag, so waking just one
    // could pick the wrong thread.
    cv_.notify_all();
  } else {
    l.unlock();
    next.rt->spawn(std::move(next.granted));
  }
}

}  // namespace detail
}  // namespace velquin::framework
