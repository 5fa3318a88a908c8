// Test aid: what another thread of this process is blocked in, read from
// /proc/self/task/TID/syscall. A test waits until a thread really waits (for
// a lock, in a sleep) before it lets that thread go, in place of sleeping
// "long enough" and hoping the thread got there. Linux only; tests only.
//
// Thread safety: any function from any thread.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>

#include "tests/harness/waits.hpp"

namespace velquin::test {

// Blocked on a lock or a condition variable.
inline constexpr std::initializer_list<long> kLockWait = {SYS_futex};
// Asleep for a time (usleep, sleep_for).
inline constexpr std::initializer_list<long> kTimedSleep = {SYS_nanosleep, SYS_clock_nanosleep};

// The calling thread's id, as the probe names threads.
inline int current_tid() { return static_cast<int>(::gettid()); }

// The system call `tid` is blocked in; nothing while it runs or once it has ended.
inline std::optional<long> blocked_syscall(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long call = -1;
  if (!(in >> call) || call < 0) return std::nullopt;
  return call;
}

// Waits until `tid` is blocked in one of `calls`, or until `done` holds (the
// thread got past the point it should have waited at). True for the first,
// false for the second or when the safety net ran out.
inline bool wait_until_blocked(int tid, std::initializer_list<long> calls,
                               const std::function<bool()>& done = nullptr) {
  bool blocked = false;
  WaitUntil([&] {
    if (auto call = blocked_syscall(tid)) {
      for (long c : calls) blocked = blocked || *call == c;
    }
    return blocked || (done && done());
  });
  return blocked;
}

}  // namespace velquin::test
