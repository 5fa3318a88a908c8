#include "base/memory.hpp"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace velquin::base {

namespace {

using Clock = std::chrono::steady_clock;

// Long enough for the answer to be sent and its buffers freed.
constexpr auto kDelay = std::chrono::milliseconds(200);

struct Releaser {
  std::mutex mu;
  std::condition_variable wake;
  std::optional<Clock::time_point> due;

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [this] { return due.has_value(); });
      // A later ask moves the moment on.
      while (Clock::now() < *due) wake.wait_until(lock, *due);
      due.reset();
      lock.unlock();
      ReleaseFreeMemory();
      lock.lock();
    }
  }
};

Releaser& releaser() {
  // Never destroyed: the helper thread may still wait on it while the
  // process exits.
  static Releaser* r = [] {
    auto* made = new Releaser;
    std::thread([made] { made->Run(); }).detach();
    return made;
  }();
  return *r;
}

}  // namespace

void ReleaseFreeMemorySoon() {
  Releaser& r = releaser();
  {
    std::lock_guard lock(r.mu);
    r.due = Clock::now() + kDelay;
  }
  r.wake.notify_one();
}

void LimitRetainedMemory() {
  // Blocks from 256 KiB up get their own mapping: the bodies and documents
  // of big work, which are freed whole. Twice that free at an arena's end
  // is handed back as soon as it is freed; malloc_trim would not reach it
  // in any arena but the main one.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 2 * 1024 * 1024);
}

void ReleaseFreeMemory() { ::malloc_trim(0); }

}  // namespace velquin::base
