#include <optional>
#include <string>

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
      if (scope.Busy()) {
        refusal = 503;
      } else if (const base::Error* text = scope.TextRefusal(); text && c.StatusCode() >= 500) {
        // The handler failed on a text the database can never hold: the
        // caller's input, not the server, is at fault.
        refusal = 400;
        message = text->text();
      }
    }
    // An answer already on its way is cut by the framework instead.
    if (refusal == 0 || !c.ResetAnswer(std::move(*kept))) return;
    if (refusal == 503) c.Header("Retry-After", kDatabaseBusyRetryAfter);
    c.AbortWithStatusJSON(refusal, {{"error", message}});
  };
}

}  // namespace velquin::middleware
