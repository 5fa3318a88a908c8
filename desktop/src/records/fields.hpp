// Field tables: how a record's JSON form is declared, and the one reader and
// one writer that walk any such table.
//
// A record is declared once, as a table of its fields in declaration order:
// JSON key, kind and width (taken from the member's C++ type), whether it is
// optional (a std::optional member: null gives none) and its declared default
// (what an absent key, or an element cut from the end of an array, takes).
// `read_value` reads a record from a parsed JSON value (object members in
// ascending byte order of their keys, arrays by position); `read_text` reads
// it straight from JSON text with its own tokenizer (members in text order,
// repeated keys refused, nothing but white space after the value, at most 128
// levels of nesting, the line and column of a fault at the end of the
// message). `write_record` appends the compact JSON form.
//
// Owned by the records package; the sync client declares its wire records
// with the same tables. Tables are constant data: everything here is safe to
// call from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"

namespace velquin::records {

using Json = nlohmann::json;

enum class FieldKind : uint8_t {
  kText,   // std::string
  kBool,   // bool
  kI32,    // int32_t
  kI64,    // int64_t
  kU8,     // uint8_t
  kU16,    // uint16_t
  kU64,    // uint64_t
  kBytes,  // std::vector<uint8_t>: an array of integers 0 to 255
  kJson,   // any JSON value, kept as it is
  kList,   // std::vector<R> of another declared record
};

struct RecordSpec;

// Where a field is kept when its record is a row of a table (the column has
// the field's key as its name). Row reads take the columns of a table in the
// order of its fields that have one; the store's inserts and the sync apply's
// writes bind them in that order.
enum class Column : uint8_t {
  kValue,       // a column, written on insert and on update (the default)
  kKey,         // the row's key: written on insert, never updated
  kInsertOnly,  // written on insert, never updated (a creation time)
  kStatus,      // the row's sync status: what a pulled record writes is "synced"
  kNone,        // no column of its own: the JSON form only
};

struct FieldSpec {
  std::string_view key;
  FieldKind kind = FieldKind::kText;
  bool optional = false;
  bool has_default = false;
  std::string_view default_text;
  int64_t default_int = 0;
  bool default_bool = false;
  void* (*at)(void* record) = nullptr;                          // the member inside a record
  void* (*append)(void* vector) = nullptr;                      // kList: a new element at the end
  size_t (*size)(const void* vector) = nullptr;                 // kList: element count
  const void* (*item)(const void* vector, size_t i) = nullptr;  // kList: element i
  const RecordSpec* (*element)() = nullptr;                     // kList: the element's table
  Column column = Column::kValue;
  // A pulled record's time of zero or less is written as the time of the apply.
  bool unset_is_now = false;

  // Declared defaults. An optional field's declared default is none.
  constexpr FieldSpec or_text(std::string_view text) const {
    FieldSpec f = *this;
    f.has_default = true;
    f.default_text = text;
    return f;
  }
  constexpr FieldSpec or_int(int64_t v) const {
    FieldSpec f = *this;
    f.has_default = true;
    f.default_int = v;
    return f;
  }
  constexpr FieldSpec or_bool(bool v) const {
    FieldSpec f = *this;
    f.has_default = true;
    f.default_bool = v;
    return f;
  }
  constexpr FieldSpec or_none() const {
    FieldSpec f = *this;
    f.has_default = true;
    return f;
  }

  // Its place in the record's table.
  constexpr FieldSpec primary_key() const { return in(Column::kKey); }
  constexpr FieldSpec insert_only() const { return in(Column::kInsertOnly); }
  constexpr FieldSpec status() const { return in(Column::kStatus); }
  constexpr FieldSpec no_column() const { return in(Column::kNone); }
  constexpr FieldSpec now_when_unset() const {
    FieldSpec f = *this;
    f.unset_is_now = true;
    return f;
  }

 private:
  constexpr FieldSpec in(Column c) const {
    FieldSpec f = *this;
    f.column = c;
    return f;
  }
};

struct RecordSpec {
  std::string_view name;  // "Task": messages say "struct Task"
  std::span<const FieldSpec> fields;
};

// The table of a record type; each record's .cpp defines its specialisation.
template <class R>
const RecordSpec& record_spec();

namespace detail {

template <class T>
struct member_kind;
template <>
struct member_kind<std::string> {
  static constexpr FieldKind kind = FieldKind::kText;
};
template <>
struct member_kind<bool> {
  static constexpr FieldKind kind = FieldKind::kBool;
};
template <>
struct member_kind<int32_t> {
  static constexpr FieldKind kind = FieldKind::kI32;
};
template <>
struct member_kind<int64_t> {
  static constexpr FieldKind kind = FieldKind::kI64;
};
template <>
struct member_kind<uint8_t> {
  static constexpr FieldKind kind = FieldKind::kU8;
};
template <>
struct member_kind<uint16_t> {
  static constexpr FieldKind kind = FieldKind::kU16;
};
template <>
struct member_kind<uint64_t> {
  static constexpr FieldKind kind = FieldKind::kU64;
};
template <>
struct member_kind<std::vector<uint8_t>> {
  static constexpr FieldKind kind = FieldKind::kBytes;
};
template <>
struct member_kind<Json> {
  static constexpr FieldKind kind = FieldKind::kJson;
};
template <class R>
struct member_kind<std::vector<R>> {
  static constexpr FieldKind kind = FieldKind::kList;
};

template <class T>
struct unwrap_optional {
  using type = T;
  static constexpr bool optional = false;
};
template <class T>
struct unwrap_optional<std::optional<T>> {
  using type = T;
  static constexpr bool optional = true;
};

template <auto M>
struct member_of;
template <class R, class T, T R::*M>
struct member_of<M> {
  using record = R;
  using type = T;
};

template <auto M>
void* member_at(void* record) {
  using R = typename member_of<M>::record;
  return &(static_cast<R*>(record)->*M);
}

template <class V>
void* append_to(void* vector) {
  return &static_cast<V*>(vector)->emplace_back();
}

template <class V>
size_t size_of(const void* vector) {
  return static_cast<const V*>(vector)->size();
}

template <class V>
const void* item_of(const void* vector, size_t i) {
  return &(*static_cast<const V*>(vector))[i];
}

template <class V>
const RecordSpec* element_spec() {
  return &record_spec<typename V::value_type>();
}

}  // namespace detail

// One entry of a table: field<&Task::status>("status").or_text("todo").
template <auto M>
constexpr FieldSpec field(std::string_view key) {
  using T = typename detail::member_of<M>::type;
  using U = typename detail::unwrap_optional<T>::type;
  FieldSpec f;
  f.key = key;
  f.kind = detail::member_kind<U>::kind;
  f.optional = detail::unwrap_optional<T>::optional;
  f.at = &detail::member_at<M>;
  if constexpr (detail::member_kind<U>::kind == FieldKind::kList) {
    static_assert(!detail::unwrap_optional<T>::optional, "a list is never optional");
    f.append = &detail::append_to<U>;
    f.size = &detail::size_of<U>;
    f.item = &detail::item_of<U>;
    f.element = &detail::element_spec<U>;
  }
  return f;
}

// Where a piece of a longer JSON text begins, so that the piece read on its
// own gives the messages and the nesting limit of the whole: the line (from
// 1), the bytes before the piece on that line, and the depth around it.
struct TextPlace {
  size_t line = 1;
  size_t column = 0;
  int depth = 0;
};

// The type-erased walkers behind the typed entry points below.
base::Status read_value_into(const RecordSpec& spec, void* record, Json& value);
base::Status read_text_into(const RecordSpec& spec, void* record, std::string_view text,
                            TextPlace place = {});
// As read_text_into, for a record at the start of `text` that more text may
// follow: gives the bytes the record took.
base::Result<size_t> read_text_prefix_into(const RecordSpec& spec, void* record,
                                           std::string_view text, TextPlace place = {});
void write_record_from(const RecordSpec& spec, const void* record, std::string& out);

// Reads a record from a parsed value, which it consumes (texts are moved out).
template <class R>
base::Result<R> read_value(Json value) {
  R record{};
  if (auto st = read_value_into(record_spec<R>(), &record, value); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return record;
}

// Reads a record from JSON text, or from a piece of a longer one at `place`.
template <class R>
base::Result<R> read_text(std::string_view text, TextPlace place = {}) {
  R record{};
  if (auto st = read_text_into(record_spec<R>(), &record, text, place); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return record;
}

// Appends the record's compact JSON form to `out`.
template <class R>
void write_record(const R& record, std::string& out) {
  write_record_from(record_spec<R>(), &record, out);
}

// Appends `text` as a JSON string with the writer's escapes: quote,
// backslash and control characters only; ill-formed UTF-8 (a text from a
// file another program wrote, a server, a packet) as U+FFFD, so what every
// record writer emits is valid JSON whatever it was given.
void write_json_string(std::string_view text, std::string& out);

// Parses JSON text into a value with the text reader's tokenizer and limits.
base::Result<Json> parse_json_text(std::string_view text, TextPlace place = {});

}  // namespace velquin::records
