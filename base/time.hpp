// A point in time that remembers the UTC offset it was written with, plus the
// RFC 3339 writer and parser the records use on the wire.
// Plain value type; thread-safe to copy and share.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velquin::base {

struct CivilTime {
  int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanosecond = 0;
};

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;

  static Time Now();  // current time, UTC offset
  static Time FromUnix(int64_t seconds, int32_t nanos = 0, int32_t offset_seconds = 0);
  // Civil fields read at the given offset; fails for impossible dates or fields.
  static Result<Time> FromCivil(const CivilTime& c, int32_t offset_seconds = 0);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  int32_t Offset() const { return offset_; }
  Time UTC() const { return FromUnix(sec_, nsec_, 0); }
  Time WithOffset(int32_t offset_seconds) const { return FromUnix(sec_, nsec_, offset_seconds); }
  Time AddSeconds(int64_t s) const { return FromUnix(sec_ + s, nsec_, offset_); }

  // The civil fields as seen at this time's own offset.
  CivilTime Civil() const;

  // RFC 3339 with nanoseconds, trailing zeros of the fraction trimmed (no
  // fraction when it is zero), "Z" for a zero offset.
  std::string RFC3339() const;

  // Parses RFC 3339 ("T" or "t" between date and time; "Z", "z" or ±hh:mm);
  // fractions of any length are accepted and cut to nanoseconds.
  static Result<Time> ParseRFC3339(std::string_view text);

  // The text SQLite columns store for a time argument: date, blank, time,
  // trimmed fraction, offset as ±hh:mm ("+00:00" for UTC).
  std::string SQLiteText() const;

  // Instants compare regardless of their offsets.
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);
int DaysInMonth(int64_t year, int month);

// "YYYY/MM/DD HH:MM:SS" in the machine's local time zone, for log lines.
std::string LocalLogStamp();

}  // namespace velquin::base
