/*
 * Reads the descriptor limits, lifts the soft one if it differs from the hard one, and logs one
 * line on every path.
 */
#include "open_files.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/log.hpp"

namespace velquin::sidecar {

namespace {

std::string limitText(rlim_t n) { return n == RLIM_INFINITY ? "unlimited" : std::to_string(n); }

}  // namespace

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    base::log::Printf("Open-file limit: unknown ({})", std::strerror(errno));
    return;
  }
  if (lim.rlim_cur != lim.rlim_max) {
    // The hard limit is passed back unchanged; an unprivileged process could not undo lowering it.
    const rlimit raised{lim.rlim_max, lim.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      base::log::Printf("Open-file limit: {} (raising it to {} failed: {})",
                        limitText(lim.rlim_cur), limitText(lim.rlim_max), std::strerror(errno));
      return;
    }
    // Keeps the final line true: with 1024 soft and 4096 hard it logs 4096.
    lim.rlim_cur = lim.rlim_max;
  }
  base::log::Printf("Open-file limit: {}", limitText(lim.rlim_cur));
}

}  // namespace velquin::sidecar
