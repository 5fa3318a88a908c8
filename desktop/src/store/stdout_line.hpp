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

}  // namespace velquin::store
