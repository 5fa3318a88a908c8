/*
 * Converts between Unix seconds, civil date fields and text, with a day count from 1970-01-01 as
 * the bridge. A time is held as UTC seconds plus a nanosecond part kept in 0..999999999, and its
 * offset only shifts what is shown. Parsing reads the fields, lets FromCivil check them and
 * subtract the offset, and ends in FromUnix, which normalises. Writing goes the other way: Civil
 * adds the offset back, and RFC3339 formats the fields, which SQLiteText then adapts.
 */
#include "base/time.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace velquin::base {

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of its year. For 1970-01-01, y
  // becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Division truncates toward zero, so negative values are shifted first to round down and keep
  // doe in 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. On the last day of an era, 146096 - 100 + 4 -
  // 1 = 145999, which gives 399; without the last term it would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February end the March-based year, so they belong to the next civil year.
  y += m <= 2;
}

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  // The month must be 1..12, as nothing here checks the index.
  return kDays[month - 1];
}

Time Time::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  int64_t s = ns / 1000000000;
  int64_t r = ns % 1000000000;
  if (r < 0) {
    r += 1000000000;
    --s;
  }
  return FromUnix(s, static_cast<int32_t>(r));
}

Time Time::FromUnix(int64_t seconds, int32_t nanos, int32_t offset_seconds) {
  Time t;
  seconds += nanos / 1000000000;
  nanos %= 1000000000;
  // A negative remainder borrows a second: 0 seconds and -1 nanos become -1 and 999999999.
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  t.sec_ = seconds;
  t.nsec_ = nanos;
  t.offset_ = offset_seconds;
  return t;
}

Result<Time> Time::FromCivil(const CivilTime& c, int32_t offset_seconds) {
  // The month is tested before DaysInMonth uses it as an index. A second of 60 is refused, so leap
  // seconds fail.
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > DaysInMonth(c.year, c.month) ||
      c.hour < 0 || c.hour > 23 || c.minute < 0 || c.minute > 59 || c.second < 0 ||
      c.second > 59 || c.nanosecond < 0 || c.nanosecond > 999999999) {
    return fail("time field out of range", ErrorKind::kInvalidInput);
  }
  const int64_t days = DaysFromCivil(c.year, static_cast<unsigned>(c.month),
                                     static_cast<unsigned>(c.day));
  const int64_t local = days * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
  return FromUnix(local - offset_seconds, c.nanosecond, offset_seconds);
}

CivilTime Time::Civil() const {
  const int64_t local = sec_ + offset_;
  int64_t days = local / 86400;
  int64_t rem = local % 86400;
  // Local second -1 gives day -1 and remainder 86399, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  CivilTime c;
  unsigned m, d;
  CivilFromDays(days, c.year, m, d);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  return c;
}

std::string Time::SQLiteText() const {
  std::string t = RFC3339();
  t[10] = ' ';
  if (t.back() == 'Z') {
    t.pop_back();
    t += "+00:00";
  }
  return t;
}

std::string Time::RFC3339() const {
  const CivilTime c = Civil();
  // Written by hand: this runs for every time of every listed record.
  char buf[48];
  char* p = buf;
  auto two = [&p](int v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  if (c.year >= 0 && c.year <= 9999) {
    const int y = static_cast<int>(c.year);
    two(y / 100);
    two(y % 100);
  } else {
    p += std::snprintf(p, 24, "%04lld", static_cast<long long>(c.year));
  }
  *p++ = '-';
  two(c.month);
  *p++ = '-';
  two(c.day);
  *p++ = 'T';
  two(c.hour);
  *p++ = ':';
  two(c.minute);
  *p++ = ':';
  two(c.second);
  if (nsec_ != 0) {
    *p++ = '.';
    int v = nsec_;
    char digits[9];
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    // The trimming stops because a non-zero nsec_ has a non-zero digit; 500000000 is written as
    // ".5".
    int len = 9;
    while (digits[len - 1] == '0') --len;
    for (int i = 0; i < len; ++i) *p++ = digits[i];
  }
  if (offset_ == 0) {
    *p++ = 'Z';
  } else {
    int off = offset_;
    *p++ = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // The two-digit writer only yields digits for values below 100.
    if (off / 3600 < 100) {
      two(off / 3600);
    } else {
      p += std::snprintf(p, 16, "%d", off / 3600);
    }
    *p++ = ':';
    two(off / 60 % 60);
  }
  return std::string(buf, static_cast<size_t>(p - buf));
}

namespace {

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Checked before any read; on failure out is left as it was.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return fail("parsing time \"" + std::string(s) + "\": not RFC 3339", ErrorKind::kInvalidInput);
  };
  CivilTime c;
  int year;
  // The length test precedes the direct indexing: 19 characters of date and time plus at least one
  // for the zone.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, c.month) ||
      s[7] != '-' || !digits(s, 8, 2, c.day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, c.hour) || s[13] != ':' || !digits(s, 14, 2, c.minute) || s[16] != ':' ||
      !digits(s, 17, 2, c.second)) {
    return bad();
  }
  c.year = year;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t frac = 0;
    size_t used = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are consumed but dropped, not rounded.
      if (used < 9) {
        frac = frac * 10 + (s[i] - '0');
        ++used;
      }
      ++i;
    }
    if (i == start) return bad();
    while (used < 9) {
      frac *= 10;
      ++used;
    }
    c.nanosecond = static_cast<int32_t>(frac);
  }
  int32_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // "-05:30" gives -19800; i still points at the sign here.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  auto t = FromCivil(c, offset);
  // Replaces FromCivil's error with one that quotes the text.
  if (!t) return bad();
  return t;
}

std::string LocalLogStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace velquin::base
