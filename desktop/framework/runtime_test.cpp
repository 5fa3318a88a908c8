#include "desktop/framework/runtime.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <vector>

#include "desktop/framework/test_thread_probe.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::framework {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, DelayHoldsNoWorkerAndCancelStopsIt) {
  Runtime rt(1);
  // A delay that does not come due while the test runs: the only worker is
  // still free for a task.
  std::atomic<bool> far_ran{false};
  Timer far = rt.delay(24h, [&] { far_ran = true; });
  std::promise<void> quick;
  rt.spawn([&] { quick.set_value(); });
  ASSERT_EQ(quick.get_future().wait_for(test::kSafetyNet), std::future_status::ready);
  EXPECT_FALSE(far_ran);

  // A cancelled delay never runs; one due later runs, not before its time.
  std::atomic<bool> cancelled_ran{false};
  std::promise<std::chrono::steady_clock::time_point> slow;
  auto t0 = std::chrono::steady_clock::now();
  Timer c = rt.delay(50ms, [&] { cancelled_ran = true; });
  c.cancel();
  rt.delay(300ms, [&] { slow.set_value(std::chrono::steady_clock::now()); });
  auto fired = slow.get_future();
  ASSERT_EQ(fired.wait_for(test::kSafetyNet), std::future_status::ready);
  EXPECT_GE(fired.get() - t0, 300ms);
  // The cancelled one was due first: on the only worker it would have run
  // before the later one.
  EXPECT_FALSE(cancelled_ran);
  EXPECT_TRUE(c.cancelled());
  far.cancel();
}

TEST(Runtime, ShutdownFinishesQueuedTasksThenDropsNewOnes) {
  std::atomic<int> ran{0};
  {
    Runtime rt(2);
    for (int i = 0; i < 100; ++i) rt.spawn([&] { ++ran; });
    rt.shutdown();
    rt.spawn([&] { ran += 1000; });
  }
  EXPECT_EQ(ran, 100);
}

TEST(AsyncMutex, GrantsInOrderOfRequestForThreadsAndTasksAlike) {
  Runtime rt(4);
  AsyncMutex<std::vector<int>> m;
  auto first = m.lock();  // everyone else queues behind this holder
  std::latch done(6);
  std::vector<std::thread> threads;
  std::array<std::atomic<int>, 6> tids{};
  // Requests 0..5 alternate between blocked threads and queued tasks; each
  // is made once the previous one queued (a thread is seen waiting).
  for (int i = 0; i < 6; ++i) {
    if (i % 2 == 0) {
      threads.emplace_back([&, i] {
        tids[i] = test::current_tid();
        tids[i].notify_one();
        auto g = m.lock();
        g->push_back(i);
        done.count_down();
      });
      tids[i].wait(0);
      EXPECT_TRUE(test::wait_until_blocked(tids[i], test::kLockWait)) << i;
    } else {
      m.lock_async(rt, [&, i](AsyncMutex<std::vector<int>>::Guard g) {
        g->push_back(i);
        done.count_down();
      });
    }
  }
  EXPECT_FALSE(m.try_lock().has_value());
  EXPECT_EQ(m.waiting(), 6u);  // blocked threads and queued tasks alike
  first.release();
  done.wait();
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.waiting(), 0u);
  auto g = m.lock();
  EXPECT_EQ(*g, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(AsyncMutex, WaitingTasksHoldNoWorker) {
  // One worker, a held lock and a queued lock_async: the worker stays free.
  Runtime rt(1);
  AsyncMutex<int> m(0);
  auto held = m.lock();
  std::promise<void> granted;
  m.lock_async(rt, [&](AsyncMutex<int>::Guard g) {
    *g += 1;
    granted.set_value();
  });
  std::promise<void> other;
  rt.spawn([&] { other.set_value(); });
  ASSERT_EQ(other.get_future().wait_for(test::kSafetyNet), std::future_status::ready);
  held.release();
  ASSERT_EQ(granted.get_future().wait_for(test::kSafetyNet), std::future_status::ready);
  EXPECT_EQ(*m.lock(), 1);
}

TEST(AsyncMutex, ExcludesUnderContention) {
  Runtime rt(4);
  AsyncMutex<long> m(0);
  std::latch done(4000);
  for (int i = 0; i < 2000; ++i) {
    m.lock_async(rt, [&](AsyncMutex<long>::Guard g) {
      long v = *g;
      *g = v + 1;
      done.count_down();
    });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto g = m.lock();
        long v = *g;
        *g = v + 1;
        done.count_down();
      }
    });
  }
  done.wait();
  for (auto& t : threads) t.join();
  EXPECT_EQ(*m.lock(), 4000);
}

}  // namespace
}  // namespace velquin::framework
