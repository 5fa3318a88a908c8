// Shared pieces of the work-management store's two halves: the lenient
// column readers of its rows (an unreadable time is the zero time, or absent
// for an optional one) and the list and single-row readers. Internal to the
// repository package. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sql.hpp"
#include "base/time.hpp"
#include "internal/database/manager.hpp"
#include "internal/repository/helpers.hpp"

namespace velquin::repository::workmgmt {

inline base::Time timeAt(const RowScanner& s, size_t i) {
  return scanTime(s.Value(i), s.Type(i)).value_or(base::Time());
}

inline std::optional<base::Time> optionalTimeAt(const RowScanner& s, size_t i) {
  auto t = scanNullTime(s.Value(i), s.Type(i));
  if (!t || !t->Valid) return std::nullopt;
  return t->Time;
}

inline std::optional<std::string> optionalTextAt(RowScanner& s, size_t i) {
  auto n = s.NullText(i);
  if (!n.Valid) return std::nullopt;
  return n.String;
}

// Runs a list query and reads every row with `scan`; the first row that fails
// to read ends the call with its error.
template <typename T, typename Scan>
base::Result<std::vector<T>> listOf(const database::Manager& db, std::string_view query,
                                    const sql::Args& args, Scan scan) {
  auto rows = db.Query(query, args);
  if (!rows) return base::fail(rows.error());
  std::vector<T> out;
  out.reserve(rows->size());
  for (const auto& r : rows->rows) {
    auto v = scan(rows->columns, r);
    if (!v) return base::fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// One row; no row gives the database layer's no-rows error unchanged.
template <typename T, typename Scan>
base::Result<T> oneOf(const database::Manager& db, std::string_view query, const sql::Args& args,
                      Scan scan) {
  auto row = db.QueryRow(query, args);
  if (!row) return base::fail(row.error());
  return scan(row->columns, row->values);
}

}  // namespace velquin::repository::workmgmt
