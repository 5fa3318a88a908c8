// A small plugin host for the plugins' tests: tasks run on threads of their
// own (joined when the host goes), main-thread work is queued for the test to
// run, and events sent to pages are recorded. `Answer` is a reply whose
// result a test waits for.
//
// Owner: h-plugins (tests only). Thread safety: every member may be called
// from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/framework/plugin.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::framework::testing {

class TestHost : public PluginHost {
 public:
  ~TestHost() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  void run_task(std::function<void()> task) override {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(task));
  }
  void run_on_main(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    main_queue_.push_back(std::move(fn));
  }
  bool emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(label), std::string(event), payload});
    return true;
  }
  // Runs what was queued for the main thread; the count run.
  int drain_main() {
    int n = 0;
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        if (main_queue_.empty()) return n;
        fn = std::move(main_queue_.front());
        main_queue_.pop_front();
      }
      fn();
      ++n;
    }
  }

  struct Emitted {
    std::string label, event;
    Json payload;
  };
  std::vector<Emitted> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::deque<std::function<void()>> main_queue_;
  std::vector<Emitted> events_;
};

// The answer of one call, waited for by the test.
class Answer {
 public:
  Reply reply() {
    return Reply([this](CallResult result) {
      std::lock_guard lock(mu_);
      result_ = std::move(result);
      cv_.notify_all();
    });
  }
  // Nothing when no answer came within `timeout`.
  std::optional<CallResult> wait(std::chrono::milliseconds timeout = velquin::test::kSafetyNet) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return result_.has_value(); });
    return result_;
  }
  std::optional<CallResult> peek() {
    std::lock_guard lock(mu_);
    return result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<CallResult> result_;
};

inline PluginCall make_call(std::string command, Json args, Scopes scopes, Answer& answer,
                            std::string window = "main") {
  return PluginCall{std::move(window), std::move(command), std::move(args), std::move(scopes),
                    answer.reply()};
}

}  // namespace velquin::framework::testing
