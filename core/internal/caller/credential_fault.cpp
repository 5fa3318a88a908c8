/*
 * Marks a failed credential look-up by its error kind, so that callers can tell it from a rejected
 * credential and answer 503.
 */
#include "internal/caller/credential_fault.hpp"

#include "base/log.hpp"
#include "base/redact.hpp"

namespace velquin::caller {

base::Error LookupFailed(std::string_view what, const base::Error& cause) {
  return base::Error(base::wrap(what, cause).text(), base::ErrorKind::kUnavailable);
}

bool IsLookupFailure(const base::Error& err) { return err.is(base::ErrorKind::kUnavailable); }

// The client gets only the fixed text; the cause goes to the log, redacted.
void AbortDatabaseUnavailable(web::Context& c, const base::Error& err) {
  base::log::Printf("Database unavailable while checking a credential: {}",
                    base::RedactText(err.text()));
  c.AbortWithStatusJSON(503, {{"error", kDatabaseUnavailableText}});
}

}  // namespace velquin::caller
