// Bench aid for the programs that start this build's sidecar or team server
// through the test tools: milliseconds since a moment, and pointing those
// tools at this build's programs unless VELQUIN_BINARY_DIR names another.
// Free functions; call use_this_build before any tool starts a program.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace velquin::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The build this program is in: the folder above bench/.
inline void use_this_build() {
  if (std::getenv("VELQUIN_BINARY_DIR")) return;
  const auto build = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
  ::setenv("VELQUIN_BINARY_DIR", build.c_str(), 1);
}

}  // namespace velquin::bench
