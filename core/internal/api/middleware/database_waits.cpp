#include <optional>

#include "internal/api/middleware/middleware.hpp"
#include "internal/database/request_scope.hpp"

namespace velquin::middleware {

web::HandlerFunc DatabaseWaits() {
  return [](web::Context& c) {
    std::optional<web::Headers> kept;
    {
      database::RequestScope scope([&c] { return c.ClientGone(); },
                                   [&c, &kept] { kept = c.ResponseHeaders(); });
      c.Next();
      if (!scope.Busy()) return;
    }
    // An answer already on its way is cut by the framework instead.
    if (!c.ResetAnswer(std::move(*kept))) return;
    c.Header("Retry-After", kDatabaseBusyRetryAfter);
    c.AbortWithStatusJSON(503, {{"error", kDatabaseBusyText}});
  };
}

}  // namespace velquin::middleware
