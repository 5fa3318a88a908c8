// The command channel's web-process side, a WebKit web-process extension
// loaded from the program's own folder. It gives the framework's private
// script world one function, and only in the top frame of a page of the
// application's origin; each call goes to the UI process as a user message
// holding the call's JSON text, and the answer comes back the same way.
// The UI process checks every call again, so this side grants nothing.
//
// Thread safety: the web process runs all of this on its main thread.
#include <gmodule.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

struct Settings {
  WebKitWebExtension* extension = nullptr;
  WebKitScriptWorld* world = nullptr;
  std::string message;   // the user message's name, both ways
  std::string function;  // the function's name in the private world
  std::string origin;    // the application's origin, "scheme://host"
  guint64 max_bytes;     // the largest call the UI process takes
};

Settings* settings = nullptr;

bool is_app_page(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  return uri.size() == origin.size() || uri[origin.size()] == '/';
}

// One call on its way. The page's two callbacks are held until the answer;
// the page id finds the page again, should it have gone meanwhile.
struct Call {
  guint64 page_id;
  JSCValue* done;
  JSCValue* failed;
  std::string text;
};

// Calls one of the page's callbacks; what it throws stays in the page.
void call_back(JSCValue* fn, const char* a, const char* b = nullptr) {
  JSCValue* r = b ? jsc_value_function_call(fn, G_TYPE_STRING, a, G_TYPE_STRING, b, G_TYPE_NONE)
                  : jsc_value_function_call(fn, G_TYPE_STRING, a, G_TYPE_NONE);
  if (r) g_object_unref(r);
  jsc_context_clear_exception(jsc_value_get_context(fn));
}

void fail(Call& call, const char* why) { call_back(call.failed, call.text.c_str(), why); }

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  GError* error = nullptr;
  WebKitUserMessage* answer =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  GVariant* params = answer ? webkit_user_message_get_parameters(answer) : nullptr;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) {
    call_back(call->done, g_variant_get_string(params, nullptr));
  } else {
    std::string why = "the command channel failed: ";
    why += error ? error->message : "the answer was malformed";
    fail(*call, why.c_str());
  }
  if (answer) g_object_unref(answer);
  if (error) g_error_free(error);
  g_object_unref(call->done);
  g_object_unref(call->failed);
  delete call;
}

// The private world's function: post(text, done, failed).
void post(GPtrArray* args, gpointer data) {
  guint64 page_id = GPOINTER_TO_SIZE(data);
  if (args->len != 3) return;
  auto* text_v = JSC_VALUE(g_ptr_array_index(args, 0));
  auto* done = JSC_VALUE(g_ptr_array_index(args, 1));
  auto* failed = JSC_VALUE(g_ptr_array_index(args, 2));
  if (!jsc_value_is_string(text_v) || !jsc_value_is_function(done) ||
      !jsc_value_is_function(failed))
    return;
  char* text = jsc_value_to_string(text_v);
  // A call the UI process would refuse is refused here, before it crosses.
  if (const size_t n = text ? std::strlen(text) : 0; n > settings->max_bytes) {
    std::string why = "the call is refused: its message of " + std::to_string(n) +
                      " bytes is larger than " + std::to_string(settings->max_bytes >> 20) + " MiB";
    call_back(failed, text, why.c_str());
    g_free(text);
    return;
  }
  auto* call = new Call{page_id, JSC_VALUE(g_object_ref(done)), JSC_VALUE(g_object_ref(failed)),
                        text ? text : ""};
  g_free(text);
  WebKitWebPage* page = webkit_web_extension_get_page(settings->extension, page_id);
  if (!page || !g_utf8_validate(call->text.data(), gssize(call->text.size()), nullptr)) {
    fail(*call, page ? "the command channel failed: the call is not valid text"
                     : "the command channel failed: the page is gone");
    g_object_unref(call->done);
    g_object_unref(call->failed);
    delete call;
    return;
  }
  GVariant* params = g_variant_new_string(call->text.c_str());
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(settings->message.c_str(), params), nullptr, on_answer, call);
}

// Each new document of each frame clears the world's window object; only the
// top frame of one of our pages gets the function back.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  const char* uri = webkit_frame_get_uri(frame);
  if (!uri || !is_app_page(uri, settings->origin)) return;
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  guint64 page_id = webkit_web_page_get_id(page);
  JSCValue* fn = jsc_value_new_function_variadic(ctx, settings->function.c_str(), G_CALLBACK(post),
                                                 GSIZE_TO_POINTER(page_id), nullptr, G_TYPE_NONE);
  jsc_context_set_value(ctx, settings->function.c_str(), fn);
  g_object_unref(fn);
  g_object_unref(ctx);
}

}  // namespace

// Settings from the UI process: (world name, message name, function name, origin, largest call).
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* user_data) {
  auto* data = const_cast<GVariant*>(user_data);
  if (settings || !data || !g_variant_is_of_type(data, G_VARIANT_TYPE("(sssst)"))) {
    std::fprintf(stderr, "velquin: the command channel's extension got no settings\n");
    return;
  }
  const char *world, *message, *function, *origin;
  guint64 max_bytes = 0;
  g_variant_get(data, "(&s&s&s&st)", &world, &message, &function, &origin, &max_bytes);
  settings = new Settings{
      extension, webkit_script_world_new_with_name(world), message, function, origin, max_bytes};
  g_signal_connect(settings->world, "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
