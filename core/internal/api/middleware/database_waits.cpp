#include <optional>
#include <string>

#include "base/log.hpp"
#include "internal/api/middleware/middleware.hpp"
#include "internal/database/request_scope.hpp"

namespace velquin::middleware {

web::HandlerFunc DatabaseWaits() {
  return [](web::Context& c) {
    std::optional<web::Headers> kept;
    int refusal = 0;
    std::string message = kDatabaseBusyText;
    {
      database::RequestScope scope([&c] { return c.ClientGone(); },
                                   [&c, &kept] { kept = c.ResponseHeaders(); });
      c.Next();
      const int status = c.StatusCode();
      if (scope.Busy()) {
        refusal = 503;
      } else if (scope.Conflict() != nullptr && status >= 500) {
        // Another session was in the way (a deadlock, a lock held past the
        // lock wait): the same request gets through later.
        refusal = 503;
      } else if (const base::Error* text = scope.TextRefusal(); text && status == 500) {
        // The handler failed on a text the database can never hold: the
        // caller's input, not the server, is at fault.
        refusal = 400;
        message = text->text();
      }
      // The answer carries the database's first line at most; the whole
      // report is the server's own.
      if (const base::Error* failure = scope.LastFailure(); failure && status >= 500) {
        base::log::Printf("[database] {} {} failed: {}", c.Method(),
                          c.FullPath().empty() ? std::string("(no route)") : c.FullPath(),
                          failure->report());
      }
    }
    // An answer already on its way is cut by the framework instead.
    if (refusal == 0 || !kept || !c.ResetAnswer(std::move(*kept))) return;
    if (refusal == 503) c.Header("Retry-After", kDatabaseBusyRetryAfter);
    c.AbortWithStatusJSON(refusal, {{"error", message}});
  };
}

}  // namespace velquin::middleware
