// How a test waits. kSafetyNet is how long a test waits for something that must happen: a
// safety net that only a hang reaches, so a passing run never comes near it however slow or
// loaded the machine. A Gate holds slow work (a test server's answer, a database call, a child)
// until the test opens it, in place of work sized to be "slow enough". A Gate may be opened and
// waited on from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velquin::test {

inline constexpr std::chrono::milliseconds kSafetyNet = std::chrono::seconds(60);

class Gate {
 public:
  // Lets every waiter through, now and from then on.
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // True once the gate is open; false only when `within` passed first.
  bool Wait(std::chrono::milliseconds within = kSafetyNet) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return open_; });
  }
  bool IsOpen() const {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace velquin::test
