// Texts put together at compile time from other constant texts, in static
// storage: a std::string_view of one stays valid for the whole program, so a
// constant table (a migration's statements) can hold it. Constants only;
// thread-safe.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace velquin::base {

// A text of N characters with a NUL after them.
template <std::size_t N>
struct StaticText {
  std::array<char, N + 1> chars{};
  constexpr std::string_view view() const { return {chars.data(), N}; }
};

namespace static_text_detail {

template <const std::string_view&... Parts>
constexpr auto Join() {
  StaticText<(Parts.size() + ... + 0)> out;
  std::size_t at = 0;
  ((std::copy(Parts.begin(), Parts.end(), out.chars.begin() + at), at += Parts.size()), ...);
  return out;
}

template <const std::string_view& Text>
constexpr auto Crlf() {
  StaticText<Text.size() + static_cast<std::size_t>(std::ranges::count(Text, '\n'))> out;
  std::size_t at = 0;
  for (char c : Text) {
    if (c == '\n') out.chars[at++] = '\r';
    out.chars[at++] = c;
  }
  return out;
}

template <auto Make>
struct Stored {
  static constexpr auto text = Make();
};

}  // namespace static_text_detail

// The parts one after another.
template <const std::string_view&... Parts>
inline constexpr std::string_view kJoined =
    static_text_detail::Stored<static_text_detail::Join<Parts...>>::text.view();

// The text with every LF line end written CR LF (the text holds no CR).
template <const std::string_view& Text>
inline constexpr std::string_view kCrlf =
    static_text_detail::Stored<static_text_detail::Crlf<Text>>::text.view();

}  // namespace velquin::base
