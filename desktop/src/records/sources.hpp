// The two sources the record walker reads from: a parsed JSON value, walked
// in place, and JSON text, read left to right by our own tokenizer. Private
// to the records package (fields.cpp and text_source.cpp include it).
//
// A source is used by one reader on one thread and lives for one read.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/src/records/fields.hpp"

namespace velquin::records::detail {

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

// The words of the messages' found parts.
std::string float_text(double d);
std::string integer_text(const Number& n);
std::string describe_string(std::string_view s);
std::string describe_number(const Number& n);

// ---- a parsed value ---------------------------------------------------------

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
    if (!push()) return std::unexpected(fail("recursion limit exceeded"));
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
    if (!push()) return std::unexpected(fail("recursion limit exceeded"));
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
  bool push() {
    if (depth_ == frames_.size()) return false;
    frames_[depth_++].container = cur_;
    return true;
  }
  void pop() { cur_ = frames_[--depth_].container; }
  Frame& top() { return frames_[depth_ - 1]; }

  Json* cur_;
  // Frames are taken only by records, lists and byte lists, which nest as
  // deep as their tables do; a table nested in itself stops here.
  std::array<Frame, 32> frames_;
  size_t depth_ = 0;
};

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Reads JSON text left to right. Every message ends with the line and column
// (both from 1, the column in bytes) of the last byte read when the fault was
// found.
class TextSource {
 public:
  static constexpr bool kFromText = true;

  explicit TextSource(std::string_view text, TextPlace place = {})
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        place_(place),
        depth_(place.depth) {}

  base::Result<Shape> peek();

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
  base::Result<bool> next_key(std::string_view& key);

  Status begin_array() { return open(); }
  base::Result<bool> next_element();
  base::Result<size_t> count_rest();

  base::Result<std::string> describe();

  // Only white space may follow the value.
  Status finish();
  // The bytes read so far.
  size_t consumed() const { return static_cast<size_t>(p_ - begin_); }

  base::Error fail(std::string message) const;

 private:
  void skip_ws() {
    while (p_ != end_ && is_ws(*p_)) ++p_;
  }

  Status check_literal(std::string_view word);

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
  base::Result<Number> scan_number();

  // A key at p_ (on its quotation mark), unescaped; a key without escapes
  // is a view into the text.
  Status read_key(std::string_view& key);

  // A string at p_ (on its quotation mark), appended to `out`.
  Status read_string(std::string& out);

  // One UTF-8 sequence of two to four bytes, checked (no overlong forms, no
  // surrogates, nothing above U+10FFFF).
  Status read_utf8(std::string& out);

  base::Result<uint32_t> read_hex4();

  Status read_escape(std::string& out);

  // Any value: built into *out, or only checked and passed over when out is
  // null. Repeated keys inside a free value keep the last one.
  Status parse_any(Json* out);

  const char* begin_;
  const char* p_;
  const char* end_;
  const char* num_end_ = nullptr;
  Number num_;
  TextPlace place_;
  int depth_ = 0;
  std::array<bool, kMaxDepth + 1> first_{};
  std::string key_;
  std::string scratch_;
};

}  // namespace velquin::records::detail
