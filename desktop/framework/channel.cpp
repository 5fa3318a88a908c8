// The command channel's UI side: the page's calls arrive as user messages
// from the web-process extension (channel_extension.cpp), which gives its
// function only to the framework's private script world in the top frame of
// our own pages. Calls and answers are plain text in GVariants, so the UI
// process runs no JavaScript engine of its own.
#include <cstdio>
#include <unistd.h>

#include <cstring>

#include "desktop/framework/app_internal.hpp"
#include "desktop/framework/permissions.hpp"

namespace velquin::framework::internal {

namespace {

// One page call waiting for its answer. The answer goes back on the main
// thread; a call dropped without an answer is rejected, so no promise hangs.
class PendingReply {
 public:
  PendingReply(AppImpl& app, WebKitUserMessage* message, std::string id)
      : app_(app), message_(WEBKIT_USER_MESSAGE(g_object_ref(message))), id_(std::move(id)) {}
  ~PendingReply() {
    if (!message_) return;
    if (app_.on_main()) {
      send(std::unexpected(std::string("the command gave no answer")));
    } else {
      auto* message = std::exchange(message_, nullptr);
      std::string id = id_;
      app_.run_on_main([message, id] {
        answer(message, id, std::unexpected(std::string("the command gave no answer")));
        g_object_unref(message);
      });
    }
  }
  void finish(CallResult result) {
    if (app_.on_main()) {
      send(std::move(result));
      return;
    }
    auto* message = std::exchange(message_, nullptr);
    app_.run_on_main([message, id = id_, result = std::move(result)]() mutable {
      answer(message, id, std::move(result));
      g_object_unref(message);
    });
  }

  static void answer(WebKitUserMessage* message, const std::string& id, CallResult result) {
    // Written straight out, the answer is neither copied nor moved into an object first.
    std::string text = R"({"id":)";
    text += Json(id).dump(-1, ' ', false, Json::error_handler_t::replace);
    if (result) {
      text += R"(,"ok":true,"value":)";
      text += result->dump(-1, ' ', false, Json::error_handler_t::replace);
    } else {
      text += R"(,"ok":false,"error":)";
      text += Json(std::move(result.error())).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    text += '}';
    webkit_user_message_send_reply(
        message, webkit_user_message_new(kChannelName, g_variant_new_string(text.c_str())));
  }

 private:
  void send(CallResult result) {
    answer(message_, id_, std::move(result));
    g_object_unref(std::exchange(message_, nullptr));
  }
  AppImpl& app_;
  WebKitUserMessage* message_;
  std::string id_;
};

// A call from the page's web process: a user message holding the call's JSON.
gboolean on_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  const char* name = webkit_user_message_get_name(message);
  if (!name || std::strcmp(name, kChannelName) != 0) return FALSE;
  auto* w = static_cast<WindowImpl*>(data);
  GVariant* params = webkit_user_message_get_parameters(message);
  std::string_view text;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) {
    gsize size = 0;
    const char* raw = g_variant_get_string(params, &size);
    text = std::string_view(raw, size);
  }
  Json msg = Json::parse(text, nullptr, false);
  std::string id = msg.is_object() && msg.contains("id") && msg["id"].is_string()
                       ? msg["id"].get<std::string>()
                       : "";
  auto pending = std::make_shared<PendingReply>(w->app(), message, id);
  Reply r([pending](CallResult res) { pending->finish(std::move(res)); });
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    r.reject("malformed command message");
    return TRUE;
  }
  w->app().handle_call(*w, std::move(msg), std::move(r));
  return TRUE;
}

}  // namespace

void attach_channel(WindowImpl& w, WebKitWebView* view) {
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_message), &w);
}

void load_channel_extension(WebKitWebContext* ctx) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::optional<std::string> why;
  std::string dir;
  if (n <= 0) {
    why = "cannot read the program's own path to find the command channel's web-process extension";
  } else {
    std::string exe(buf, std::size_t(n));
    std::string exe_dir = exe.substr(0, exe.rfind('/'));
    dir = exe_dir + "/" + kChannelExtensionDir;
    std::string path = exe_dir + "/" + kChannelExtension;
    if (access(path.c_str(), R_OK) != 0)
      why = "the command channel's web-process extension " + path + " is missing";
  }
  if (why) {
    std::fprintf(stderr, "velquin: %s; every page call will be rejected\n", why->c_str());
    return;
  }
  // Only the extension's own folder is searched, so nothing else is loaded
  // into the web process; the extension learns its names from us.
  g_signal_connect_data(
      ctx, "initialize-web-extensions", G_CALLBACK(+[](WebKitWebContext* c, gpointer data) {
        webkit_web_context_set_web_extensions_directory(c, static_cast<std::string*>(data)->c_str());
        webkit_web_context_set_web_extensions_initialization_user_data(
            c, g_variant_new("(ssss)", kChannelWorld, kChannelName, kChannelName,
                          std::string(kAppOrigin).c_str()));
      }),
      new std::string(dir), [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); },
      GConnectFlags(0));
}

void AppImpl::handle_call(WindowImpl& w, Json msg, Reply reply) {
  CommandCall call{w.label(), msg["cmd"].get<std::string>(), Json::object(), reply};
  if (auto it = msg.find("args"); it != msg.end() && !it->is_null()) call.args = std::move(*it);
  // The channel lives only in the top frame of our own pages; this holds
  // even should a page of another origin ever come to sit in the window.
  bool local = w.page_is_local();
  if (!local) {
    reply.reject("calls are only accepted from " + std::string(kAppOrigin));
    return;
  }
  const std::string not_found = "Command " + call.name + " not found";
  try {
    if (call.name.starts_with("plugin:")) {
      auto scopes = ctx_.permissions->check(call.name, w.label(), local);
      if (!scopes) {
        reply.reject(scopes.error());
        return;
      }
      std::string_view rest = std::string_view(call.name).substr(7);
      auto bar = rest.find('|');
      if (bar == std::string_view::npos) {
        reply.reject(not_found);
        return;
      }
      std::string group(rest.substr(0, bar));
      std::string command(rest.substr(bar + 1));
      if (auto p = by_group_.find(group); p != by_group_.end()) {
        PluginCall pc{call.window_label, command, call.args, std::move(*scopes), reply};
        if (!p->second->handle(std::move(pc))) reply.reject(not_found);
        return;
      }
      if (!handle_core(group, command, call)) reply.reject(not_found);
      return;
    }
    if (!dispatcher_ || !dispatcher_(*this, call)) reply.reject(not_found);
  } catch (const std::exception& e) {
    reply.reject("command " + call.name + " failed: " + e.what());
  }
}

}  // namespace velquin::framework::internal
