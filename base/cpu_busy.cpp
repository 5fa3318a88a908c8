#include "base/cpu_busy.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>

namespace velquin::base {

namespace {

using Clock = std::chrono::steady_clock;

// How long a verdict stands. /proc/stat counts in clock ticks (10 ms), so a
// shorter window would mostly measure their rounding.
constexpr std::chrono::milliseconds kWindow{50};

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

std::optional<uint64_t> readIdleNanos() {
  const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The first line, the machine's totals, comes first.
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return IdleNanosFromStat(std::string_view(text, static_cast<size_t>(n)));
}

struct Gauge {
  std::mutex reading;  // the caller that reads anew; the others take the verdict
  std::atomic<bool> busy{false};
  std::atomic<int64_t> due{0};  // when the verdict has aged, in nowNanos
  // Under `reading`.
  bool unreadable = false;
  bool have_last = false;
  uint64_t last_idle = 0;
  int64_t last_at = 0;

  void Refresh(int64_t now) {
    due.store(now + std::chrono::nanoseconds(kWindow).count(), std::memory_order_relaxed);
    if (unreadable) return;
    const auto idle = readIdleNanos();
    if (!idle) {
      unreadable = true;
      busy.store(false, std::memory_order_relaxed);
      return;
    }
    if (have_last && now > last_at && *idle >= last_idle) {
      const uint64_t elapsed = static_cast<uint64_t>(now - last_at);
      busy.store((*idle - last_idle) * 2 < elapsed, std::memory_order_relaxed);
    }
    have_last = true;
    last_idle = *idle;
    last_at = now;
  }
};

Gauge& gauge() {
  static Gauge g;
  return g;
}

// struct sched_attr as the kernel's first version of it has it: the header
// that declares it clashes with the C library's.
struct SchedAttr {
  uint32_t size;
  uint32_t sched_policy;
  uint64_t sched_flags;
  int32_t sched_nice;
  uint32_t sched_priority;
  uint64_t sched_runtime;  // for SCHED_OTHER and SCHED_BATCH: the time slice asked for
  uint64_t sched_deadline;
  uint64_t sched_period;
};

// About the run of a script call or a send between two waits; shorter than
// the kernel's own slice (0.75 ms and more), which a waking thread cuts only
// when it asks for a shorter one.
constexpr uint64_t kBurstNanos = 500'000;

void askSlice(uint64_t nanos) {
  SchedAttr attr{};
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return;
  if (attr.sched_policy != SCHED_OTHER && attr.sched_policy != SCHED_BATCH) return;
  attr.size = sizeof attr;
  attr.sched_flags = 0;
  attr.sched_runtime = nanos;  // 0: the kernel's own
  (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
}

thread_local int burst_scopes = 0;

}  // namespace

std::optional<uint64_t> IdleNanosFromStat(std::string_view stat) {
  // "cpu  user nice system idle iowait irq softirq steal ...", in clock ticks.
  if (!stat.starts_with("cpu ")) return std::nullopt;
  stat.remove_prefix(4);
  uint64_t fields[5] = {};
  for (uint64_t& f : fields) {
    while (!stat.empty() && stat.front() == ' ') stat.remove_prefix(1);
    const auto [end, ec] = std::from_chars(stat.data(), stat.data() + stat.size(), f);
    if (ec != std::errc() || end == stat.data()) return std::nullopt;
    stat.remove_prefix(static_cast<size_t>(end - stat.data()));
  }
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  return (fields[3] + fields[4]) * (1'000'000'000ULL / static_cast<uint64_t>(ticks));
}

bool EveryCPUBusy() {
  Gauge& g = gauge();
  const int64_t now = nowNanos();
  if (now >= g.due.load(std::memory_order_relaxed)) {
    std::unique_lock l(g.reading, std::try_to_lock);
    if (l && now >= g.due.load(std::memory_order_relaxed)) g.Refresh(now);
  }
  return g.busy.load(std::memory_order_relaxed);
}

ShortBursts::ShortBursts() {
  if (burst_scopes++ == 0) askSlice(kBurstNanos);
}

ShortBursts::~ShortBursts() {
  if (--burst_scopes == 0) askSlice(0);
}

}  // namespace velquin::base
