// The command channel: the page's calls arrive through a script message
// handler with reply that lives only in the framework's private script world,
// so no other page, frame or script world can reach it.
#include <cstdio>

#include "desktop/framework/app_internal.hpp"
#include "desktop/framework/permissions.hpp"

namespace velquin::framework::internal {

namespace {

// One page call waiting for its answer. The answer goes back on the main
// thread; a call dropped without an answer is rejected, so no promise hangs.
class PendingReply {
 public:
  PendingReply(AppImpl& app, WebKitScriptMessageReply* reply, JSCContext* ctx, std::string id)
      : app_(app),
        reply_(webkit_script_message_reply_ref(reply)),
        ctx_(JSC_CONTEXT(g_object_ref(ctx))),
        id_(std::move(id)) {}
  ~PendingReply() {
    if (!reply_) return;
    if (app_.on_main()) {
      send(std::unexpected(std::string("the command gave no answer")));
    } else {
      auto* reply = std::exchange(reply_, nullptr);
      auto* ctx = std::exchange(ctx_, nullptr);
      std::string id = id_;
      app_.run_on_main([reply, ctx, id] {
        answer(reply, ctx, id, std::unexpected(std::string("the command gave no answer")));
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
      });
    }
  }
  void finish(CallResult result) {
    if (app_.on_main()) {
      send(std::move(result));
      return;
    }
    auto* reply = std::exchange(reply_, nullptr);
    auto* ctx = std::exchange(ctx_, nullptr);
    app_.run_on_main([reply, ctx, id = id_, result = std::move(result)]() mutable {
      answer(reply, ctx, id, std::move(result));
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  }

  static void answer(WebKitScriptMessageReply* reply, JSCContext* ctx, const std::string& id,
                     CallResult result) {
    // Written straight out, the answer is neither copied nor moved into an object first.
    std::string text = R"({"id":)";
    text += Json(id).dump();
    if (result) {
      text += R"(,"ok":true,"value":)";
      text += result->dump(-1, ' ', false, Json::error_handler_t::replace);
    } else {
      text += R"(,"ok":false,"error":)";
      text += Json(std::move(result.error())).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    text += '}';
    JSCValue* v = jsc_value_new_string(ctx, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }

 private:
  void send(CallResult result) {
    answer(reply_, ctx_, id_, std::move(result));
    webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
    g_object_unref(std::exchange(ctx_, nullptr));
  }
  AppImpl& app_;
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
  std::string id_;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  std::string text = raw ? raw : "";
  g_free(raw);
  Json msg = Json::parse(text, nullptr, false);
  std::string id = msg.is_object() && msg.contains("id") && msg["id"].is_string()
                       ? msg["id"].get<std::string>()
                       : "";
  auto pending = std::make_shared<PendingReply>(w->app(), reply, jsc_value_get_context(value), id);
  Reply r([pending](CallResult res) { pending->finish(std::move(res)); });
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    r.reject("malformed command message");
    return TRUE;
  }
  w->app().handle_call(*w, std::move(msg), std::move(r));
  return TRUE;
}

}  // namespace

void attach_channel(WindowImpl& w, WebKitUserContentManager* ucm) {
  std::string signal = std::string("script-message-with-reply-received::") + kChannelName;
  g_signal_connect(ucm, signal.c_str(), G_CALLBACK(on_message), &w);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kChannelName,
                                                                         kChannelWorld);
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
