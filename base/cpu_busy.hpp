// How a thread that hands work to another thread and waits for the answer
// should wait, given how busy the machine's CPUs are. Spinning for an answer
// saves a wake-up while a CPU is free, and takes the CPU from a runnable
// thread (perhaps the very one waited for) while none is. Owned by base.
// Thread-safe: any thread may ask EveryCPUBusy; ShortBursts marks only the
// thread that makes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velquin::base {

// True while the machine has had less than half a CPU's worth of idle time
// lately (about the last 50 ms): every CPU runs something. A waiter should
// then sleep at once rather than spin or yield for its answer. False where
// the CPU times cannot be read. Cheap: a cached verdict that the first caller
// after it has aged reads anew (/proc/stat, some tens of microseconds).
bool EveryCPUBusy();

// The machine's idle CPU time in nanoseconds, all CPUs together (idle and
// waiting for I/O), from the text of /proc/stat; nullopt when the text has
// no such figures.
std::optional<uint64_t> IdleNanosFromStat(std::string_view stat);

// Marks the calling thread, while the scope lasts, as one that runs in short
// bursts between waits on other threads: woken on a busy CPU, it is let on at
// once instead of after the running task's whole time slice (milliseconds,
// which a busy machine would add to every hand-off). Its share of the CPU is
// unchanged, and threads it starts meanwhile keep the setting (the kernel's
// rule). No effect where the kernel has no such setting. Scopes on one
// thread may nest.
class ShortBursts {
 public:
  ShortBursts();
  ~ShortBursts();
  ShortBursts(const ShortBursts&) = delete;
  ShortBursts& operator=(const ShortBursts&) = delete;
};

}  // namespace velquin::base
