/*
 * Turns column values into record fields, with most of the work in reading times. Small Cursor
 * readers are combined into one parser per text form, and each parser accepts a text only if it is
 * used up to the end. columnTime picks the parser by declared type, scanTime adds the forms
 * allowed in other columns, and RowScanner calls columnTime for time columns while remembering its
 * first failure.
 */
#include "internal/repository/helpers.hpp"

namespace velquin::repository {

namespace {

// A small cursor over a time text; every reader consumes only on success.
struct Cursor {
  std::string_view s;
  size_t pos = 0;

  bool done() const { return pos == s.size(); }
  bool lit(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  // Needs exactly n digits and allows no sign. Callers pass at most 9, which keeps the value
  // within int.
  bool num(size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    pos += n;
    return true;
  }
  // A point and 1 to `max` digits, as nanoseconds.
  bool fraction(size_t max, int32_t& nanos) {
    // A point with no digit after it is refused, and the cursor stays on the point.
    if (pos + 1 >= s.size() || s[pos] != '.' || s[pos + 1] < '0' || s[pos + 1] > '9') return false;
    size_t i = pos + 1;
    int64_t v = 0;
    size_t used = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // More digits than `max` fail instead of being cut off; the point is then left unread and
      // the caller's final done() check refuses the text.
      if (used == max) return false;
      v = v * 10 + (s[i] - '0');
      ++used;
      ++i;
    }
    // Pads to nine digits: ".25" gives v = 25 and used = 2, and seven multiplications make
    // 250000000 nanoseconds.
    for (; used < 9; ++used) v *= 10;
    nanos = static_cast<int32_t>(v);
    pos = i;
    return true;
  }
};

// Checks only the layout, so "2024-13-01" passes here and its month goes on to build.
bool date(Cursor& c, base::CivilTime& t) {
  int y, m, d;
  if (!c.num(4, y) || !c.lit('-') || !c.num(2, m) || !c.lit('-') || !c.num(2, d)) return false;
  t.year = y;
  t.month = m;
  t.day = d;
  return true;
}

// ±hh:mm, or with `pg` also PostgreSQL's ±hh and ±hh:mm:ss.
bool offset(Cursor& c, int32_t& out, bool pg) {
  if (c.done() || (c.s[c.pos] != '+' && c.s[c.pos] != '-')) return false;
  const int sign = c.s[c.pos] == '-' ? -1 : 1;
  const size_t start = c.pos++;
  int h = 0, m = 0, sec = 0;
  bool ok = c.num(2, h);
  if (ok && pg) {
    // Minutes and seconds are optional here, but a colon must be followed by two digits: "+05" is
    // accepted, "+05:3" is not.
    if (c.lit(':')) ok = c.num(2, m) && (!c.lit(':') || c.num(2, sec));
  } else if (ok) {
    ok = c.lit(':') && c.num(2, m);
  }
  if (!ok || h > 23 || m > 59 || sec > 59) {
    // Puts the cursor back on the sign, so a refused offset counts as unread text and the caller
    // rejects the whole value.
    c.pos = start;
    return false;
  }
  // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800 seconds; the sign covers the minutes too.
  out = sign * (h * 3600 + m * 60 + sec);
  return true;
}

std::optional<base::Time> build(const base::CivilTime& t, int32_t off) {
  auto r = base::Time::FromCivil(t, off);
  if (!r) return std::nullopt;
  return *r;
}

// The SQLite forms of the column rule.
std::optional<base::Time> parseColumnText(std::string_view text) {
  if (text.ends_with('Z')) text.remove_suffix(1);
  Cursor c{text};
  base::CivilTime t;
  if (!date(c, t)) return std::nullopt;
  if (c.done()) return build(t, 0);
  if (!c.lit(' ') && !c.lit('T')) return std::nullopt;
  if (!c.num(2, t.hour) || !c.lit(':') || !c.num(2, t.minute)) return std::nullopt;
  if (c.done()) return build(t, 0);
  if (!c.lit(':') || !c.num(2, t.second)) return std::nullopt;
  // The results of fraction and offset are ignored on purpose, as both parts are optional. A
  // malformed one consumes nothing and is caught by the done() check below.
  c.fraction(9, t.nanosecond);
  int32_t off = 0;
  offset(c, off, false);
  if (!c.done()) return std::nullopt;
  return build(t, off);
}

// PostgreSQL's ISO output: "YYYY-MM-DD HH:MM:SS[.ffffff][±hh[:mm[:ss]]]",
// with years of four digits or more.
std::optional<base::Time> parsePostgresText(std::string_view text) {
  Cursor c{text};
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // Nine digits is the most that surely fits the int filled by num.
  if (digits < 4 || digits > 9) return std::nullopt;
  base::CivilTime t;
  int y, m, d;
  if (!c.num(digits, y) || !c.lit('-') || !c.num(2, m) || !c.lit('-') || !c.num(2, d))
    return std::nullopt;
  t.year = y;
  t.month = m;
  t.day = d;
  if (c.done()) return build(t, 0);
  if (!c.lit(' ') || !c.num(2, t.hour) || !c.lit(':') || !c.num(2, t.minute) || !c.lit(':') ||
      !c.num(2, t.second)) {
    return std::nullopt;
  }
  c.fraction(9, t.nanosecond);
  int32_t off = 0;
  offset(c, off, true);
  if (!c.done()) return std::nullopt;
  return build(t, off);
}

std::optional<base::Time> parseBlankForm(std::string_view text) {
  Cursor c{text};
  base::CivilTime t;
  if (!date(c, t) || !c.lit(' ') || !c.num(2, t.hour) || !c.lit(':') || !c.num(2, t.minute) ||
      !c.lit(':') || !c.num(2, t.second) || !c.done()) {
    return std::nullopt;
  }
  return build(t, 0);
}

// NULL, real, blob and boolean values fall outside the rule even in a time column, which is how
// Time comes to report them as failures.
bool columnRuleApplies(const sql::Value& v, std::string_view decl_type) {
  using K = sql::Value::Kind;
  return isTimeColumn(decl_type) && (v.kind() == K::kText || v.kind() == K::kInteger);
}

const char* kindName(const sql::Value& v) {
  switch (v.kind()) {
    case sql::Value::Kind::kNull:
      return "NULL";
    case sql::Value::Kind::kInteger:
      return "integer";
    case sql::Value::Kind::kReal:
      return "real";
    case sql::Value::Kind::kText:
      return "text";
    case sql::Value::Kind::kBlob:
      return "bytes";
    case sql::Value::Kind::kBool:
      return "boolean";
  }
  return "value";
}

}  // namespace

bool isTimeColumn(std::string_view t) {
  return t == "TIMESTAMP" || t == "DATETIME" || t == "DATE" || t == "TIMESTAMPTZ";
}

base::Time columnTime(const sql::Value& v, std::string_view decl_type) {
  if (v.kind() == sql::Value::Kind::kInteger) {
    int64_t n = v.integer();
    // 1700000000123 is beyond the limit, so it is split into 1700000000 seconds and 123000000
    // nanoseconds; 1700000000 is taken as seconds directly.
    if (n > 1'000'000'000'000 || n < -1'000'000'000'000) {
      return base::Time::FromUnix(n / 1000, static_cast<int32_t>(n % 1000) * 1'000'000);
    }
    return base::Time::FromUnix(n);
  }
  if (v.kind() != sql::Value::Kind::kText) return base::Time();
  std::optional<base::Time> t;
  if (decl_type == "TIMESTAMPTZ") t = parsePostgresText(v.text());
  // Also the second chance for a TIMESTAMPTZ text that is not in PostgreSQL's form, such as one
  // with "T" between date and time.
  if (!t) t = parseColumnText(v.text());
  return t.value_or(base::Time());
}

base::Result<base::Time> scanTime(const sql::Value& v, std::string_view decl_type) {
  using K = sql::Value::Kind;
  if (v.is_null()) return base::Time();
  // Never fails from here on: a time column's unreadable text gives the zero time, while the same
  // text in another column gives an error.
  if (columnRuleApplies(v, decl_type)) return columnTime(v, decl_type);
  if (v.kind() != K::kText && v.kind() != K::kBlob) return base::fail(base::NoRowsError());
  const std::string text = v.AsText();
  if (auto t = parseBlankForm(text)) return *t;
  return base::Time::ParseRFC3339(text);
}

base::Result<models::NullTime> scanNullTime(const sql::Value& v, std::string_view decl_type) {
  if (v.is_null()) return models::NullTime{};
  auto t = scanTime(v, decl_type);
  if (!t) return base::fail(t.error());
  return models::NullTime::Of(*t);
}

void RowScanner::fail(size_t i, const std::string& why) {
  // Later failures are dropped, so Err() names the column that went wrong first.
  if (err_) return;
  const std::string name = i < columns_.size() ? columns_[i].name : "";
  err_ = base::Error("sql: Scan error on column index " + std::to_string(i) + ", name \"" + name +
                     "\": " + why);
}

std::string RowScanner::Text(size_t i) {
  const auto& v = Value(i);
  if (v.is_null()) {
    fail(i, "converting NULL to text is unsupported");
    return "";
  }
  // A time column read as text gives the time's RFC 3339 form.
  if (columnRuleApplies(v, Type(i))) return columnTime(v, Type(i)).RFC3339();
  // The NULL and time checks come before this, so only plain values are taken out of the row; in
  // taking mode the row's own text is given up.
  return taking_ ? (*taking_)[i].TakeText() : v.AsText();
}

models::NullString RowScanner::NullText(size_t i) {
  // Testing for NULL first keeps Text from recording a failure for a field that may be absent.
  if (Value(i).is_null()) return {};
  return models::NullString::Of(Text(i));
}

std::string RowScanner::TextOrEmpty(size_t i) { return Value(i).is_null() ? "" : Text(i); }

int64_t RowScanner::Int(size_t i) {
  const auto& v = Value(i);
  if (auto n = v.AsInt64()) return *n;
  fail(i, std::string("converting ") + kindName(v) + " to integer is unsupported");
  return 0;
}

int64_t RowScanner::IntOrZero(size_t i) { return Value(i).is_null() ? 0 : Int(i); }

bool RowScanner::Bool(size_t i) {
  const auto& v = Value(i);
  if (auto b = v.AsBool()) return *b;
  fail(i, std::string("converting ") + kindName(v) + " to boolean is unsupported");
  return false;
}

// Needs a time column by declared type: a well-formed time text in a column declared otherwise is
// recorded as a failure, as is NULL. Unreadable text in a time column gives the zero time with no
// failure recorded.
base::Time RowScanner::Time(size_t i) {
  const auto& v = Value(i);
  if (columnRuleApplies(v, Type(i))) return columnTime(v, Type(i));
  fail(i, std::string("converting ") + kindName(v) + " to time is unsupported");
  return base::Time();
}

}  // namespace velquin::repository
