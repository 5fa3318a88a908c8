// A thread's mark that it waits its turn at a resource only a few callers can
// use at once (the one SQLite connection, the PostgreSQL pool's connections).
// Such a waiter is not held up by its own task: more threads would only queue
// behind it, so the web worker pool does not count it as stuck and adds no
// thread for it.
//
// Threads: the counter is per thread. A pool sets it on its worker threads
// once, before their first task, and reads it from another thread; TurnWait
// touches only the calling thread's counter. A thread without a counter (not
// a pool worker) marks nothing.
#pragma once

#include <atomic>

namespace velquin::base {

namespace turn_wait_detail {
inline thread_local std::atomic<int>* counter = nullptr;
}  // namespace turn_wait_detail

// Installs the counter that TurnWait scopes on this thread raise; it must
// outlive every TurnWait on the thread. nullptr removes it.
inline void SetTurnWaitCounter(std::atomic<int>* counter) { turn_wait_detail::counter = counter; }

// Marks the calling thread for its lifetime; put it around the blocking wait
// alone, not around the work done once the turn has come.
class TurnWait {
 public:
  TurnWait() : counter_(turn_wait_detail::counter) {
    if (counter_ != nullptr) counter_->fetch_add(1, std::memory_order_relaxed);
  }
  ~TurnWait() {
    if (counter_ != nullptr) counter_->fetch_sub(1, std::memory_order_relaxed);
  }
  TurnWait(const TurnWait&) = delete;
  TurnWait& operator=(const TurnWait&) = delete;

 private:
  std::atomic<int>* counter_;
};

}  // namespace velquin::base
