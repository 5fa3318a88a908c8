// Database values, rows and results shared by the SQLite and PostgreSQL access
// layers. A column keeps its declared type (SQLite) or type name (PostgreSQL)
// so readers can apply the time rules to text and integer time stamps.
// Plain value types; thread-safe to copy and share.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velquin::base::sql {

struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};

class Value {
 public:
  enum class Kind { kNull, kInteger, kReal, kText, kBlob, kBool };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(int v) : v_(static_cast<int64_t>(v)) {}
  Value(long v) : v_(static_cast<int64_t>(v)) {}
  Value(long long v) : v_(static_cast<int64_t>(v)) {}
  Value(unsigned v) : v_(static_cast<int64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(bool v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Blob v) : v_(std::move(v)) {}
  template <typename T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  // Strict accessors: the caller knows the kind.
  int64_t integer() const { return std::get<int64_t>(v_); }
  double real() const { return std::get<double>(v_); }
  const std::string& text() const { return std::get<std::string>(v_); }
  const Blob& blob() const { return std::get<Blob>(v_); }
  bool boolean() const { return std::get<bool>(v_); }

  // Lenient readers, as a scan into a text or number would convert.
  std::string AsText() const;               // NULL reads as ""
  // AsText, taking a text or blob's bytes over; the value is left empty.
  std::string TakeText();
  std::optional<std::string> AsNullableText() const;
  std::optional<int64_t> AsInt64() const;   // integer, bool, integral real or decimal text
  std::optional<double> AsDouble() const;
  std::optional<bool> AsBool() const;       // 0/1, true/false, t/f

  // Makes the value this text, reusing the room a text value already has
  // (rows read one at a time into the same cells).
  void AssignText(std::string_view s);

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, int64_t, double, std::string, Blob, bool> v_;
};

struct Column {
  std::string name;
  std::string decl_type;  // upper case; empty when the database gives none
};

struct Rows {
  std::vector<Column> columns;
  std::vector<std::vector<Value>> rows;

  size_t size() const { return rows.size(); }
  bool empty() const { return rows.empty(); }
  // Index of the named column, or -1.
  int ColumnIndex(std::string_view name) const;
};

// One row with its columns, as a single-row query returns it.
struct Row {
  std::vector<Column> columns;
  std::vector<Value> values;

  const Value& operator[](size_t i) const { return values.at(i); }
  // The named column; throws std::out_of_range for an unknown name (a programming fault).
  const Value& Get(std::string_view name) const;
};

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

using Args = std::vector<Value>;

// Called once per row of a result read row by row, with the result's columns
// and the row's cells. The cells are reused for the next row: a callback may
// take a text over, but must keep nothing that points into them. Returning
// false stops the reading; the remaining rows are not read.
using RowFunc = std::function<bool(const std::vector<Column>& columns, std::vector<Value>& row)>;

}  // namespace velquin::base::sql
