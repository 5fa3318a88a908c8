// The application scheme velquin://localhost/..., answered from the embedded
// asset table; nothing is read from disk or the network.
#include "desktop/framework/app_internal.hpp"
#include "desktop/framework/assets.hpp"

namespace velquin::framework::internal {

namespace {

// Ends `req` with a G_IO_ERROR carrying `text`. The error is still owned here after WebKit has
// been given it, so it is freed at the end.
void finish_error(WebKitURISchemeRequest* req, GIOErrorEnum code, const std::string& text) {
  GError* err = g_error_new_literal(G_IO_ERROR, code, text.c_str());
  webkit_uri_scheme_request_finish_error(req, err);
  g_error_free(err);
}

// Answers one request for the scheme. Each way out finishes `req` exactly once, with an error or
// with a response. `data` is the AppImpl pointer given at registration.
void on_request(WebKitURISchemeRequest* req, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(req);
  // The registration covers the scheme as a whole, whatever the host, so other origins are turned
  // away here before the asset table is asked.
  if (!is_app_origin(uri)) {
    finish_error(req, G_IO_ERROR_NOT_FOUND, "no such host: " + std::string(uri));
    return;
  }
  std::string path =
      webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "/";
  auto served = app->context().assets->serve(path);
  if (!served) {
    finish_error(req, G_IO_ERROR_NOT_FOUND, "not found: " + path);
    return;
  }
  // Taken before the move below, which leaves `bytes` without its content; `mime_type` is not
  // moved and stays usable.
  auto size = gint64(served->bytes.size());
  // The string goes to the heap so that GBytes can point into it without a copy. The stream may be
  // read after this function has returned, so the free function deletes the string when the last
  // reference goes.
  auto* owned = new std::string(std::move(served->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_response_set_content_type(resp, served->mime_type.c_str());
  const auto& sec = app->context().security;
  if (sec.csp || !sec.headers.empty()) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->mime_type.c_str());
    // A prefix test, so "text/html; charset=utf-8" gets the policy too, while "text/css" does not.
    if (sec.csp && served->mime_type.starts_with("text/html"))
      soup_message_headers_append(headers, "Content-Security-Policy", sec.csp->c_str());
    for (const auto& [k, v] : sec.headers)
      soup_message_headers_append(headers, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
  }
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
}

}  // namespace

// `app` is passed as a bare pointer with no destroy notify, so it must outlive the requests made
// through `ctx`.
void register_app_scheme(AppImpl& app, WebKitWebContext* ctx) {
  webkit_web_context_register_uri_scheme(ctx, "velquin", on_request, &app, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  // Secure, so the page is a secure context; CORS-enabled, so its own
  // fetches and module scripts load; its origin is "velquin://localhost".
  webkit_security_manager_register_uri_scheme_as_secure(sm, "velquin");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "velquin");
}

}  // namespace velquin::framework::internal
