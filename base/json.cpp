#include "base/json.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json_text.hpp"
#include "base/utf8.hpp"

namespace velquin::base {

std::string EscapeHTMLInJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string WriteJSON(const ordered_json& value) {
  return EscapeHTMLInJSON(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string WriteJSON(const json& value) {
  return EscapeHTMLInJSON(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

namespace {

// The library's escapes for quote, backslash and control characters, then,
// with `html`, the HTML escapes. The text is well-formed UTF-8.
void appendEscaped(std::string& out, std::string_view s, bool html) {
  static const std::array<std::array<bool, 256>, 2> special = [] {
    std::array<std::array<bool, 256>, 2> t{};
    for (auto& table : t) {
      for (int c = 0; c < 0x20; ++c) table[c] = true;
      table['"'] = table['\\'] = true;
    }
    for (char c : std::string_view("<>&\xE2")) t[1][static_cast<unsigned char>(c)] = true;
    return t;
  }();
  const auto& table = special[html ? 1 : 0];
  // Written into room made first, then cut to what it took: one append a
  // piece would cost more than the bytes. A short text gets room for its
  // longest form (six bytes for one); a long one its exact length, so that
  // it never asks for six times its size.
  auto escapedSize = [&] {
    size_t n = s.size() + 2;
    for (size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (!table[c]) continue;
      if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
        n += 1;
      } else if (c == 0xE2) {
        if (i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
          n += 3;
          i += 2;
        }
      } else {
        n += 5;  // \u00XX for a control character or an HTML one
      }
    }
    return n;
  };
  const size_t old = out.size();
  const size_t room = s.size() <= 4096 ? 6 * s.size() + 2 : escapedSize();
  out.resize_and_overwrite(old + room, [&](char* buf, size_t) {
    char* p = buf + old;
    auto lit = [&p](std::string_view t) {
      std::memcpy(p, t.data(), t.size());
      p += t.size();
    };
    *p++ = '"';
    size_t run = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (!table[c]) continue;
      lit(s.substr(run, i - run));
      run = i + 1;
      switch (c) {
        case '"':
          lit("\\\"");
          break;
        case '\\':
          lit("\\\\");
          break;
        case '\b':
          lit("\\b");
          break;
        case '\f':
          lit("\\f");
          break;
        case '\n':
          lit("\\n");
          break;
        case '\r':
          lit("\\r");
          break;
        case '\t':
          lit("\\t");
          break;
        case '<':
          lit("\\u003c");
          break;
        case '>':
          lit("\\u003e");
          break;
        case '&':
          lit("\\u0026");
          break;
        case 0xE2:
          // U+2028 and U+2029; other characters of this lead byte pass.
          if (i + 2 < s.size() && s[i + 1] == '\x80' &&
              (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
            lit(s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
            i += 2;
            run = i + 1;
          } else {
            *p++ = s[i];
          }
          break;
        default: {
          static constexpr char kHex[] = "0123456789abcdef";
          const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          lit(std::string_view(esc, sizeof esc));
        }
      }
    }
    lit(s.substr(run));
    *p++ = '"';
    if (p > buf + old + room) std::abort();  // the room was counted wrong
    return static_cast<size_t>(p - buf);
  });
}

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
}

#if defined(__SSE2__)
// Whether any of 16 bytes is not plain: as signed bytes, those from 0x80 up
// are below 0x20 too.
bool needsEscape(__m128i v, bool html) {
  __m128i bad = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  if (html) {
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  }
  return _mm_movemask_epi8(bad) != 0;
}

// Fewer than 16 bytes, padded with a byte that needs nothing.
__m128i loadPadded(const char* p, size_t n) {
  char padded[16];
  std::memset(padded, 'a', sizeof padded);
  std::memcpy(padded, p, n);
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(padded));
}
#endif

// ASCII with nothing to escape (with `html`, not the HTML escapes either),
// which most texts of a long list are: tested 16 bytes at a time where the
// CPU has the instructions for it, else 8.
bool plainASCII(std::string_view s, bool html) {
  size_t i = 0;
#if defined(__SSE2__)
  auto plain16 = [html](const char* p) {
    return !needsEscape(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), html);
  };
  for (; i + 16 <= s.size(); i += 16) {
    if (!plain16(s.data() + i)) return false;
  }
  if (i == s.size()) return true;
  // The rest in one more test: the last 16 bytes again, or, for a short
  // text, its bytes padded (most texts of a list are short).
  if (s.size() >= 16) return plain16(s.data() + s.size() - 16);
  return !needsEscape(loadPadded(s.data(), s.size()), html);
#else
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = kOnes * 0x80;
  // Exact for whether any byte is zero (a borrow only ever runs upwards
  // from a byte that is).
  auto hasZero = [](uint64_t x) { return ((x - kOnes) & ~x & kHighs) != 0; };
  auto has = [&](uint64_t w, unsigned char c) { return hasZero(w ^ (kOnes * c)); };
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    if ((w & kHighs) != 0 || ((w - kOnes * 0x20) & ~w & kHighs) != 0) return false;
    if (has(w, '"') || has(w, '\\')) return false;
    if (html && (has(w, '<') || has(w, '>') || has(w, '&'))) return false;
  }
#endif
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < 0x20 || c == '"' || c == '\\') return false;
    if (html && (c == '<' || c == '>' || c == '&')) return false;
  }
  return true;
}

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  out.append(s);
  out.push_back('"');
}

}  // namespace

bool IsPlainJSONText(std::string_view s) { return plainASCII(s, true); }

char* CopyPlainJSONText(char* out, std::string_view s) {
  *out++ = '"';
#if defined(__SSE2__)
  // Each block is stored before it is tested: a text that fails is written
  // over by its caller anyway.
  size_t i = 0;
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
    if (needsEscape(v, true)) return nullptr;
  }
  if (i < s.size()) {
    const __m128i v = loadPadded(s.data() + i, s.size() - i);
    if (needsEscape(v, true)) return nullptr;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
  }
#else
  if (!plainASCII(s, true)) return nullptr;
  std::memcpy(out, s.data(), s.size());
#endif
  out += s.size();
  *out++ = '"';
  return out;
}

void AppendJSONText(std::string& out, std::string_view s) {
  if (plainASCII(s, true)) return appendQuoted(out, s);
  if (!isASCII(s) && !IsValidUTF8(s)) {
    // The library's replacement rule stays the only one.
    out += WriteJSON(ordered_json(std::string(s)));
    return;
  }
  appendEscaped(out, s, true);
}

bool AppendPlainJSONText(std::string& out, std::string_view s) {
  if (plainASCII(s, false)) {
    appendQuoted(out, s);
    return true;
  }
  if (!isASCII(s) && !IsValidUTF8(s)) return false;
  appendEscaped(out, s, false);
  return true;
}

void AppendPlainJSONTextLossy(std::string& out, std::string_view s) {
  if (AppendPlainJSONText(out, s)) return;
  appendEscaped(out, ToValidUTF8Lossy(s), false);
}

namespace {

// A copy whose strings and keys are valid UTF-8. Only for a value that
// failed to write, so the common case pays nothing.
json repairedText(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return ToValidUTF8Lossy(v.get_ref<const std::string&>());
    case json::value_t::array: {
      json out = json::array();
      for (const auto& e : v) out.push_back(repairedText(e));
      return out;
    }
    case json::value_t::object: {
      json out = json::object();
      for (const auto& [k, e] : v.items()) out[ToValidUTF8Lossy(k)] = repairedText(e);
      return out;
    }
    default:
      return v;
  }
}

}  // namespace

std::string WritePlainJSON(const json& value) {
  try {
    return value.dump();
  } catch (const json::type_error&) {
    // Ill-formed UTF-8 somewhere: the one replacement rule, then again.
    return repairedText(value).dump();
  }
}

const char* JSONTypeName(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::string:
      return "string";
    case ordered_json::value_t::boolean:
      return "bool";
    case ordered_json::value_t::object:
      return "object";
    case ordered_json::value_t::array:
      return "array";
    case ordered_json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

namespace {

// The library's own DOM builder with a depth count in front: deeper input
// stops the parse before the level is built. The callback parser would give
// the depth too, but at many times the cost on large imports.
template <class J>
class BoundedSax {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit BoundedSax(J& root) : dom_(root, true) {}
  bool too_deep() const { return too_deep_; }

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool key(string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class E>
  bool parse_error(std::size_t pos, const std::string& token, const E& e) {
    return dom_.parse_error(pos, token, e);  // throws e
  }

 private:
  bool enter() {
    if (++depth_ <= kMaxJSONDepth) return true;
    too_deep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<J> dom_;
  int depth_ = 0;
  bool too_deep_ = false;
};

bool knownTokenName(std::string_view s) {
  for (std::string_view name :
       {"<uninitialized>", "true literal", "false literal", "null literal", "string literal",
        "number literal", "'['", "'{'", "']'", "'}'", "':'", "','", "<parse error>", "end of input",
        "'[', '{', or a literal", "unknown token"}) {
    if (s == name) return true;
  }
  return false;
}

std::string parseErrorMessage(std::string msg) {
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (auto close = msg.find("] ");
      msg.starts_with("[json.exception.") && close != std::string::npos) {
    msg = msg.substr(close + 2);
  }
  // "...; last read: '<input>'[; expected <token>]": the input goes, the
  // grammar stays. The expected token is kept only when it is one of the
  // library's names, so no input can pose as one.
  if (auto at = msg.find("; last read: '"); at != std::string::npos) {
    std::string tail;
    if (auto exp = msg.rfind("'; expected "); exp != std::string::npos && exp >= at) {
      std::string_view name = std::string_view(msg).substr(exp + 12);
      if (knownTokenName(name)) tail = "; expected " + std::string(name);
    }
    msg = msg.substr(0, at) + tail;
  }
  // "number overflow parsing '<input>'"
  if (auto at = msg.find(" parsing '");
      at != std::string::npos && msg.starts_with("number overflow")) {
    msg = msg.substr(0, at);
  }
  return msg;
}

template <class J>
Result<J> parseBounded(std::string_view text) {
  J root;
  BoundedSax<J> sax(root);
  try {
    if (J::sax_parse(text, &sax)) return root;
  } catch (const nlohmann::json::exception& e) {
    return fail(parseErrorMessage(e.what()), ErrorKind::kInvalidInput);
  }
  if (sax.too_deep()) {
    return fail("json: nesting deeper than " + std::to_string(kMaxJSONDepth) + " levels",
                ErrorKind::kInvalidInput);
  }
  return fail("json: unreadable document", ErrorKind::kInvalidInput);
}

}  // namespace

Result<ordered_json> ParseJSON(std::string_view text) { return parseBounded<ordered_json>(text); }

Result<json> ParseSortedJSON(std::string_view text) { return parseBounded<json>(text); }

}  // namespace velquin::base
