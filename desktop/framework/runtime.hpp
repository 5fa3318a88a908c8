// The framework's asynchronous run time: a fixed pool of worker threads for
// the commands that run as tasks, the sidecar reader, the sync loop and the
// clipboard monitor; FIFO asynchronous mutexes; and timers, so a task that
// waits for a delay holds no worker in between.
//
// Owner: the framework (desktop/framework). The `App` owns one `Runtime`;
// tests may make their own.
//
// Thread safety: every member of `Runtime`, `Timer` and `AsyncMutex` may be
// called from any thread. A task runs on exactly one worker. A task that
// blocks (a pipe read, a lock taken with `AsyncMutex::lock`) keeps its worker
// for that time, so long waits go through `delay` or `lock_async` instead.
// Never call a blocking `lock` on the GTK main thread, and on a worker do not
// block in `lock` on a mutex that `lock_async` continuations also wait for:
// with every worker blocked behind a queued continuation, nothing would run
// it. Pick one style per mutex on the pool (threads of their own may block).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace velquin::framework {

class Runtime;

// A pending delay. Copies share the same timer; cancel() before it fires
// keeps its task from running (a task already running is not stopped).
class Timer {
 public:
  Timer() = default;
  void cancel() const;
  bool cancelled() const;

 private:
  friend class Runtime;
  struct State;
  explicit Timer(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  // `workers` threads, fixed for the life of the run time; 0 picks
  // default_workers().
  explicit Runtime(std::size_t workers = 0);
  // Stops the timers, lets the workers finish the queued tasks, joins them.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // At least 4, else the number of cores.
  static std::size_t default_workers();
  std::size_t worker_count() const { return threads_.size(); }

  // Queues `task` for a worker; tasks start in the order they were queued.
  // After shutdown() the task is dropped. A task that throws is logged in one
  // line and dropped; its worker goes on.
  void spawn(std::function<void()> task);
  // Queues `task` once `after` has passed; no thread waits meanwhile.
  Timer delay(std::chrono::steady_clock::duration after, std::function<void()> task);
  // True on one of this run time's worker threads.
  bool on_worker() const;
  // Stops accepting tasks, drops pending timers, finishes the queued tasks
  // and joins the workers. Idempotent; called by the destructor.
  void shutdown();

 private:
  void worker_loop();
  void timer_loop();

  struct TimerEntry {
    std::chrono::steady_clock::time_point due;
    std::uint64_t seq;
    std::shared_ptr<Timer::State> state;
    std::function<void()> task;
  };
  struct Later {
    bool operator()(const TimerEntry& a, const TimerEntry& b) const {
      return a.due != b.due ? a.due > b.due : a.seq > b.seq;
    }
  };

  std::mutex mu_;  // guards queue_, timers_, seq_, stopping_
  std::condition_variable work_cv_;
  std::condition_variable timer_cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<TimerEntry> timers_;  // a heap ordered by Later
  std::uint64_t seq_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::thread timer_thread_;
};

namespace detail {

// The lock behind AsyncMutex: granted strictly in order of request, whether
// the requester blocks a thread or queues a continuation.
class FifoLock {
 public:
  // Blocks the calling thread until the lock is granted.
  void lock();
  bool try_lock();
  // `granted` runs on `rt`'s workers once the lock is this requester's.
  void lock_async(Runtime& rt, std::function<void()> granted);
  void unlock();
  // How many requesters wait now, blocked threads and queued continuations alike.
  std::size_t waiting() const;

 private:
  struct Waiter {
    bool* ready = nullptr;  // a blocked thread's flag
    Runtime* rt = nullptr;  // or a continuation
    std::function<void()> granted;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace detail

// A value behind a FIFO lock. A Guard owns the lock until it is destroyed or
// moved from; lock_async hands the Guard to a task on the run time.
template <class T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }
    void release() {
      if (m_) std::exchange(m_, nullptr)->lock_.unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_;
  };

  AsyncMutex() = default;
  explicit AsyncMutex(T value) : value_(std::move(value)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Blocks the calling thread (not the main thread) until granted.
  Guard lock() {
    lock_.lock();
    return Guard(this);
  }
  std::optional<Guard> try_lock() {
    if (!lock_.try_lock()) return std::nullopt;
    return Guard(this);
  }
  // Runs `fn` with the guard on a worker of `rt` once granted; no thread
  // waits meanwhile. The mutex must outlive the call.
  void lock_async(Runtime& rt, std::function<void(Guard)> fn) {
    lock_.lock_async(rt, [this, fn = std::move(fn)]() mutable { fn(Guard(this)); });
  }
  // How many requesters wait behind the holder at this moment: a figure for
  // tests and diagnostics, stale as soon as it is read.
  std::size_t waiting() const { return lock_.waiting(); }

 private:
  detail::FifoLock lock_;
  T value_{};
};

}  // namespace velquin::framework
