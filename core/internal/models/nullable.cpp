/*
 * Turns nullable values, times and raw JSON text into JSON by two routes: ToJSON and RawJSONValue
 * build document values, while the Append functions add text to the caller's string. Raw text on
 * both routes is parsed by ParseRawJSON, whose failure RawJSONValue turns into a null. A change to
 * a key name or its position on one route must be made on the other too.
 */
#include "internal/models/nullable.hpp"

#include "base/json_text.hpp"
#include "base/log.hpp"

namespace velquin::models {

ordered_json ToJSON(const NullString& s) {
  ordered_json j = ordered_json::object();
  j["String"] = s.String;
  j["Valid"] = s.Valid;
  return j;
}

ordered_json ToJSON(const NullTime& t) {
  ordered_json j = ordered_json::object();
  j["Time"] = TimeJSON(t.Time);
  j["Valid"] = t.Valid;
  return j;
}

base::Result<ordered_json> ParseRawJSON(std::string_view text, std::string_view field) {
  // Empty text counts as success and gives null, so the parser is not called and nothing is
  // logged.
  if (text.empty()) return ordered_json(nullptr);
  auto v = base::ParseJSON(text);
  if (!v) return base::fail_wrap("invalid JSON in " + std::string(field), v.error());
  return std::move(*v);
}

ordered_json RawJSONValue(std::string_view text, std::string_view field) {
  auto v = ParseRawJSON(text, field);
  if (v) return std::move(*v);
  base::log::Printf("stored {} is not valid JSON; written as null", field);
  return nullptr;
}

void AppendText(std::string& out, std::string_view text) { base::AppendJSONText(out, text); }

void AppendNullString(std::string& out, const NullString& s) {
  out += "{\"String\":";
  base::AppendJSONText(out, s.String);
  // A default value comes out as {"String":"","Valid":false}: the text is written even when the
  // flag is false.
  out += s.Valid ? ",\"Valid\":true}" : ",\"Valid\":false}";
}

void AppendTime(std::string& out, const base::Time& t) { base::AppendJSONText(out, t.RFC3339()); }

void AppendInt(std::string& out, int64_t n) { out += std::to_string(n); }

void AppendBool(std::string& out, bool b) { out += b ? "true" : "false"; }

void AppendRawJSON(std::string& out, std::string_view text, std::string_view field) {
  if (text.empty()) {
    out += "null";
    return;
  }
  out += base::WriteJSON(RawJSONValue(text, field));
}

}  // namespace velquin::models
