/*
 * Returns a middleware handler that sets a fixed group of browser-facing response headers and then
 * passes control on. A later handler can still replace or remove one of them.
 */
#include "internal/api/middleware/middleware.hpp"

namespace velquin::middleware {

namespace {
constexpr const char* kCSP =
    "default-src 'self'; "
    "script-src 'self' 'unsafe-inline' 'unsafe-eval' https://apis.google.com https://accounts.google.com; "
    "style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: https:; "
    "font-src 'self' data:; "
    "frame-src https://accounts.google.com https://*.firebaseapp.com; "
    "connect-src 'self' https://*.googleapis.com https://*.firebase.com https://*.firebaseio.com "
    "https://identitytoolkit.googleapis.com https://securetoken.googleapis.com";
}  // namespace

web::HandlerFunc SecurityHeaders() {
  return [](web::Context& c) {
    c.Header("X-Frame-Options", "DENY");
    c.Header("X-Content-Type-Options", "nosniff");
    c.Header("X-XSS-Protection", "1; mode=block");
    c.Header("Referrer-Policy", "strict-origin-when-cross-origin");
    c.Header("Content-Security-Policy", kCSP);
    c.Header("Permissions-Policy", "geolocation=(), microphone=(), camera=()");
    // Browsers honour this header only over HTTPS, so plain requests go without it; the max-age is
    // 365 * 86400 seconds, one year.
    if (c.IsTLS()) c.Header("Strict-Transport-Security", "max-age=31536000; includeSubDomains; preload");
    // Comes last, so the headers are set before a later handler writes its body.
    c.Next();
  };
}

}  // namespace velquin::middleware
