// The store's progress lines on standard output (migrations, database
// switches). Each line is one write, flushed at once, so lines of other
// threads never interleave with it and a pipe reader sees it at once.
// Thread-safe.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace velquin::store {

inline void print_line(std::string_view text) {
  std::string out(text);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// As `print_line`, left in stdout's buffer: for a run of lines in a hot loop
// whose caller flushes once when the run ends.
inline void print_line_unflushed(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace velquin::store
