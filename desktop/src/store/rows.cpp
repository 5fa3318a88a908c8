/*
 * Moves values between records and SQL by walking a record's field table. Reading a row,
 * collecting parameters and writing the INSERT text all skip fields without a column and keep the
 * table's order, so the nth column, value and mark belong to the same field. Records arrive as
 * untyped pointers, and the caller must pass one of the type the field table describes, as nothing
 * here checks it.
 */
#include "desktop/src/store/rows.hpp"

#include <optional>
#include <utility>

namespace velquin::store {

using records::FieldKind;
using records::FieldSpec;

namespace {

// T must be the exact C++ type behind the field's kind and optional flag; any other choice is
// undefined behaviour.
template <class T>
T& member(const FieldSpec& f, void* record) {
  return *static_cast<T*>(f.at(record));
}

template <class T>
const T& member(const FieldSpec& f, const void* record) {
  return *static_cast<const T*>(f.at(const_cast<void*>(record)));
}

// On failure `out` keeps its former value.
template <class T>
base::Status take(base::Result<T> r, T& out) {
  if (!r) return base::fail(r.error());
  out = std::move(*r);
  return {};
}

base::Status read_column(const FieldSpec& f, void* record, const Row& row, int i) {
  switch (f.kind) {
    case FieldKind::kText:
      if (f.optional) return take(row.opt_text(i), member<std::optional<std::string>>(f, record));
      return take(row.text(i), member<std::string>(f, record));
    case FieldKind::kI64:
      if (f.optional) return take(row.opt_i64(i), member<std::optional<int64_t>>(f, record));
      return take(row.i64(i), member<int64_t>(f, record));
    // 32-bit integers and booleans are read only as plain fields, and bytes only as optional ones.
    // Other pairings leave the switch and end in the error below.
    case FieldKind::kI32:
      if (!f.optional) return take(row.i32(i), member<int32_t>(f, record));
      break;
    case FieldKind::kBool:
      if (!f.optional) return take(row.boolean(i), member<bool>(f, record));
      break;
    case FieldKind::kBytes:
      if (f.optional) return take(row.opt_bytes(i), member<std::optional<Bytes>>(f, record));
      break;
    default:
      break;
  }
  return base::fail("the field " + std::string(f.key) + " has no column kind");
}

template <class T, class Convert>
Param optional_value(const std::optional<T>& v, Convert convert) {
  return v ? convert(*v) : Param();
}

Param i64(int64_t v) { return Param(static_cast<long long>(v)); }
// The Blob wrapper marks the value as bytes, so it is not taken for text.
Param bytes(const Bytes& v) { return Param(base::sql::Blob{std::string(v.begin(), v.end())}); }

}  // namespace

base::Status read_row_into(const records::RecordSpec& spec, void* record, const Row& row) {
  // Counts columns, not fields: when the second of three fields has no column, the third is read
  // from column 1. A failure part way leaves the earlier fields already overwritten.
  int i = 0;
  for (const auto& f : spec.fields) {
    if (!has_column(f)) continue;
    if (auto st = read_column(f, record, row, i++); !st) return st;
  }
  return {};
}

Param column_value(const FieldSpec& f, const void* record) {
  switch (f.kind) {
    case FieldKind::kText:
      if (f.optional) return Param(member<std::optional<std::string>>(f, record));
      return Param(member<std::string>(f, record));
    case FieldKind::kI64:
      if (f.optional) return optional_value(member<std::optional<int64_t>>(f, record), i64);
      return i64(member<int64_t>(f, record));
    case FieldKind::kI32:
      return Param(static_cast<int>(member<int32_t>(f, record)));
    case FieldKind::kBool:
      return Param(member<bool>(f, record) ? 1 : 0);
    case FieldKind::kBytes:
      if (f.optional) return optional_value(member<std::optional<Bytes>>(f, record), bytes);
      return bytes(member<Bytes>(f, record));
    default:
      return Param();
  }
}

// Moves text out instead of copying it, so the record's strings must not be relied on afterwards.
// Other kinds are copied and stay intact.
Param take_column_value(const FieldSpec& f, void* record) {
  if (f.kind == FieldKind::kText) {
    if (f.optional) {
      auto& v = member<std::optional<std::string>>(f, record);
      return v ? Param(std::move(*v)) : Param();
    }
    return Param(std::move(member<std::string>(f, record)));
  }
  return column_value(f, record);
}

Params column_values(const records::RecordSpec& spec, const void* record) {
  Params out;
  out.reserve(spec.fields.size());
  for (const auto& f : spec.fields) {
    if (has_column(f)) out.push_back(column_value(f, record));
  }
  return out;
}

// For columns a and b of table t, the verb "INSERT" gives INSERT INTO t (a, b) VALUES (?1, ?2),
// the order in which column_values lists the values. Names are not quoted, so they must be plain
// identifiers.
std::string insert_sql(std::string_view verb, std::string_view table,
                       const records::RecordSpec& spec) {
  std::string names, marks;
  size_t n = 0;
  for (const auto& f : spec.fields) {
    if (!has_column(f)) continue;
    if (n++ > 0) {
      names += ", ";
      marks += ", ";
    }
    names += f.key;
    marks += "?" + std::to_string(n);
  }
  return std::string(verb) + " INTO " + std::string(table) + " (" + names + ") VALUES (" + marks +
         ")";
}

}  // namespace velquin::store
