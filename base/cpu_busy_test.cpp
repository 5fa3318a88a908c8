#include "base/cpu_busy.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/waits.hpp"

namespace velquin::base {
namespace {

TEST(CPUBusy, IdleTimeFromTheMachinesTotals) {
  const uint64_t tick = 1'000'000'000ULL / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
  struct Case {
    std::string text;
    std::optional<uint64_t> idle_ticks;
  } cases[] = {
      // idle and iowait both count: a CPU waiting for I/O runs nothing
      {"cpu  4143047 0 524885 3170037 33502 0 24728 134548 0 0\ncpu0 250470 0 32095 206284 2788\n",
       3170037 + 33502},
      {"cpu  1 2 3 4 5\n", 4 + 5},
      {"cpu  1 2 3 4\n", std::nullopt},          // no iowait figure
      {"cpu0 1 2 3 4 5 6 7 8\n", std::nullopt},  // a single CPU's line is not the total
      {"cpu  1 2 x 4 5\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto idle = IdleNanosFromStat(c.text);
    if (c.idle_ticks) {
      ASSERT_TRUE(idle.has_value()) << c.text;
      EXPECT_EQ(*idle, *c.idle_ticks * tick) << c.text;
    } else {
      EXPECT_FALSE(idle.has_value()) << c.text;
    }
  }
}

TEST(CPUBusy, ThreadsThatNeverSleepOnEveryCPUMakeEveryCPUBusy) {
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  cpu_set_t mine;
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0 || CPU_COUNT(&mine) < cpus) {
    GTEST_SKIP() << "this process may not run on every CPU, so it cannot fill them";
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> spinners;
  for (long i = 0; i < cpus; ++i) {
    spinners.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  }
  // Other work may keep the machine busy too; what matters is that a verdict
  // comes once the spinners run, within the safety net.
  const bool busy = test::WaitUntil([] { return EveryCPUBusy(); });
  stop = true;
  for (auto& t : spinners) t.join();
  EXPECT_TRUE(busy);
}

struct Attr {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime;
  uint64_t deadline;
  uint64_t period;
};

Attr attrOfThisThread() {
  Attr a{};
  EXPECT_EQ(::syscall(SYS_sched_getattr, 0, &a, sizeof a, 0), 0);
  return a;
}

TEST(CPUBusy, ShortBurstsAsksForAShortSliceAndKeepsTheNiceValue) {
  // On a thread of its own: the nice value raised here cannot be lowered again.
  std::thread([] {
    ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 5), 0);
    const uint64_t own = attrOfThisThread().runtime;
    {
      const ShortBursts outer;
      const uint64_t asked = attrOfThisThread().runtime;
      {
        const ShortBursts inner;
        EXPECT_EQ(attrOfThisThread().runtime, asked);
      }
      // The inner scope's end leaves the outer one's slice.
      EXPECT_EQ(attrOfThisThread().runtime, asked);
      EXPECT_EQ(attrOfThisThread().nice, 5);
      // A kernel without slices of a thread's choosing reports none.
      if (own != 0) {
        EXPECT_LT(asked, own);
      }
    }
    EXPECT_EQ(attrOfThisThread().runtime, own);
    EXPECT_EQ(attrOfThisThread().nice, 5);
  }).join();
}

}  // namespace
}  // namespace velquin::base
