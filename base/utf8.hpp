// UTF-8 helpers: code-point decoding, lossy repair and Unicode white space.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velquin::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kReplacementChar when !valid
  size_t size;    // bytes consumed: the whole sequence, or the ill-formed subpart
  bool valid;
};

// Decodes the code point at s[pos]. An ill-formed sequence consumes its
// maximal subpart (the longest prefix of a well-formed sequence, at least one
// byte), so one replacement stands for one broken sequence.
DecodedRune DecodeRune(std::string_view s, size_t pos);

void AppendRune(std::string& out, char32_t rune);

bool IsValidUTF8(std::string_view s);

// Replaces each ill-formed subpart with U+FFFD; valid text comes back unchanged.
std::string ToValidUTF8Lossy(std::string_view s);

// Unicode White_Space.
bool IsSpace(char32_t rune);

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// The text between double quotes, escaped for a message: quotes and
// backslashes escaped, control characters and ill-formed bytes written as
// escapes, everything else as it is.
std::string QuoteString(std::string_view s);

// The same escapes without the quotes, and with quotes and backslashes as
// they are, and the Unicode line and paragraph separators escaped too: a
// text that stays on one line, whatever it holds.
std::string EscapeControls(std::string_view s);

// At most `max_bytes` bytes of `s`, fit to stand in one line of a log or a
// message whatever a peer put there: tab, line feed, carriage return and the
// Unicode line and paragraph separators become a blank; every other control
// character (C0, DEL, C1, so ESC and CSI too), bidirectional embedding,
// override and isolate, and each ill-formed subpart become U+FFFD. Cut on a
// character boundary; a cut text ends with "…" (three more bytes).
std::string ShortPrintable(std::string_view s, size_t max_bytes);

// At most `max_bytes` bytes of `s` that any database's text column takes,
// whatever a peer put there: each ill-formed subpart becomes U+FFFD and a
// NUL reads \x00 (as EscapeControls writes it); everything else stays. Cut
// as ShortPrintable cuts, with the same mark.
std::string StorableText(std::string_view s, size_t max_bytes);

}  // namespace velquin::base
