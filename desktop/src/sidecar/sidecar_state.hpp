// The shell's record of its sidecar child (`SidecarState`) and the lock it
// lives in. The lock is a blocking mutex that remembers a holder that failed:
// when an exception leaves a scope that holds it, later users get the error
// "poisoned lock: another task failed inside" instead of a state left half
// written.
//
// Thread safety: `SharedSidecarState` may be used from any thread; every read
// or write of the record happens through a `Lock`, held only for a few field
// operations (set-up holds it from storing the child until it returns).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.hpp"

namespace velquin::sidecar {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// The running sidecar as the child-process plugin hands it over: its process
// id and the way to kill it.
class SidecarChild {
 public:
  SidecarChild(int pid, std::function<void()> kill) : pid_(pid), kill_(std::move(kill)) {}
  int pid() const { return pid_; }
  // Kills the process; a child that has already ended is no error.
  void kill() const {
    if (kill_) kill_();
  }

 private:
  int pid_;
  std::function<void()> kill_;
};

struct SidecarState {
  std::optional<SidecarChild> child;  // set by set-up, taken on close
  std::optional<uint16_t> port;       // set by a run's output reader, once; never cleared
};

class SharedSidecarState {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ == nullptr) return;
      // Leaving by an exception marks the state failed for everyone after us.
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
    }
    SidecarState* operator->() const { return &owner_->state_; }
    SidecarState& operator*() const { return owner_->state_; }

   private:
    friend class SharedSidecarState;
    explicit Lock(SharedSidecarState* owner)
        : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    SharedSidecarState* owner_;
    int exceptions_;
  };

  // Waits for the lock; the poisoned-lock error when an earlier holder failed.
  base::Result<Lock> lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      return base::fail(std::string(kPoisonedLock));
    }
    return Lock(this);
  }

  bool poisoned() {
    std::lock_guard l(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  SidecarState state_;     // guarded by mutex_
};

}  // namespace velquin::sidecar
