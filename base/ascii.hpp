// ASCII letter case: the one case-insensitive compare of both programs, for
// protocol words (header names, schemes, tokens) whose case folds only A-Z.
// Unlike std::tolower these never read the locale, so a byte outside ASCII
// compares as itself whatever the process's locale is. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velquin::base::ascii {

constexpr char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

constexpr bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// Orders as the lower-cased texts would, bytes compared unsigned; for maps
// keyed by a case-insensitive name.
struct LessFold {
  using is_transparent = void;
  constexpr bool operator()(std::string_view a, std::string_view b) const {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
      const auto x = static_cast<unsigned char>(Lower(a[i]));
      const auto y = static_cast<unsigned char>(Lower(b[i]));
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

}  // namespace velquin::base::ascii
