// What the sidecar's log may show of a request: paths with their secret
// segments hidden, and the copy of an error answer without the input values
// it may carry. Used by the router's log steps. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace velquin::api {

// The path with the segment after "invitations" (an invitation token, except
// the fixed "pending") and after "auth/exchange" (a session id) replaced by
// "REDACTED", under every prefix.
std::string RedactSecretPath(std::string_view path);

// A text with every double-quoted span (where error texts quote what they
// were given) hidden, then passed through base::RedactText: credentials in
// URLs and the values of pairs with a secret name.
std::string RedactLogText(std::string_view text);

// The error answer as the log shows it: a JSON body keeps its shape, each
// text in it passed through RedactLogText and the values of members with a
// secret name replaced; any other body is passed through RedactLogText.
std::string RedactErrorBody(std::string_view body);

}  // namespace velquin::api
