// Test aid: how far a process's resident memory rises above where it stood
// when the measure began, at its highest, read from /proc/<pid>/status: the
// kernel's high-water mark (VmHWM) is reset to the current size when the
// measure begins (clear_refs), or, where it cannot be, the peak since the
// process started counts, which only overstates the growth. Memory bounds
// mean nothing under a sanitizer, whose allocator keeps freed memory:
// kPeakMemoryMeasured says whether a test's bound may be asserted. One
// object belongs to one test thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>

namespace velquin::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kPeakMemoryMeasured = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kPeakMemoryMeasured = false;
#else
inline constexpr bool kPeakMemoryMeasured = true;
#endif
#else
inline constexpr bool kPeakMemoryMeasured = true;
#endif

// Kilobytes of a "Vm..." line of the process's status; -1 when it is not there.
inline long StatusKiB(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stol(line.substr(key.size() + 1));
    }
  }
  return -1;
}

class PeakGrowth {
 public:
  explicit PeakGrowth(pid_t pid = ::getpid()) : pid_(pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    start_kib_ = StatusKiB(pid, "VmRSS");
  }
  // The highest resident size since the start, less the size at the start.
  long KiB() const { return StatusKiB(pid_, "VmHWM") - start_kib_; }
  double MiB() const { return static_cast<double>(KiB()) / 1024.0; }
  // The resident size now, less the size at the start.
  long NowKiB() const { return StatusKiB(pid_, "VmRSS") - start_kib_; }

 private:
  pid_t pid_;
  long start_kib_ = 0;
};

}  // namespace velquin::test
