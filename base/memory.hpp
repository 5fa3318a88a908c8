// Hands the memory that the allocator keeps free back to the system after big
// work (a collection run, an import, an export), so a long-lived sidecar
// shrinks again instead of staying at its peak. Owned by base. Thread-safe:
// any thread may ask; one helper thread, started on the first ask, does the
// work a short while after the latest one, once the answer that the work
// produced has been written and freed.
#pragma once

namespace velquin::base {

// Fixes the allocator's thresholds for a long-lived process, before its
// threads start: big blocks are mapped on their own and given back when
// freed, and a thread's arena keeps little free space at its end. Without
// this the thresholds rise after the first big block is freed, and every
// arena but the main one may keep tens of MiB that no trim reaches.
void LimitRetainedMemory();

// Asks for a release shortly; asks close together are served by one release.
void ReleaseFreeMemorySoon();

// Releases now, on the calling thread (it walks every allocator arena).
void ReleaseFreeMemory();

// Asks for a release when it goes out of scope, on every way out of a handler.
struct ReleaseFreeMemoryAtExit {
  ReleaseFreeMemoryAtExit() = default;
  ReleaseFreeMemoryAtExit(const ReleaseFreeMemoryAtExit&) = delete;
  ReleaseFreeMemoryAtExit& operator=(const ReleaseFreeMemoryAtExit&) = delete;
  ~ReleaseFreeMemoryAtExit() { ReleaseFreeMemorySoon(); }
};

}  // namespace velquin::base
