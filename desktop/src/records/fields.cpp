// The one record walker, over two sources: a parsed JSON value and JSON text
// read by our own tokenizer; and the one record writer.
#include "desktop/src/records/fields.hpp"

#include <fmt/format.h>

#include <array>
#include <cassert>
#include <charconv>
#include <cstring>
#include <limits>

namespace velquin::records {

namespace {

using base::Status;

// kBinary (a byte string that only a program can put in a value) matches no kind.
enum class Shape : uint8_t { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject, kBinary };

struct Number {
  Shape shape = Shape::kInt;  // kInt (negative or signed), kUint or kFloat
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};

constexpr int kMaxDepth = 128;

// ---- the words of the messages ---------------------------------------------

std::string float_text(double d) {
  std::array<char, 40> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d);
  std::string s(buf.data(), ec == std::errc() ? end : buf.data());
  // A whole number still reads as a floating-point one.
  if (s.find_first_of(".einf") == std::string::npos) s += ".0";
  return s;
}

std::string integer_text(const Number& n) {
  return n.shape == Shape::kUint ? std::to_string(n.u) : std::to_string(n.i);
}

std::string describe_string(std::string_view s) {
  std::string out = "string ";
  write_json_string(s, out);
  return out;
}

std::string describe_number(const Number& n) {
  if (n.shape == Shape::kFloat) return "floating point `" + float_text(n.d) + "`";
  return "integer `" + integer_text(n) + "`";
}

std::string_view expected_of(FieldKind kind) {
  switch (kind) {
    case FieldKind::kText:
      return "a string";
    case FieldKind::kBool:
      return "a boolean";
    case FieldKind::kI32:
      return "i32";
    case FieldKind::kI64:
      return "i64";
    case FieldKind::kU8:
      return "u8";
    case FieldKind::kU16:
      return "u16";
    case FieldKind::kU64:
      return "u64";
    case FieldKind::kBytes:
    case FieldKind::kList:
      return "a sequence";
    case FieldKind::kJson:
      return "any value";
  }
  return "";
}

// Whether an integer fits the field's width.
bool fits(FieldKind kind, const Number& n) {
  auto in = [&](int64_t lo, uint64_t hi) {
    if (n.shape == Shape::kUint) return n.u <= hi;
    return n.i >= lo && (n.i < 0 || static_cast<uint64_t>(n.i) <= hi);
  };
  switch (kind) {
    case FieldKind::kI32:
      return in(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    case FieldKind::kI64:
      return in(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
    case FieldKind::kU8:
      return in(0, std::numeric_limits<uint8_t>::max());
    case FieldKind::kU16:
      return in(0, std::numeric_limits<uint16_t>::max());
    case FieldKind::kU64:
      return in(0, std::numeric_limits<uint64_t>::max());
    default:
      return false;
  }
}

void store_integer(FieldKind kind, const Number& n, void* m) {
  const int64_t s = n.shape == Shape::kUint ? static_cast<int64_t>(n.u) : n.i;
  switch (kind) {
    case FieldKind::kI32:
      *static_cast<int32_t*>(m) = static_cast<int32_t>(s);
      break;
    case FieldKind::kI64:
      *static_cast<int64_t*>(m) = s;
      break;
    case FieldKind::kU8:
      *static_cast<uint8_t*>(m) = static_cast<uint8_t>(s);
      break;
    case FieldKind::kU16:
      *static_cast<uint16_t*>(m) = static_cast<uint16_t>(s);
      break;
    case FieldKind::kU64:
      *static_cast<uint64_t*>(m) = n.shape == Shape::kUint ? n.u : static_cast<uint64_t>(n.i);
      break;
    default:
      break;
  }
}

// The member's storage, made present when the field is optional.
template <class T>
T& present(const FieldSpec& f, void* m) {
  if (f.optional) return static_cast<std::optional<T>*>(m)->emplace();
  return *static_cast<T*>(m);
}

void set_none(const FieldSpec& f, void* m) {
  switch (f.kind) {
    case FieldKind::kText:
      static_cast<std::optional<std::string>*>(m)->reset();
      break;
    case FieldKind::kBool:
      static_cast<std::optional<bool>*>(m)->reset();
      break;
    case FieldKind::kI32:
      static_cast<std::optional<int32_t>*>(m)->reset();
      break;
    case FieldKind::kI64:
      static_cast<std::optional<int64_t>*>(m)->reset();
      break;
    case FieldKind::kU8:
      static_cast<std::optional<uint8_t>*>(m)->reset();
      break;
    case FieldKind::kU16:
      static_cast<std::optional<uint16_t>*>(m)->reset();
      break;
    case FieldKind::kU64:
      static_cast<std::optional<uint64_t>*>(m)->reset();
      break;
    case FieldKind::kBytes:
      static_cast<std::optional<std::vector<uint8_t>>*>(m)->reset();
      break;
    case FieldKind::kJson:
      static_cast<std::optional<Json>*>(m)->reset();
      break;
    case FieldKind::kList:
      break;  // lists are never optional
  }
}

// An absent key or a missing element takes the field's declared default.
void set_default(const FieldSpec& f, void* record) {
  void* m = f.at(record);
  if (f.optional) {
    set_none(f, m);
    return;
  }
  switch (f.kind) {
    case FieldKind::kText:
      static_cast<std::string*>(m)->assign(f.default_text);
      break;
    case FieldKind::kBool:
      *static_cast<bool*>(m) = f.default_bool;
      break;
    case FieldKind::kI32:
    case FieldKind::kI64:
    case FieldKind::kU8:
    case FieldKind::kU16:
    case FieldKind::kU64: {
      Number n;
      n.i = f.default_int;
      store_integer(f.kind, n, m);
      break;
    }
    case FieldKind::kBytes:
      static_cast<std::vector<uint8_t>*>(m)->clear();
      break;
    case FieldKind::kJson:
      *static_cast<Json*>(m) = nullptr;
      break;
    case FieldKind::kList:
      break;
  }
}

int find_field(const RecordSpec& spec, std::string_view key) {
  const auto& fs = spec.fields;
  for (size_t i = 0; i < fs.size(); ++i) {
    if (fs[i].key.size() == key.size() &&
        std::memcmp(fs[i].key.data(), key.data(), key.size()) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// ---- source 1: a parsed value ----------------------------------------------

// Walks a parsed value in place, moving texts and values out of it. Object
// members come in the value's own order, which is ascending byte order of the
// keys (std::map over std::string compares bytes as unsigned char).
class ValueSource {
 public:
  static constexpr bool kFromText = false;

  explicit ValueSource(Json& root) : cur_(&root) {}

  base::Result<Shape> peek() const {
    switch (cur_->type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        return Shape::kNull;
      case Json::value_t::boolean:
        return Shape::kBool;
      case Json::value_t::number_integer:
        return Shape::kInt;
      case Json::value_t::number_unsigned:
        return Shape::kUint;
      case Json::value_t::number_float:
        return Shape::kFloat;
      case Json::value_t::string:
        return Shape::kString;
      case Json::value_t::array:
        return Shape::kArray;
      case Json::value_t::binary:
        return Shape::kBinary;
      case Json::value_t::object:
        return Shape::kObject;
    }
    return Shape::kNull;
  }

  Status take_string(std::string& out) {
    out = std::move(cur_->get_ref<std::string&>());
    return {};
  }
  bool take_bool() { return cur_->get<bool>(); }
  base::Result<Number> take_number() {
    Number n;
    n.shape = *peek();
    if (n.shape == Shape::kInt) n.i = cur_->get<int64_t>();
    if (n.shape == Shape::kUint) n.u = cur_->get<uint64_t>();
    if (n.shape == Shape::kFloat) n.d = cur_->get<double>();
    return n;
  }
  void take_null() {}
  Status take_json(Json& out) {
    out = std::move(*cur_);
    return {};
  }
  Status skip() { return {}; }

  Status begin_object() {
    push();
    auto& obj = cur_->get_ref<Json::object_t&>();
    top().oit = obj.begin();
    top().oend = obj.end();
    return {};
  }
  base::Result<bool> next_key(std::string_view& key) {
    Frame& f = top();
    if (f.oit == f.oend) {
      pop();
      return false;
    }
    key = f.oit->first;
    cur_ = &f.oit->second;
    ++f.oit;
    return true;
  }

  Status begin_array() {
    push();
    auto& arr = cur_->get_ref<Json::array_t&>();
    top().ait = arr.begin();
    top().aend = arr.end();
    return {};
  }
  base::Result<bool> next_element() {
    Frame& f = top();
    if (f.ait == f.aend) {
      pop();
      return false;
    }
    cur_ = &*f.ait;
    ++f.ait;
    return true;
  }
  // The elements after the current one; ends the array.
  base::Result<size_t> count_rest() {
    const size_t n = static_cast<size_t>(top().aend - top().ait);
    pop();
    return n;
  }

  // The found part of a type error: the kind and, for a scalar, the value.
  base::Result<std::string> describe() {
    switch (*peek()) {
      case Shape::kNull:
        return "null";
      case Shape::kBool:
        return cur_->get<bool>() ? "boolean `true`" : "boolean `false`";
      case Shape::kInt:
      case Shape::kUint:
      case Shape::kFloat:
        return describe_number(*take_number());
      case Shape::kString:
        return describe_string(cur_->get_ref<const std::string&>());
      case Shape::kArray:
        return "sequence";
      case Shape::kObject:
        return "map";
      case Shape::kBinary:
        return "byte array";
    }
    return "";
  }

  base::Error fail(std::string message) const { return base::Error(std::move(message)); }

 private:
  struct Frame {
    Json* container = nullptr;
    Json::object_t::iterator oit, oend;
    Json::array_t::iterator ait, aend;
  };
  void push() {
    assert(depth_ < frames_.size());
    frames_[depth_++].container = cur_;
  }
  void pop() { cur_ = frames_[--depth_].container; }
  Frame& top() { return frames_[depth_ - 1]; }

  Json* cur_;
  // Frames are taken only by records and lists, which nest a few levels.
  std::array<Frame, 16> frames_{};
  size_t depth_ = 0;
};

// ---- source 2: JSON text ---------------------------------------------------

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Reads JSON text left to right. Every message ends with the line and column
// (both from 1, the column in bytes) of the last byte read when the fault was
// found.
class TextSource {
 public:
  static constexpr bool kFromText = true;

  explicit TextSource(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  base::Result<Shape> peek() {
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
        ++p_;
        return std::unexpected(fail("expected value"));
    }
  }

  Status take_string(std::string& out) {
    out.clear();
    return read_string(out);
  }
  bool take_bool() {
    const bool v = *p_ == 't';
    p_ += v ? 4 : 5;
    return v;
  }
  base::Result<Number> take_number() {
    p_ = num_end_;
    return num_;
  }
  void take_null() { p_ += 4; }
  Status take_json(Json& out) { return parse_any(&out); }
  Status skip() { return parse_any(nullptr); }

  Status begin_object() { return open(); }
  base::Result<bool> next_key(std::string_view& key) {
    skip_ws();
    if (p_ == end_) return std::unexpected(fail("EOF while parsing an object"));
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

  Status begin_array() { return open(); }
  base::Result<bool> next_element() {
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
  base::Result<size_t> count_rest() {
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

  base::Result<std::string> describe() {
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

  // Only white space may follow the value.
  Status finish() {
    skip_ws();
    if (p_ != end_) {
      ++p_;
      return std::unexpected(fail("trailing characters"));
    }
    return {};
  }

  base::Error fail(std::string message) const {
    size_t line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q < p_; ++q) {
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    }
    return base::Error(fmt::format("{} at line {} column {}", message, line,
                                   static_cast<size_t>(p_ - line_start)));
  }

 private:
  void skip_ws() {
    while (p_ != end_ && is_ws(*p_)) ++p_;
  }

  Status check_literal(std::string_view word) {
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

  Status open() {
    ++p_;
    if (depth_ + 1 > kMaxDepth) return std::unexpected(fail("recursion limit exceeded"));
    first_[++depth_] = true;
    return {};
  }
  bool close() {
    ++p_;
    --depth_;
    return false;
  }

  // A number at p_, classified and converted; p_ stays, num_end_ marks its end.
  base::Result<Number> scan_number() {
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
      if (!overflow && mag <= kMinMag) {
        n.shape = Shape::kInt;
        n.i = mag == kMinMag ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
        return num_ = n;
      }
      // Too wide for 64 bits: read as a floating-point number.
    }
    n.shape = Shape::kFloat;
    auto [ptr, ec] = std::from_chars(p_, q, n.d);
    if (ec != std::errc() || ptr != q) {
      p_ = q;
      return std::unexpected(fail("number out of range"));
    }
    return num_ = n;
  }

  // A key at p_ (on its quotation mark), unescaped; a key without escapes
  // is a view into the text.
  Status read_key(std::string_view& key) {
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
    key_.clear();
    if (auto st = read_string(key_); !st) return st;
    key = key_;
    return {};
  }

  // A string at p_ (on its quotation mark), appended to `out`.
  Status read_string(std::string& out) {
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

  // One UTF-8 sequence of two to four bytes, checked (no overlong forms, no
  // surrogates, nothing above U+10FFFF).
  Status read_utf8(std::string& out) {
    const auto* s = reinterpret_cast<const unsigned char*>(p_);
    const size_t avail = static_cast<size_t>(end_ - p_);
    size_t len = 0;
    uint32_t cp = 0;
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

  base::Result<uint32_t> read_hex4() {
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

  Status read_escape(std::string& out) {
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

  // Any value: built into *out, or only checked and passed over when out is
  // null. Repeated keys inside a free value keep the last one.
  Status parse_any(Json* out) {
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
          Json& slot = (*obj)[std::string(key)];
          if (auto st = parse_any(&slot); !st) return st;
        }
      }
      case Shape::kBinary:
        break;
    }
    return {};
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  const char* num_end_ = nullptr;
  Number num_;
  int depth_ = 0;
  std::array<bool, kMaxDepth + 1> first_{};
  std::string key_;
  std::string scratch_;
};

// ---- the walker ------------------------------------------------------------

template <class Src>
Status invalid_type(Src& src, std::string_view expected) {
  auto found = src.describe();
  if (!found) return std::unexpected(found.error());
  return std::unexpected(src.fail(fmt::format("invalid type: {}, expected {}", *found, expected)));
}

template <class Src>
Status read_record(const RecordSpec& spec, void* record, Src& src);

template <class Src>
Status read_integer(FieldKind kind, void* m, Src& src, Shape shape) {
  if (shape != Shape::kInt && shape != Shape::kUint) return invalid_type(src, expected_of(kind));
  auto n = src.take_number();
  if (!n) return std::unexpected(n.error());
  if (!fits(kind, *n)) {
    return std::unexpected(src.fail(fmt::format("invalid value: integer `{}`, expected {}",
                                                integer_text(*n), expected_of(kind))));
  }
  store_integer(kind, *n, m);
  return {};
}

template <class Src>
Status read_field(const FieldSpec& f, void* record, Src& src) {
  void* m = f.at(record);
  auto shape = src.peek();
  if (!shape) return std::unexpected(shape.error());
  if (f.optional && *shape == Shape::kNull) {
    src.take_null();
    set_none(f, m);
    return {};
  }
  switch (f.kind) {
    case FieldKind::kText:
      if (*shape != Shape::kString) return invalid_type(src, expected_of(f.kind));
      return src.take_string(present<std::string>(f, m));
    case FieldKind::kBool:
      if (*shape != Shape::kBool) return invalid_type(src, expected_of(f.kind));
      present<bool>(f, m) = src.take_bool();
      return {};
    case FieldKind::kI32:
      return read_integer(f.kind, &present<int32_t>(f, m), src, *shape);
    case FieldKind::kI64:
      return read_integer(f.kind, &present<int64_t>(f, m), src, *shape);
    case FieldKind::kU8:
      return read_integer(f.kind, &present<uint8_t>(f, m), src, *shape);
    case FieldKind::kU16:
      return read_integer(f.kind, &present<uint16_t>(f, m), src, *shape);
    case FieldKind::kU64:
      return read_integer(f.kind, &present<uint64_t>(f, m), src, *shape);
    case FieldKind::kBytes: {
      if (*shape != Shape::kArray) return invalid_type(src, expected_of(f.kind));
      auto& bytes = present<std::vector<uint8_t>>(f, m);
      if (auto st = src.begin_array(); !st) return st;
      for (;;) {
        auto more = src.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        auto el = src.peek();
        if (!el) return std::unexpected(el.error());
        uint8_t byte = 0;
        if (auto st = read_integer(FieldKind::kU8, &byte, src, *el); !st) return st;
        bytes.push_back(byte);
      }
    }
    case FieldKind::kJson:
      return src.take_json(present<Json>(f, m));
    case FieldKind::kList: {
      if (*shape != Shape::kArray) return invalid_type(src, expected_of(f.kind));
      const RecordSpec& element = *f.element();
      if (auto st = src.begin_array(); !st) return st;
      for (;;) {
        auto more = src.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        if (auto st = read_record(element, f.append(m), src); !st) return st;
      }
    }
  }
  return {};
}

template <class Src>
Status read_object(const RecordSpec& spec, void* record, Src& src) {
  if (auto st = src.begin_object(); !st) return st;
  uint64_t seen = 0;
  for (;;) {
    std::string_view key;
    auto more = src.next_key(key);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    const int i = find_field(spec, key);
    if (i < 0) {
      if (auto st = src.skip(); !st) return st;
      continue;
    }
    const uint64_t bit = uint64_t{1} << i;
    if (Src::kFromText && (seen & bit)) {
      return std::unexpected(src.fail(fmt::format("duplicate field `{}`", spec.fields[i].key)));
    }
    seen |= bit;
    if (auto st = read_field(spec.fields[i], record, src); !st) return st;
  }
  for (size_t i = 0; i < spec.fields.size(); ++i) {
    if (seen & (uint64_t{1} << i)) continue;
    const FieldSpec& f = spec.fields[i];
    if (f.has_default || f.optional) {
      set_default(f, record);
    } else {
      return std::unexpected(src.fail(fmt::format("missing field `{}`", f.key)));
    }
  }
  return {};
}

template <class Src>
Status read_array(const RecordSpec& spec, void* record, Src& src) {
  if (auto st = src.begin_array(); !st) return st;
  const size_t n = spec.fields.size();
  for (size_t i = 0; i < n; ++i) {
    auto more = src.next_element();
    if (!more) return std::unexpected(more.error());
    if (*more) {
      if (auto st = read_field(spec.fields[i], record, src); !st) return st;
      continue;
    }
    // The array ended: the defaults fill in up to the first field without one.
    for (size_t j = i; j < n; ++j) {
      if (!spec.fields[j].has_default) {
        return std::unexpected(src.fail(fmt::format(
            "invalid length {}, expected struct {} with {} elements", j, spec.name, n)));
      }
      set_default(spec.fields[j], record);
    }
    return {};
  }
  auto more = src.next_element();
  if (!more) return std::unexpected(more.error());
  if (!*more) return {};
  auto rest = src.count_rest();
  if (!rest) return std::unexpected(rest.error());
  return std::unexpected(
      src.fail(fmt::format("invalid length {}, expected fewer elements in array", n + 1 + *rest)));
}

template <class Src>
Status read_record(const RecordSpec& spec, void* record, Src& src) {
  auto shape = src.peek();
  if (!shape) return std::unexpected(shape.error());
  if (*shape == Shape::kObject) return read_object(spec, record, src);
  if (*shape == Shape::kArray) return read_array(spec, record, src);
  return invalid_type(src, fmt::format("struct {}", spec.name));
}

// ---- the writer ------------------------------------------------------------

template <class T>
const T* value_of(const FieldSpec& f, const void* m) {
  if (!f.optional) return static_cast<const T*>(m);
  const auto& o = *static_cast<const std::optional<T>*>(m);
  return o ? &*o : nullptr;
}

template <class T>
void write_integer(const FieldSpec& f, const void* m, std::string& out) {
  const T* v = value_of<T>(f, m);
  if (!v) {
    out += "null";
    return;
  }
  std::array<char, 24> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), *v);
  out.append(buf.data(), end);
}

void write_field(const FieldSpec& f, const void* m, std::string& out) {
  switch (f.kind) {
    case FieldKind::kText:
      if (const auto* s = value_of<std::string>(f, m)) {
        write_json_string(*s, out);
      } else {
        out += "null";
      }
      return;
    case FieldKind::kBool:
      if (const bool* b = value_of<bool>(f, m)) {
        out += *b ? "true" : "false";
      } else {
        out += "null";
      }
      return;
    case FieldKind::kI32:
      return write_integer<int32_t>(f, m, out);
    case FieldKind::kI64:
      return write_integer<int64_t>(f, m, out);
    case FieldKind::kU8:
      return write_integer<uint8_t>(f, m, out);
    case FieldKind::kU16:
      return write_integer<uint16_t>(f, m, out);
    case FieldKind::kU64:
      return write_integer<uint64_t>(f, m, out);
    case FieldKind::kBytes: {
      const auto* bytes = value_of<std::vector<uint8_t>>(f, m);
      if (!bytes) {
        out += "null";
        return;
      }
      out += '[';
      for (size_t i = 0; i < bytes->size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string((*bytes)[i]);
      }
      out += ']';
      return;
    }
    case FieldKind::kJson:
      if (const Json* j = value_of<Json>(f, m)) {
        out += j->dump();
      } else {
        out += "null";
      }
      return;
    case FieldKind::kList: {
      const RecordSpec& element = *f.element();
      const size_t n = f.size(m);
      out += '[';
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        write_record_from(element, f.item(m, i), out);
      }
      out += ']';
      return;
    }
  }
}

// A lone free value is read as the one field of a holder.
struct FreeValue {
  Json value;
};
const FieldSpec kFreeValue = field<&FreeValue::value>("value");

}  // namespace

base::Status read_value_into(const RecordSpec& spec, void* record, Json& value) {
  ValueSource src(value);
  return read_record(spec, record, src);
}

base::Status read_text_into(const RecordSpec& spec, void* record, std::string_view text) {
  TextSource src(text);
  if (auto st = read_record(spec, record, src); !st) return st;
  return src.finish();
}

base::Result<Json> parse_json_text(std::string_view text) {
  TextSource src(text);
  FreeValue holder;
  if (auto st = read_field(kFreeValue, &holder, src); !st) return std::unexpected(st.error());
  if (auto st = src.finish(); !st) return std::unexpected(st.error());
  return std::move(holder.value);
}

void write_record_from(const RecordSpec& spec, const void* record, std::string& out) {
  out += '{';
  bool first = true;
  for (const FieldSpec& f : spec.fields) {
    if (!first) out += ',';
    first = false;
    write_json_string(f.key, out);
    out += ':';
    write_field(f, f.at(const_cast<void*>(record)), out);
  }
  out += '}';
}

void write_json_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

}  // namespace velquin::records
