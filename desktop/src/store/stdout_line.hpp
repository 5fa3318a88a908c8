// The shell's progress lines on standard output (migrations, database
// switches, sync). Each line is one write under the output's line rule
// (base::log::Line), flushed at once, so lines of other threads never
// interleave with it, a pipe reader sees it at once, and no text it carries
// starts a line of its own. Thread-safe.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/log.hpp"

namespace velquin::store {

inline void print_line(std::string_view text) { base::log::PrintLine(text); }

// As `print_line`, left in stdout's buffer: for a run of lines in a hot loop
// whose caller flushes once when the run ends.
inline void print_line_unflushed(std::string_view text) {
  const std::string line = base::log::Line(text);
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace velquin::store
