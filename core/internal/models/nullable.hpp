// Nullable values and raw-JSON fields of the workbench records, with the JSON
// forms every record uses: a nullable text as {"String","Valid"}, a nullable
// time as {"Time","Valid"}, a raw-JSON text written unquoted (null when it
// holds nothing). Owned by the models package. Plain values and pure
// functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace velquin::models {

using base::ordered_json;

struct NullString {
  std::string String;
  bool Valid = false;

  static NullString Of(std::string s) { return {std::move(s), true}; }
  friend bool operator==(const NullString&, const NullString&) = default;
};

struct NullTime {
  base::Time Time;
  bool Valid = false;

  static NullTime Of(base::Time t) { return {t, true}; }
  friend bool operator==(const NullTime&, const NullTime&) = default;
};

// A raw-JSON field holds JSON text; the empty text means it holds nothing.
using RawJSON = std::string;

ordered_json ToJSON(const NullString& s);
ordered_json ToJSON(const NullTime& t);

// The time as RFC 3339 text (nanoseconds, trailing zeros dropped, "Z" for UTC).
inline ordered_json TimeJSON(const base::Time& t) { return t.RFC3339(); }

// The value a raw-JSON field is written as: its parsed text, or null when it
// holds nothing. Text that is not JSON is written as null and logged (only
// the field's name: the text may hold secrets), so one bad row cannot fail a
// whole answer.
ordered_json RawJSONValue(std::string_view text, std::string_view field);

// A list as a JSON array; the empty list gives [] (callers that answer null
// for "no list" decide that themselves).
template <typename T>
ordered_json ToJSON(const std::vector<T>& list) {
  ordered_json a = ordered_json::array();
  for (const auto& v : list) a.push_back(ToJSON(v));
  return a;
}

// The same forms, and texts, numbers and flags, appended straight onto an
// answer being written by hand: byte for byte what base::WriteJSON writes for
// them, for long lists written without a document in between.
void AppendText(std::string& out, std::string_view text);
void AppendNullString(std::string& out, const NullString& s);
void AppendTime(std::string& out, const base::Time& t);
void AppendInt(std::string& out, int64_t n);
void AppendBool(std::string& out, bool b);
// RawJSONValue's value.
void AppendRawJSON(std::string& out, std::string_view text, std::string_view field);

// The strict form for sync payloads, where a lossy null must not travel.
base::Result<ordered_json> ParseRawJSON(std::string_view text, std::string_view field);

}  // namespace velquin::models
