// How a test waits. kSafetyNet is how long a test waits for something that must happen: a
// safety net that only a hang reaches, so a passing run never comes near it however slow or
// loaded the machine. A Gate holds slow work (a test server's answer, a database call, a child)
// until the test opens it, in place of work sized to be "slow enough". WaitUntil is for a state the
// test cannot be told of (another program's lock, a thread's blocked call): it looks until the
// state holds, so how often it looks decides nothing, and only the safety net ends it. A Gate may
// be opened and waited on from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velquin::test {

inline constexpr std::chrono::milliseconds kSafetyNet = std::chrono::seconds(60);

// True once `done()` holds; false only when `within` passed first.
template <typename Pred>
bool WaitUntil(Pred&& done, std::chrono::milliseconds within = kSafetyNet) {
  const auto give_up = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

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
