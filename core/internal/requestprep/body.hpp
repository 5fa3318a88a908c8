// The body of a workbench request as it is sent: `//` comments removed from
// a JSON-looking body, a stored body trimmed. Owned by the requestprep
// package. Pure functions over their arguments; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace velquin::requestprep {

// Removes `//` comments from a JSON-looking body (first non-blank character
// "{" or "["), never inside a double-quoted string; any other body comes back
// exactly as given. The single execution and the collection runner both send
// through it, so the two never disagree on what is sent.
std::string stripJSONComments(std::string_view body);

// The stored body as it is sent: comments removed (stripJSONComments) and
// white space trimmed from both ends; an absent body gives "".
std::string parseBody(std::string_view body, bool present);

}  // namespace velquin::requestprep
