// The text source: JSON text read left to right, with its limits and the
// line and column of every fault.
#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "desktop/src/records/sources.hpp"

namespace velquin::records::detail {

// Tells the kind of the next value from its first byte. Literals and numbers are checked in full
// here, so describe() and parse_any() can take them afterwards without testing for failure. On
// success p_ still stands on the value's first byte. kBinary is not among the answers, as JSON
// text has no such value.
base::Result<Shape> TextSource::peek() {
  skip_ws();
  if (p_ == end_) return std::unexpected(fail("EOF while parsing a value"));
  switch (*p_) {
    case '{':
      return Shape::kObject;
    case '[':
      return Shape::kArray;
    case '"':
      return Shape::kString;
    case 't':
    case 'f':
      if (auto st = check_literal(*p_ == 't' ? "true" : "false"); !st) {
        return std::unexpected(st.error());
      }
      return Shape::kBool;
    case 'n':
      if (auto st = check_literal("null"); !st) return std::unexpected(st.error());
      return Shape::kNull;
    default:
      if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
        auto n = scan_number();
        if (!n) return std::unexpected(n.error());
        return n->shape;
      }
      // The bad byte is passed before fail() so that the column counts it: `[x` leaves p_ at
      // offset 2, which reads as column 2. next_key() and next_element() step the same way.
      ++p_;
      return std::unexpected(fail("expected value"));
  }
}

// Returns true with p_ just after the colon, ready for the member's value; parse_any() takes false
// as the end of the object. The view in key may point into key_, so it must be used or copied
// before another key is read.
base::Result<bool> TextSource::next_key(std::string_view& key) {
  skip_ws();
  if (p_ == end_) return std::unexpected(fail("EOF while parsing an object"));
  // One flag per open level: while it is set no comma is due yet, and `{}` may close at once.
  if (first_[depth_]) {
    first_[depth_] = false;
    if (*p_ == '}') return close();
  } else if (*p_ == ',') {
    ++p_;
    skip_ws();
    if (p_ == end_) return std::unexpected(fail("EOF while parsing a value"));
    if (*p_ == '}') {
      ++p_;
      return std::unexpected(fail("trailing comma"));
    }
  } else if (*p_ == '}') {
    return close();
  } else {
    ++p_;
    return std::unexpected(fail("expected `,` or `}`"));
  }
  if (*p_ != '"') {
    ++p_;
    return std::unexpected(fail("key must be a string"));
  }
  if (auto st = read_key(key); !st) return std::unexpected(st.error());
  skip_ws();
  if (p_ == end_) return std::unexpected(fail("EOF while parsing an object"));
  if (*p_ != ':') {
    ++p_;
    return std::unexpected(fail("expected `:`"));
  }
  ++p_;
  return true;
}

base::Result<bool> TextSource::next_element() {
  skip_ws();
  if (p_ == end_) return std::unexpected(fail("EOF while parsing a list"));
  if (first_[depth_]) {
    first_[depth_] = false;
    if (*p_ == ']') return close();
    return true;
  }
  if (*p_ == ',') {
    ++p_;
    skip_ws();
    // Text that ends after the comma still yields true; parse_any() then meets the end in peek(),
    // which reports it. `[,` goes the same way through the first-element branch above and fails as
    // "expected value".
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return std::unexpected(fail("trailing comma"));
    }
    return true;
  }
  if (*p_ == ']') return close();
  ++p_;
  return std::unexpected(fail("expected `,` or `]`"));
}

// Counts the elements after the current one, which must still be unread. With p_ at the 2 in
// `[1,2,3,4]` it skips the 2, then skips and counts 3 and 4, and returns 2. The closing bracket
// has been read by then.
base::Result<size_t> TextSource::count_rest() {
  if (auto st = skip(); !st) return std::unexpected(st.error());
  size_t n = 0;
  for (;;) {
    auto more = next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return n;
    if (auto st = skip(); !st) return std::unexpected(st.error());
    ++n;
  }
}

// Names the next value for use in a message and moves past it. Of an array or object just the
// opening bracket is passed, so its contents stay unread and no level is opened.
base::Result<std::string> TextSource::describe() {
  auto shape = peek();
  if (!shape) return std::unexpected(shape.error());
  switch (*shape) {
    case Shape::kNull:
      take_null();
      return "null";
    case Shape::kBool:
      return take_bool() ? "boolean `true`" : "boolean `false`";
    case Shape::kInt:
    case Shape::kUint:
    case Shape::kFloat:
      // Dereferenced without a test because peek() has already scanned this number successfully.
      return describe_number(*take_number());
    case Shape::kString: {
      std::string s;
      if (auto st = read_string(s); !st) return std::unexpected(st.error());
      return describe_string(s);
    }
    case Shape::kArray:
      ++p_;
      return "sequence";
    case Shape::kObject:
      ++p_;
      return "map";
    case Shape::kBinary:
      break;
  }
  return "";
}

Status TextSource::finish() {
  skip_ws();
  if (p_ != end_) {
    ++p_;
    return std::unexpected(fail("trailing characters"));
  }
  return {};
}

// Finds the position by rescanning from begin_ up to p_, so reading itself keeps no line count.
// Columns count bytes, not characters. A fault whose last passed byte is a newline lands at column
// 0 of the following line.
base::Error TextSource::fail(std::string message) const {
  size_t line = place_.line;
  const char* line_start = begin_;
  for (const char* q = begin_; q < p_; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  size_t column = static_cast<size_t>(p_ - line_start);
  if (line == place_.line) column += place_.column;
  return base::Error(fmt::format("{} at line {} column {}", message, line, column));
}

// Compares without moving p_ on success. On a mismatch p_ ends after the first wrong byte, so
// `nulx` fails at column 4, while `nul` at the end of the text is an EOF fault.
Status TextSource::check_literal(std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    if (p_ + i == end_) {
      p_ = end_;
      return std::unexpected(fail("EOF while parsing a value"));
    }
    if (p_[i] != word[i]) {
      p_ += i + 1;
      return std::unexpected(fail("expected ident"));
    }
  }
  return {};
}

// Checks the JSON number grammar first and converts afterwards. On success p_ stays at the start,
// num_end_ marks the end and num_ keeps the value.
base::Result<Number> TextSource::scan_number() {
  const char* q = p_;
  const bool neg = *q == '-';
  if (neg) ++q;
  auto bad = [&](const char* at) {
    p_ = at;
    return std::unexpected(fail("invalid number"));
  };
  if (q == end_) return bad(q);
  if (*q == '0') {
    ++q;
    // A leading zero must stand alone: `01` fails at its second digit.
    if (q != end_ && *q >= '0' && *q <= '9') return bad(q + 1);
  } else if (*q >= '1' && *q <= '9') {
    while (q != end_ && *q >= '0' && *q <= '9') ++q;
  } else {
    return bad(q + 1);
  }
  const char* int_end = q;
  bool is_float = false;
  if (q != end_ && *q == '.') {
    is_float = true;
    ++q;
    if (q == end_ || *q < '0' || *q > '9') return bad(q == end_ ? q : q + 1);
    while (q != end_ && *q >= '0' && *q <= '9') ++q;
  }
  if (q != end_ && (*q == 'e' || *q == 'E')) {
    is_float = true;
    ++q;
    if (q != end_ && (*q == '+' || *q == '-')) ++q;
    if (q == end_ || *q < '0' || *q > '9') return bad(q == end_ ? q : q + 1);
    while (q != end_ && *q >= '0' && *q <= '9') ++q;
  }
  num_end_ = q;
  Number n;
  if (!is_float) {
    uint64_t mag = 0;
    bool overflow = false;
    for (const char* d = neg ? p_ + 1 : p_; d < int_end; ++d) {
      const uint64_t digit = static_cast<uint64_t>(*d - '0');
      // Tests before multiplying, so mag cannot wrap. At 1844674407370955161 a next digit 5 still
      // fits and gives the 64-bit maximum; a 6 lowers the bound to 1844674407370955160 and counts
      // as overflow.
      if (mag > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
        overflow = true;
        break;
      }
      mag = mag * 10 + digit;
    }
    constexpr uint64_t kMinMag = uint64_t{1} << 63;
    if (!overflow && !neg) {
      n.shape = Shape::kUint;
      n.u = mag;
      return num_ = n;
    }
    // kInt is given to negative integers alone; the others are kUint, however small. The magnitude
    // 2^63 gets its own case because its positive value does not fit int64_t and could not be
    // negated.
    if (!overflow && mag <= kMinMag) {
      n.shape = Shape::kInt;
      n.i = mag == kMinMag ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
      return num_ = n;
    }
    // Too wide for 64 bits: read as a floating-point number.
  }
  n.shape = Shape::kFloat;
  // from_chars ignores the locale, so the decimal point is a dot everywhere. Integers too wide for
  // 64 bits arrive here too: 18446744073709551616 becomes a double near 1.8e19, while 1e999 is
  // refused as out of range.
  auto [ptr, ec] = std::from_chars(p_, q, n.d);
  if (ec != std::errc() || ptr != q) {
    p_ = q;
    return std::unexpected(fail("number out of range"));
  }
  return num_ = n;
}

// A key of plain ASCII without escapes is returned as a view into the input, with no copy. That
// view lasts as long as the input does.
Status TextSource::read_key(std::string_view& key) {
  const char* start = p_ + 1;
  const char* q = start;
  while (q != end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20 &&
         static_cast<unsigned char>(*q) < 0x80) {
    ++q;
  }
  if (q != end_ && *q == '"') {
    key = std::string_view(start, static_cast<size_t>(q - start));
    p_ = q + 1;
    return {};
  }
  // p_ has not moved, so read_string() starts over at the opening quote and decodes the key or
  // reports its fault.
  key_.clear();
  if (auto st = read_string(key_); !st) return st;
  key = key_;
  return {};
}

// Expects p_ on the opening quote and appends to out without clearing it. Plain ASCII is copied in
// runs; a quote, backslash, control byte or byte from 0x80 up ends the run and is handled by
// itself.
Status TextSource::read_string(std::string& out) {
  ++p_;
  for (;;) {
    const char* run = p_;
    while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
           static_cast<unsigned char>(*p_) < 0x80) {
      ++p_;
    }
    out.append(run, static_cast<size_t>(p_ - run));
    if (p_ == end_) return std::unexpected(fail("EOF while parsing a string"));
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return {};
    }
    if (c == '\\') {
      if (auto st = read_escape(out); !st) return st;
      continue;
    }
    if (c < 0x20) {
      ++p_;
      return std::unexpected(
          fail("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (auto st = read_utf8(out); !st) return st;
  }
}

Status TextSource::read_utf8(std::string& out) {
  const auto* s = reinterpret_cast<const unsigned char*>(p_);
  const size_t avail = static_cast<size_t>(end_ - p_);
  size_t len = 0;
  uint32_t cp = 0;
  // C0 and C1 could only begin overlong forms, and F5 and above would pass U+10FFFF, so they keep
  // len 0 and fail, as does a stray continuation byte.
  if (s[0] >= 0xC2 && s[0] <= 0xDF) {
    len = 2;
    cp = s[0] & 0x1F;
  } else if (s[0] >= 0xE0 && s[0] <= 0xEF) {
    len = 3;
    cp = s[0] & 0x0F;
  } else if (s[0] >= 0xF0 && s[0] <= 0xF4) {
    len = 4;
    cp = s[0] & 0x07;
  }
  bool ok = len != 0 && len <= avail;
  for (size_t i = 1; ok && i < len; ++i) {
    ok = (s[i] & 0xC0) == 0x80;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // The lead byte alone cannot rule out these cases: E0 80 80 is an overlong form and ED A0 80
  // decodes to the surrogate D800. A valid E2 9C 93 gives 0x2713 and passes.
  if (ok) {
    ok = (len != 3 || (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF))) &&
         (len != 4 || (cp >= 0x10000 && cp <= 0x10FFFF));
  }
  if (!ok) {
    ++p_;
    return std::unexpected(fail("invalid UTF-8 in string"));
  }
  out.append(p_, len);
  p_ += len;
  return {};
}

base::Result<uint32_t> TextSource::read_hex4() {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (p_ == end_) return std::unexpected(fail("EOF while parsing a string"));
    const char c = *p_++;
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::unexpected(fail("invalid escape"));
    }
  }
  return v;
}

Status TextSource::read_escape(std::string& out) {
  ++p_;
  if (p_ == end_) return std::unexpected(fail("EOF while parsing a string"));
  const char c = *p_++;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out += c;
      return {};
    case 'b':
      out += '\b';
      return {};
    case 'f':
      out += '\f';
      return {};
    case 'n':
      out += '\n';
      return {};
    case 'r':
      out += '\r';
      return {};
    case 't':
      out += '\t';
      return {};
    case 'u':
      break;
    default:
      return std::unexpected(fail("invalid escape"));
  }
  auto hi = read_hex4();
  if (!hi) return std::unexpected(hi.error());
  uint32_t cp = *hi;
  // A low half with no high half before it has no UTF-8 form.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(fail("invalid unicode code point"));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
      return std::unexpected(fail("invalid unicode code point"));
    }
    p_ += 2;
    auto lo = read_hex4();
    if (!lo) return std::unexpected(lo.error());
    if (*lo < 0xDC00 || *lo > 0xDFFF) return std::unexpected(fail("invalid unicode code point"));
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
  }
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return {};
}

// Reads one value of any kind, calling itself for nested ones. A null out checks the text in full
// but builds nothing. After a failure *out may hold the part read so far.
Status TextSource::parse_any(Json* out) {
  auto shape = peek();
  if (!shape) return std::unexpected(shape.error());
  switch (*shape) {
    case Shape::kNull:
      take_null();
      if (out) *out = nullptr;
      return {};
    case Shape::kBool: {
      const bool v = take_bool();
      if (out) *out = v;
      return {};
    }
    case Shape::kInt:
    case Shape::kUint:
    case Shape::kFloat: {
      const Number n = *take_number();
      if (out) {
        if (n.shape == Shape::kUint) {
          *out = n.u;
        } else if (n.shape == Shape::kInt) {
          *out = n.i;
        } else {
          *out = n.d;
        }
      }
      return {};
    }
    case Shape::kString: {
      if (!out) {
        // The string is still decoded, so bad escapes and bad UTF-8 are reported even in values
        // nobody keeps.
        scratch_.clear();
        return read_string(scratch_);
      }
      *out = std::string();
      return read_string(out->get_ref<std::string&>());
    }
    case Shape::kArray: {
      if (auto st = open(); !st) return st;
      Json::array_t* arr = nullptr;
      if (out) {
        *out = Json::array();
        arr = &out->get_ref<Json::array_t&>();
      }
      for (;;) {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        // The new element's address stays good during the call, since arr does not grow again
        // until it returns.
        if (auto st = parse_any(arr ? &arr->emplace_back() : nullptr); !st) return st;
      }
    }
    case Shape::kObject: {
      if (auto st = open(); !st) return st;
      Json::object_t* obj = nullptr;
      if (out) {
        *out = Json::object();
        obj = &out->get_ref<Json::object_t&>();
      }
      for (;;) {
        std::string_view key;
        auto more = next_key(key);
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        if (!obj) {
          if (auto st = parse_any(nullptr); !st) return st;
          continue;
        }
        // The key is copied before the nested call, which may reuse key_. A repeated key finds the
        // same slot and overwrites it, so `{"a":1,"a":2}` yields 2.
        Json& slot = (*obj)[std::string(key)];
        if (auto st = parse_any(&slot); !st) return st;
      }
    }
    case Shape::kBinary:
      break;
  }
  return {};
}

}  // namespace velquin::records::detail
