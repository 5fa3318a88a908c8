/*
 * Decodes and encodes UTF-8 and, on top of that, checks, repairs, trims, escapes and shortens
 * text. DecodeRune alone judges multi-byte sequences: the walking functions call it at an offset
 * and step on by the size it returns, which is at least one, so a walk ends even on broken bytes.
 * The two escaping functions share one worker, and the two shortening functions share another that
 * takes the character mapping as a callable. No state is kept between calls.
 */
#include "base/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

namespace velquin::base {

namespace {
inline bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

// `pos` must be less than `s.size()`, because the first byte is read without a check.
DecodedRune DecodeRune(std::string_view s, size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const size_t n = s.size() - pos;
  const unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1, true};
  // Lead byte ranges and the allowed range of the second byte (Unicode table 3-7).
  size_t len;
  // The narrowed ranges shut out overlong forms after E0 and F0, surrogates after ED and values
  // above 0x10FFFF after F4. ED A0 80 would be U+D800: A0 is above hi = 0x9F, so ED alone is
  // consumed as ill-formed.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacementChar, 1, false};
  }
  for (size_t i = 1; i < len; ++i) {
    if (i >= n) return {kReplacementChar, i, false};
    const unsigned char c = p[i];
    const bool ok = (i == 1) ? (c >= lo && c <= hi) : cont(c);
    // `i` is the number of bytes accepted so far, so the offending byte is left for the next call:
    // in E2 82 41 the first two bytes make one replacement and 41 is then read as "A".
    if (!ok) return {kReplacementChar, i, false};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len, true};
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past 0x10FFFF have no UTF-8 form; replacing them here keeps the appended
  // bytes well-formed whatever is passed in.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII eight bytes at a time: every text sent to PostgreSQL
    // is checked, and most are mostly ASCII.
    for (uint64_t w; i + 8 <= s.size(); i += 8) {
      std::memcpy(&w, s.data() + i, 8);
      // The mask tests the top bit of all eight bytes at once, so byte order does not matter.
      // After a break DecodeRune takes one character, perhaps still an ASCII one, and the fast
      // loop tries again from there.
      if (w & 0x8080808080808080ULL) break;
    }
    // The fast loop may have used up the text, and DecodeRune needs a byte to read.
    if (i == s.size()) break;
    auto d = DecodeRune(s, i);
    if (!d.valid) return false;
    i += d.size;
  }
  return true;
}

std::string ToValidUTF8Lossy(std::string_view s) {
  std::string out;
  // A first guess: a one-byte error grows to the three bytes of U+FFFD, so the result can be
  // longer than the input.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    if (d.valid) {
      out.append(s.substr(i, d.size));
    } else {
      AppendRune(out, kReplacementChar);
    }
    i += d.size;
  }
  return out;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto d = DecodeRune(s, start);
    if (!d.valid || !IsSpace(d.rune)) break;
    start += d.size;
  }
  // The scan runs forward because DecodeRune cannot step backwards. A text of white space alone
  // leaves `start` at the end, so the result is empty; an ill-formed byte counts as text and is
  // kept.
  size_t end = start;  // end of the last non-space rune seen
  for (size_t i = start; i < s.size();) {
    auto d = DecodeRune(s, i);
    i += d.size;
    if (!d.valid || !IsSpace(d.rune)) end = i;
  }
  return s.substr(start, end - start);
}

namespace {

// Control characters and ill-formed bytes as escapes; quotes and
// backslashes too when `quoting`.
void AppendEscaped(std::string& out, std::string_view s, bool quoting) {
  static const char* kHex = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    auto r = base::DecodeRune(s, i);
    // The original bytes are shown rather than U+FFFD, so a reader can tell what was there: a lone
    // E2 82 becomes \xe2\x82.
    if (!r.valid) {
      for (size_t j = 0; j < r.size; ++j) {
        auto b = static_cast<unsigned char>(s[i + j]);
        out += "\\x";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
      }
    } else if (quoting && (r.rune == '"' || r.rune == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(r.rune));
    } else if (r.rune == '\n') {
      out += "\\n";
    } else if (r.rune == '\r') {
      out += "\\r";
    } else if (r.rune == '\t') {
      out += "\\t";
    } else if (r.rune < 0x20 || r.rune == 0x7f) {
      // The value is at most 0x7f here, so two digits hold it: ESC gives \x1b.
      out += "\\x";
      out.push_back(kHex[r.rune >> 4]);
      out.push_back(kHex[r.rune & 15]);
    } else if ((r.rune >= 0x80 && r.rune < 0xA0) ||
               (!quoting && (r.rune == 0x2028 || r.rune == 0x2029))) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r.rune >> shift) & 15]);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
}

}  // namespace

std::string QuoteString(std::string_view s) {
  std::string out = "\"";
  AppendEscaped(out, s, true);
  out.push_back('"');
  return out;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, false);
  return out;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// At most `max_bytes` bytes of `s`, each character (or ill-formed subpart)
// written as `shown` gives it, or as it is when that gives nothing; cut on
// a character boundary, a cut text ending with "…" (three more bytes).
template <typename Shown>
std::string bounded(std::string_view s, size_t max_bytes, Shown shown) {
  std::string out;
  out.reserve(std::min(s.size(), max_bytes) + 3);
  for (size_t i = 0; i < s.size();) {
    const auto d = DecodeRune(s, i);
    const std::string_view as = shown(d).value_or(s.substr(i, d.size));
    // The limit counts bytes written, not bytes read: with `max_bytes` 4, "ab" and one bad byte
    // would need 5, so the result is "ab…".
    if (out.size() + as.size() > max_bytes) {
      out += "\xE2\x80\xA6";  // …
      return out;
    }
    out.append(as);
    i += d.size;
  }
  return out;
}

}  // namespace

std::string ShortPrintable(std::string_view s, size_t max_bytes) {
  return bounded(s, max_bytes, [](const DecodedRune& d) -> std::optional<std::string_view> {
    const char32_t r = d.rune;
    if (!d.valid) return kReplacement;
    if (r == '\t' || r == '\n' || r == '\r' || r == 0x2028 || r == 0x2029) return " ";
    if (r < 0x20 || (r >= 0x7F && r < 0xA0) || (r >= 0x202A && r <= 0x202E) ||
        (r >= 0x2066 && r <= 0x2069)) {
      return kReplacement;
    }
    return std::nullopt;
  });
}

std::string StorableText(std::string_view s, size_t max_bytes) {
  // Most texts are stored as they are: found so by the fast check.
  if (s.size() <= max_bytes && s.find('\0') == std::string_view::npos && IsValidUTF8(s)) {
    return std::string(s);
  }
  return bounded(s, max_bytes, [](const DecodedRune& d) -> std::optional<std::string_view> {
    if (!d.valid) return kReplacement;
    if (d.rune == 0) return "\\x00";
    return std::nullopt;
  });
}

}  // namespace velquin::base
