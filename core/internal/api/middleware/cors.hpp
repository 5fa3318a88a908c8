// CORS answers and, in desktop mode, the sender check: a page of an origin
// that is not allowed gets no CORS headers and may not change state. Owned by
// the middleware package; the router builds the settings once from
// CORS_ALLOWED_ORIGINS and installs one step. The step keeps its own copy of
// the settings and changes nothing, so it runs on many request threads at once.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "internal/web/web.hpp"

namespace velquin::middleware {

// The shell's page origin, always allowed in desktop mode.
inline constexpr const char* kShellOrigin = "velquin://localhost";

struct CorsSettings {
  bool allowAll = false;
  bool checkSender = false;  // desktop mode: refuse foreign senders
  std::unordered_set<std::string> allowedSet;
};

// CORS_ALLOWED_ORIGINS is exactly "*": the open API, without sender checks.
bool CorsAllowAll(std::string_view allowedOrigins);

// From CORS_ALLOWED_ORIGINS as given (`allowedOrigins`, comma-separated);
// logs what it allows.
CorsSettings CorsSettingsFor(bool serverMode, std::string_view allowedOrigins);

// Answers a preflight with 204; with `checkSender`, refuses with 403 a
// state-changing request from an origin that is not allowed.
web::HandlerFunc CorsMiddleware(CorsSettings settings);

}  // namespace velquin::middleware
