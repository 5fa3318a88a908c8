/*
 * Checks how database values become times and how a row scanner reports what it cannot convert.
 * The table tests compare RFC 3339 text, which pins digits, fraction and offset at once. The
 * declared column type steers the reading: in a time column unreadable text gives the zero time,
 * while untyped text in neither accepted form is an error. The last test covers the error that a
 * scanner holds until Err is asked.
 */
#include "internal/repository/helpers.hpp"

#include <gtest/gtest.h>

namespace velquin::repository {
namespace {

using sql::Value;

// Text keeps its offset, missing seconds count as zero and a missing offset as UTC. For integers
// the switch to milliseconds is strict: 1000000000000 is still seconds, in the year 33658, while
// one more lands in 2001 with .001. Negative values go by magnitude: -1700000000123 ms is
// -1700000001 s plus 877 ms, hence the .877.
TEST(ColumnTime, Forms) {
  struct Case {
    Value v;
    const char* type;
    const char* want;  // RFC 3339
  } cases[] = {
      // SQLite's CURRENT_TIMESTAMP and the forms of bound times.
      {"2024-01-02 03:04:05", "TIMESTAMP", "2024-01-02T03:04:05Z"},
      {"2024-01-02 03:04:05.120+00:00", "TIMESTAMP", "2024-01-02T03:04:05.12Z"},
      {"2024-01-02 03:04:05.123456789-07:30", "DATETIME", "2024-01-02T03:04:05.123456789-07:30"},
      {"2024-01-02T03:04:05+02:00", "TIMESTAMP", "2024-01-02T03:04:05+02:00"},
      {"2024-01-02T03:04:05.5Z", "TIMESTAMP", "2024-01-02T03:04:05.5Z"},
      {"2024-01-02T03:04:05", "TIMESTAMP", "2024-01-02T03:04:05Z"},
      {"2024-01-02 03:04", "TIMESTAMP", "2024-01-02T03:04:00Z"},
      {"2024-01-02T03:04Z", "TIMESTAMP", "2024-01-02T03:04:00Z"},
      {"2024-01-02", "DATE", "2024-01-02T00:00:00Z"},
      // Nothing fits: the zero time.
      {"2024-01-02 03:04:05.1234567891", "TIMESTAMP", "0001-01-01T00:00:00Z"},
      {"2024-01-02 03:04:05+02", "TIMESTAMP", "0001-01-01T00:00:00Z"},
      {"2024-01-02 03:04:05ZZ", "TIMESTAMP", "0001-01-01T00:00:00Z"},
      {"2024-02-30", "TIMESTAMP", "0001-01-01T00:00:00Z"},
      {"2024-01-02 3:04:05", "TIMESTAMP", "0001-01-01T00:00:00Z"},
      {"yesterday", "TIMESTAMP", "0001-01-01T00:00:00Z"},
      // Unix seconds, and milliseconds beyond 10^12.
      {1700000000, "TIMESTAMP", "2023-11-14T22:13:20Z"},
      {1000000000000LL, "TIMESTAMP", "33658-09-27T01:46:40Z"},
      {1000000000001LL, "TIMESTAMP", "2001-09-09T01:46:40.001Z"},
      {1700000000123LL, "TIMESTAMP", "2023-11-14T22:13:20.123Z"},
      {-1700000000123LL, "TIMESTAMP", "1916-02-18T01:46:39.877Z"},
      // PostgreSQL's own text, as the pool hands it over (session zone UTC).
      {"2024-01-02 03:04:05.123456+00", "TIMESTAMPTZ", "2024-01-02T03:04:05.123456Z"},
      {"2024-01-02 03:04:05+05:30", "TIMESTAMPTZ", "2024-01-02T03:04:05+05:30"},
      {"12024-01-02 03:04:05+00", "TIMESTAMPTZ", "12024-01-02T03:04:05Z"},
      {"2024-01-02 03:04:05.5", "TIMESTAMP", "2024-01-02T03:04:05.5Z"},
      {"infinity", "TIMESTAMPTZ", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(columnTime(c.v, c.type).RFC3339(), c.want) << c.v.AsText() << " " << c.type;
  }
}

// The same text can pass or fail by type: "2024-01-02" is read for a DATE column in the test
// above, but is an error here with an empty type.
TEST(ScanTime, ByKindOfValue) {
  struct Case {
    const char* name;
    Value v;
    const char* type;
    const char* want;   // RFC 3339 of the result
    const char* error;  // nullptr: success; else the start of the error text
  } cases[] = {
      {"NULL", Value(), "", "0001-01-01T00:00:00Z", nullptr},
      {"a time column's value", Value("2024-01-02 03:04"), "TIMESTAMP", "2024-01-02T03:04:00Z",
       nullptr},
      {"an unreadable time column's value", Value("soon"), "TIMESTAMP", "0001-01-01T00:00:00Z",
       nullptr},
      {"integer of a time column", Value(1700000000), "TIMESTAMP", "2023-11-14T22:13:20Z", nullptr},
      {"blank form in UTC", Value("2024-01-02 03:04:05"), "", "2024-01-02T03:04:05Z", nullptr},
      {"RFC 3339 keeps its offset", Value("2024-01-02T03:04:05.25+02:00"), "TEXT",
       "2024-01-02T03:04:05.25+02:00", nullptr},
      {"bytes read as text", Value(sql::Blob{"2024-01-02 03:04:05"}), "", "2024-01-02T03:04:05Z",
       nullptr},
      {"text of neither form", Value("2024-01-02"), "", "0001-01-01T00:00:00Z",
       "parsing time \"2024-01-02\""},
      {"a number", Value(1700000000), "", "0001-01-01T00:00:00Z", "sql: no rows in result set"},
      {"a real in a time column", Value(1.5), "TIMESTAMP", "0001-01-01T00:00:00Z",
       "sql: no rows in result set"},
  };
  for (const auto& c : cases) {
    auto t = scanTime(c.v, c.type);
    if (c.error == nullptr) {
      // ASSERT leaves the test here, since the next line reads a value that a failed result lacks.
      ASSERT_TRUE(t) << c.name << ": " << t.error().text();
      EXPECT_EQ(t->RFC3339(), c.want) << c.name;
    } else {
      ASSERT_FALSE(t) << c.name;
      EXPECT_TRUE(t.error().text().starts_with(c.error)) << c.name << ": " << t.error().text();
      // A failure carries no value, so this compares the default Time, which is the zero time.
      EXPECT_EQ(t.value_or(base::Time()).RFC3339(), c.want) << c.name;
    }
  }
  EXPECT_TRUE(scanTime(Value(7)).error().is(base::ErrorKind::kNoRows));
}

// NULL is a success with Valid false, so callers check both the result and Valid; a boolean is an
// error, not an absent time.
TEST(ScanNullTime, AbsentPresentAndError) {
  auto none = scanNullTime(Value());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Valid);
  auto some = scanNullTime(Value("2024-01-02 03:04:05"));
  ASSERT_TRUE(some);
  EXPECT_TRUE(some->Valid);
  EXPECT_EQ(some->Time.RFC3339(), "2024-01-02T03:04:05Z");
  EXPECT_FALSE(scanNullTime(Value(true)));
}

TEST(RowScanner, NullsFailFieldsWithoutAnAbsentState) {
  std::vector<sql::Column> cols{
      {"name", "TEXT"}, {"note", "TEXT"}, {"n", "INTEGER"}, {"at", "TIMESTAMP"}};
  std::vector<Value> vals{Value(), Value(), Value("12"), Value("2024-01-02T03:04:05+01:00")};
  RowScanner s(cols, vals);
  EXPECT_FALSE(s.NullText(1).Valid);
  EXPECT_EQ(s.Int(2), 12);
  // A time column read as text is its RFC 3339 form.
  EXPECT_EQ(s.Text(3), "2024-01-02T03:04:05+01:00");
  // Must stay before Text(0): the reads so far, a NULL through NullText among them, left no error,
  // and the next one sets it for good.
  EXPECT_TRUE(s.Err());
  // The failed read still returns an empty text, so only Err tells it from a stored one.
  EXPECT_EQ(s.Text(0), "");
  EXPECT_FALSE(s.Err());
  EXPECT_EQ(
      s.Err().error().text(),
      "sql: Scan error on column index 0, name \"name\": converting NULL to text is unsupported");
  // Later failures keep the first.
  (void)s.Time(1);
  // Column 1 is NULL too, so a replaced error would name index 1.
  EXPECT_TRUE(s.Err().error().text().find("index 0") != std::string::npos);

  // A fresh scanner, since `s` keeps its error. The text "12" passed as an integer above but is no
  // time.
  RowScanner t(cols, vals);
  (void)t.Time(2);
  EXPECT_EQ(
      t.Err().error().text(),
      "sql: Scan error on column index 2, name \"n\": converting text to time is unsupported");
}

}  // namespace
}  // namespace velquin::repository
