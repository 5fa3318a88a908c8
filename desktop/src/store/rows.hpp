// Records as rows: the row read and the column values of any record with a
// field table (records/fields.hpp), so that a record's layout is declared once
// for its JSON form and its table alike. A table's columns are the record's
// fields that have one (Column other than kNone), in table order, each named
// by its key.
//
// Field kinds a column holds: text, bool (0 or 1), 32- and 64-bit integers,
// bytes (a BLOB); each may be optional (NULL). Pure functions over constant
// tables: safe from any thread, with the connection rules of connection.hpp.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "desktop/src/records/fields.hpp"
#include "desktop/src/store/connection.hpp"

namespace velquin::store {

inline bool has_column(const records::FieldSpec& f) { return f.column != records::Column::kNone; }

// Reads the row's columns by position into the record's column fields; the
// first column that cannot be read is the error.
base::Status read_row_into(const records::RecordSpec& spec, void* record, const Row& row);

template <class R>
base::Result<R> read_row(const Row& row) {
  R record{};
  if (auto st = read_row_into(records::record_spec<R>(), &record, row); !st) {
    return base::fail(st.error());
  }
  return record;
}

// The value a field binds to its column (booleans as the integers 1 and 0).
Param column_value(const records::FieldSpec& f, const void* record);
// The same, its text or bytes moved out of the record.
Param take_column_value(const records::FieldSpec& f, void* record);
// Every column's value, in column order.
Params column_values(const records::RecordSpec& spec, const void* record);

// "VERB INTO table (c1, c2, ...) VALUES (?1, ?2, ...)" over every column;
// VERB is "INSERT" or "INSERT OR REPLACE".
std::string insert_sql(std::string_view verb, std::string_view table,
                       const records::RecordSpec& spec);

}  // namespace velquin::store
