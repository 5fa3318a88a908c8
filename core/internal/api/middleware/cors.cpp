/*
 * Turns a comma-separated list of origins into settings once, then answers each request from them.
 * CorsSettingsFor parses and logs the list, and CorsMiddleware moves the result into a closure.
 * That closure first sets the response headers, then ends a preflight, and only then checks the
 * sender, so a preflight from a foreign origin gets a 204 without CORS headers, not a 403.
 */
#include "internal/api/middleware/cors.hpp"

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace velquin::middleware {

using base::log::Printf;

bool CorsAllowAll(std::string_view allowedOrigins) { return allowedOrigins == "*"; }

CorsSettings CorsSettingsFor(bool serverMode, std::string_view allowedOrigins) {
  CorsSettings s;
  const std::string value(allowedOrigins);
  if (value.empty()) {
    if (serverMode) Printf("CORS_ALLOWED_ORIGINS is unset; cross-origin browser requests are disabled");
  }
  s.checkSender = !serverMode;
  s.allowAll = CorsAllowAll(value);
  // Returns before the shell origin is added, so allowedSet stays empty; CorsMiddleware tests
  // allowAll first. A "*" inside a longer list does not open the API, it is stored as an ordinary
  // entry.
  if (s.allowAll) {
    Printf("⚠️  CORS open to all origins (*) — set CORS_ALLOWED_ORIGINS in production");
    return s;
  }
  size_t pos = 0;
  // The bound is inclusive so that an empty value or a trailing comma ends cleanly. "a,,b" yields
  // "a", a skipped blank and "b", then pos is 5, past the size of 4.
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    if (comma == std::string::npos) comma = value.size();
    auto piece = base::TrimSpace(std::string_view(value).substr(pos, comma - pos));
    if (!piece.empty()) s.allowedSet.emplace(piece);
    pos = comma + 1;
  }
  std::string shown = value;
  if (!serverMode) {
    // The shell's own page must always reach its sidecar.
    s.allowedSet.emplace(kShellOrigin);
    shown = value.empty() ? kShellOrigin : std::string(kShellOrigin) + "," + value;
  }
  Printf("✓ CORS restricted to: {}", shown);
  return s;
}

web::HandlerFunc CorsMiddleware(CorsSettings s) {
  return [s = std::move(s)](web::Context& c) {
    const std::string origin = c.GetHeader("Origin");
    std::string allowed;
    if (s.allowAll) {
      allowed = "*";
    } else if (s.allowedSet.contains(origin)) {
      allowed = origin;
    }
    if (!allowed.empty()) {
      c.Header("Access-Control-Allow-Origin", allowed);
      c.Header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS, PATCH");
      c.Header("Access-Control-Allow-Headers", "Content-Type, Authorization, X-Requested-With, Accept, Origin");
      c.Header("Access-Control-Max-Age", "86400");
      // An echoed origin differs between callers, so caches must keep the answers apart; "*" is
      // the same for everyone.
      if (allowed != "*") c.Header("Vary", "Origin");
    }
    const std::string& method = c.Method();
    if (method == "OPTIONS") {
      c.AbortWithStatus(204);
      return;
    }
    if (s.checkSender && !s.allowAll) {
      // An unauthenticated local API: a page of another origin must not
      // change anything (the Host was checked before this step).
      const bool safe = method == "GET" || method == "HEAD";
      if (!safe && !origin.empty() && allowed.empty()) {
        c.AbortWithStatusJSON(403, {{"error", "Origin not allowed"}});
        return;
      }
    }
    c.Next();
  };
}

}  // namespace velquin::middleware
