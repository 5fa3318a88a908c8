// The worker pool that runs request chains and callbacks.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/turn_wait.hpp"
#include "internal/web/internal.hpp"

namespace velquin::web {

namespace {

// What the thread is doing: whether it sleeps in the kernel rather than runs
// or waits for a CPU (the state letter of /proc/self/task/TID/stat, after the
// name in parentheses), and how many times it has been given a CPU (the third
// field of its schedstat). Unknown counts as asleep with no change, so growth
// is never held back.
struct ThreadState {
  bool sleeping = true;
  uint64_t slices = 0;
};

bool readSmall(const char* path, char* buf, size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, buf, size - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  return true;
}

ThreadState readState(int tid) {
  ThreadState st;
  char path[64];
  char buf[256];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
  if (!readSmall(path, buf, sizeof buf)) return st;
  const char* paren = std::strrchr(buf, ')');
  if (paren == nullptr || paren[1] != ' ') return st;
  st.sleeping = paren[2] == 'S' || paren[2] == 'D';
  std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", tid);
  unsigned long long on_cpu = 0, waiting = 0, slices = 0;
  if (readSmall(path, buf, sizeof buf) &&
      std::sscanf(buf, "%llu %llu %llu", &on_cpu, &waiting, &slices) == 3) {
    st.slices = slices;
  }
  return st;
}

// Under load the next task arrives within microseconds, sooner than a sleeping
// thread wakes up; a few workers watch the queue that long before sleeping.
constexpr size_t kMaxSpinners = 2;
constexpr auto kSpinFor = std::chrono::microseconds(50);
// A client that sends its requests in turn has the next one here a few
// hundred microseconds after the last answer left; the first worker to spin
// watches that long, so a run of such requests never waits for a thread to
// wake (on a virtual machine a wake-up costs tens of microseconds, twice:
// the worker's and its CPU's). Not on one or two cores, where the spinning
// would take the CPU the client itself needs.
constexpr auto kWatchFor = std::chrono::microseconds(1000);
bool watchAfterTasks() {
  static const bool many_cores = std::thread::hardware_concurrency() > 2;
  return many_cores;
}
// A task busy this many times `grow_after` counts as stuck whatever it does.
constexpr int kStuckAnyway = 50;

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

WorkerPool::WorkerPool(size_t core_threads, size_t max_threads,
                       std::chrono::microseconds grow_after, std::chrono::milliseconds idle_reap)
    : core_threads_(std::max<size_t>(1, std::min(core_threads, max_threads))),
      max_threads_(max_threads),
      grow_after_(grow_after),
      idle_reap_(idle_reap) {
  supervisor_ = std::thread([this] { Supervise(); });
}

WorkerPool::~WorkerPool() { Stop(); }

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

// The new thread waits for mu_, held here, before it touches its entry.
void WorkerPool::spawnLocked() {
  auto self = workers_.emplace(workers_.end());
  self->thread = std::thread([this, self] { Run(self); });
}

void WorkerPool::Post(std::function<void()> task) {
  std::vector<std::thread> finished;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    queue_.push_back(Task{std::chrono::steady_clock::now(), std::move(task)});
    queued_.store(queue_.size(), std::memory_order_release);
    if (spinning_ >= queue_.size()) {
      // a spinning worker takes it
    } else if (spinning_ + idle_ >= queue_.size()) {
      wake = true;
    } else if (workers_.size() < core_threads_) {
      spawnLocked();
    } else if (supervisor_parked_ && workers_.size() < max_threads_) {
      supervisor_parked_ = false;
      grow_cv_.notify_one();
    }
    finished.swap(exited_);
  }
  // Woken after the lock is let go, the worker does not wake only to wait for it.
  if (wake) work_cv_.notify_one();
  for (auto& t : finished) t.join();
}

void WorkerPool::Supervise() {
  std::unique_lock lock(mu_);
  // Runs until Stop has seen the queue drained, so a queue behind stuck
  // workers is still served while stopping.
  while (!(stopping_ && queue_.empty())) {
    if (queue_.empty() || workers_.size() >= max_threads_) {
      supervisor_parked_ = true;
      grow_cv_.wait(lock);
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    const auto waited = now - queue_.front().queued;
    if (waited < grow_after_) {
      grow_cv_.wait_for(lock, grow_after_ - waited);
      continue;
    }
    // Waiting alone says nothing (a burst of short tasks waits too); only
    // workers held up by their task are made up for: those asleep in the
    // kernel, and any busy for much longer (a long computation, a spin).
    // Their states are read outside the lock.
    size_t starting = 0;  // spawned, not yet running: as good as free
    size_t live = idle_ + spinning_;
    std::vector<std::pair<int, std::chrono::steady_clock::time_point>> old;
    for (const auto& w : workers_) {
      if (w.tid == 0) ++starting;
      if (w.busy_since == std::chrono::steady_clock::time_point::max()) continue;
      const auto busy = now - w.busy_since;
      // One waiting its turn at the database is not held up by its task:
      // a thread added for it would only queue behind it.
      if (busy < grow_after_ || w.turn_waits.load(std::memory_order_relaxed) > 0) {
        ++live;
      } else if (busy < kStuckAnyway * grow_after_) {
        old.emplace_back(w.tid, w.busy_since);
      }
    }
    live += starting;
    lock.unlock();
    // A worker asleep now and at the last look, on the same task and never
    // given a CPU in between, waits for something that takes long. One that
    // woke meanwhile only queues at short locks (the log, the queue, a loop's
    // hand-off), which a crowd of requests makes busy: more threads would
    // queue there too.
    std::unordered_map<int, Sample> seen;
    for (const auto& [tid, since] : old) {
      if (live >= core_threads_) break;
      const ThreadState st = readState(tid);
      bool stuck = false;
      if (st.sleeping) {
        auto it = samples_.find(tid);
        stuck = it != samples_.end() && it->second.since == since && it->second.slices == st.slices;
        seen[tid] = Sample{since, st.slices};
      }
      if (!stuck) ++live;
    }
    samples_ = std::move(seen);
    lock.lock();
    now = std::chrono::steady_clock::now();
    size_t stalled = 0;
    for (const auto& t : queue_) {
      if (now - t.queued < grow_after_) break;
      ++stalled;
    }
    const size_t free = idle_ + spinning_ + starting;
    size_t want = stalled > free ? stalled - free : 0;
    want = std::min(want, live < core_threads_ ? core_threads_ - live : 0);
    for (; want > 0 && workers_.size() < max_threads_; --want) spawnLocked();
    grow_cv_.wait_for(lock, grow_after_);
  }
}

void WorkerPool::Run(WorkerList::iterator self) {
  std::unique_lock lock(mu_);
  self->tid = static_cast<int>(::syscall(SYS_gettid));
  base::SetTurnWaitCounter(&self->turn_waits);
  for (;;) {
    bool reap = false;
    while (queue_.empty() && !stopping_) {
      if (spinning_ < kMaxSpinners) {
        const auto spin_for = spinning_ == 0 && watchAfterTasks() ? kWatchFor : kSpinFor;
        ++spinning_;
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + spin_for;
        for (int i = 0; queued_.load(std::memory_order_acquire) == 0; ++i) {
          cpuRelax();
          if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
        }
        lock.lock();
        --spinning_;
        if (!queue_.empty() || stopping_) break;
      }
      ++idle_;
      const bool timed_out = work_cv_.wait_for(lock, idle_reap_) == std::cv_status::timeout;
      --idle_;
      if (timed_out && queue_.empty()) {
        reap = true;
        break;
      }
    }
    if (reap || queue_.empty()) break;
    auto task = std::move(queue_.front().fn);
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_release);
    self->busy_since = std::chrono::steady_clock::now();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // Tasks catch their own faults; one that escapes ends that task alone.
      try {
        if (on_fault_) on_fault_(WhatOf(std::current_exception()));
      } catch (...) {
      }
    }
    task = nullptr;  // captured state is released outside the lock
    lock.lock();
    self->busy_since = std::chrono::steady_clock::time_point::max();
  }
  base::SetTurnWaitCounter(nullptr);
  exited_.push_back(std::move(self->thread));
  workers_.erase(self);
  exit_cv_.notify_all();
}

void WorkerPool::Stop() {
  std::vector<std::thread> finished;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_cv_.notify_all();
    grow_cv_.notify_all();
    exit_cv_.wait(lock, [this] { return workers_.empty(); });
    grow_cv_.notify_all();
    finished.swap(exited_);
  }
  if (supervisor_.joinable()) supervisor_.join();
  for (auto& t : finished) t.join();
}

}  // namespace velquin::web
