// JSON texts appended straight into an answer or payload being written by
// hand, byte for byte as the document writers of base/json.hpp would write
// them. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace velquin::base {

// Appends a text as a JSON string, byte for byte as WriteJSON writes it (the
// HTML escapes included, ill-formed UTF-8 as U+FFFD): for answers written
// straight from records, without a document in between.
void AppendJSONText(std::string& out, std::string_view s);
// Whether AppendJSONText writes the text as it stands between quotes (ASCII
// with nothing to escape), so a writer may copy it straight.
bool IsPlainJSONText(std::string_view s);
// For writers that make room first: writes the text at `out` between quotes
// when IsPlainJSONText holds for it, testing it as it copies, and returns the
// end of what it wrote; null for any other text. Writes at most s.size() + 18
// bytes (16 more than the quoted text), whatever it returns.
char* CopyPlainJSONText(char* out, std::string_view s);
// The same as the library's plain dump() writes it (no HTML escapes); false,
// with nothing appended, for ill-formed UTF-8, which dump() refuses.
bool AppendPlainJSONText(std::string& out, std::string_view s);
// The same escapes as AppendPlainJSONText, but ill-formed UTF-8 is written
// as U+FFFD (ToValidUTF8Lossy's rule) instead of refused: for the shell,
// whose page reads what it writes as it stands, and whose texts come from
// files, servers and packets that no one checked.
void AppendPlainJSONTextLossy(std::string& out, std::string_view s);

}  // namespace velquin::base
