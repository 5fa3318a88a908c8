// The answer to a credential that could not be checked: the authentication
// steps and the handlers that look a credential up themselves (an access
// key's verification) give the same one.
//
// Owned by the caller package. Stateless; safe on any request thread.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "internal/web/web.hpp"

namespace velquin::caller {

// A credential whose look-up failed (the database down, or out of
// connections or descriptors) is neither good nor bad, so nothing answers
// 401 for it: the look-ups return an error of kind kUnavailable
// (IsLookupFailure), and the callers answer 503 with kDatabaseUnavailableText
// and log the cause, one line per refused request (AbortDatabaseUnavailable).
inline constexpr const char* kDatabaseUnavailableText = "Database unavailable";
base::Error LookupFailed(std::string_view what, const base::Error& cause);
bool IsLookupFailure(const base::Error& err);
void AbortDatabaseUnavailable(web::Context& c, const base::Error& err);

}  // namespace velquin::caller
