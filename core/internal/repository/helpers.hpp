// How the stores read columns: the time rule of time-stamp columns on both
// databases (`columnTime`), the shared readers `scanTime` and `scanNullTime`
// (also used by the work-management stores), and RowScanner, which reads one
// row into record fields and keeps the first scan failure. Owned by the
// repository package. Pure functions; a RowScanner belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sql.hpp"
#include "base/time.hpp"
#include "internal/database/manager.hpp"
#include "internal/models/nullable.hpp"

namespace velquin::repository {

namespace sql = base::sql;

// A time as a time-stamp argument of this engine: RFC 3339 on PostgreSQL,
// SQLite's own text form on SQLite.
inline std::string timeArg(const database::Manager& db, const base::Time& t) {
  return db.IsPostgres() ? t.RFC3339() : t.SQLiteText();
}

// Columns whose values are times: SQLite's declared TIMESTAMP, DATETIME and
// DATE, PostgreSQL's time-stamp and date types.
bool isTimeColumn(std::string_view decl_type);

// The time of a time column's non-NULL text or integer value. Text loses one
// trailing "Z" and is read by the first form that fits it whole: date, blank
// or "T", time to the second with an optional fraction and an optional
// ±hh:mm offset (UTC without), then to the minute, then the date alone;
// PostgreSQL's own time-stamp text is read as well. Integers are Unix
// seconds, or milliseconds beyond ±10^12. Anything else is the zero time.
base::Time columnTime(const sql::Value& v, std::string_view decl_type);

// One column value as a time: NULL gives the zero time; a time column's text
// or integer its time; other text (or bytes) "YYYY-MM-DD HH:MM:SS" in UTC,
// else RFC 3339, else the RFC 3339 error; any other kind the no-rows error.
// On error callers keep the zero time.
base::Result<base::Time> scanTime(const sql::Value& v, std::string_view decl_type = {});

// The same for nullable columns: NULL gives an absent time.
base::Result<models::NullTime> scanNullTime(const sql::Value& v, std::string_view decl_type = {});

// Reads the fields of one row by column position. A NULL (or a value of the
// wrong kind) in a field without an absent state records a scan error; the
// getters then return empty values and Err() reports the first failure.
class RowScanner {
 public:
  RowScanner(const std::vector<sql::Column>& columns, const std::vector<sql::Value>& values)
      : columns_(columns), values_(values) {}
  // Texts are taken over from the row rather than copied, so each column
  // may be read once (lists of many rows).
  struct Take {};
  RowScanner(const std::vector<sql::Column>& columns, std::vector<sql::Value>& values, Take)
      : columns_(columns), values_(values), taking_(&values) {}

  std::string Text(size_t i);
  models::NullString NullText(size_t i);
  // NULL and the empty text both give "" (raw-JSON and byte columns).
  std::string TextOrEmpty(size_t i);
  int64_t Int(size_t i);
  int64_t IntOrZero(size_t i);  // NULL gives 0
  bool Bool(size_t i);
  base::Time Time(size_t i);
  const sql::Value& Value(size_t i) const { return values_.at(i); }
  std::string_view Type(size_t i) const { return columns_.at(i).decl_type; }

  base::Status Err() const {
    if (err_) return base::fail(*err_);
    return {};
  }

 private:
  void fail(size_t i, const std::string& why);

  const std::vector<sql::Column>& columns_;
  const std::vector<sql::Value>& values_;
  std::vector<sql::Value>* taking_ = nullptr;
  std::optional<base::Error> err_;
};

}  // namespace velquin::repository
