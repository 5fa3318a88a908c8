// The JSON text rules of the sidecar's answers and stored payloads: compact,
// record fields in their declared order (ordered_json), map-built objects with
// sorted keys (json), "<", ">", "&", U+2028 and U+2029 written as \u escapes,
// and ill-formed UTF-8 written as U+FFFD instead of failing.
// Pure functions; thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velquin::base {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

std::string WriteJSON(const ordered_json& value);
std::string WriteJSON(const json& value);

// Compact, without the HTML escapes, strings and keys with ill-formed UTF-8
// written with U+FFFD by ToValidUTF8Lossy's rule: what the shell hands its
// page. Never throws for bad text.
std::string WritePlainJSON(const json& value);

// Escapes "<", ">", "&", U+2028 and U+2029 in already-written JSON text. Safe
// on whole documents: these characters only ever occur inside strings.
std::string EscapeHTMLInJSON(std::string_view text);

// The reader's word for a value's kind in "cannot unmarshal" messages:
// string, bool, object, array, null or number.
const char* JSONTypeName(const ordered_json& value);

// Copying, writing and comparing a JSON value recurse once per level, so
// every document the sidecar reads is refused past this nesting; the values
// it builds around parsed ones add only a few levels.
inline constexpr int kMaxJSONDepth = 512;

// Parses with a message fit for an answer: no library prefix, and no quoted
// input (a parse error would otherwise echo the text it stopped at, such as
// a password). Nesting past kMaxJSONDepth fails with "json: nesting deeper
// than 512 levels" before the deeper value is built. Every JSON text the
// sidecar reads goes through one of these two.
Result<ordered_json> ParseJSON(std::string_view text);
// The same into a value whose objects keep their keys sorted.
Result<json> ParseSortedJSON(std::string_view text);

}  // namespace velquin::base
