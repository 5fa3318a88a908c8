// The command channel's UI side: the page's calls arrive as user messages
// from the web-process extension (channel_extension.cpp), which gives its
// function only to the framework's private script world in the top frame of
// our own pages. Calls and answers are plain text in GVariants, so the UI
// process runs no JavaScript engine of its own. A call is held to its bounds
// (kMaxCallBytes, kMaxCallDepth) before anything copies it; every answer is
// written as valid UTF-8.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/json.hpp"
#include "base/json_text.hpp"
#include "desktop/framework/app_internal.hpp"
#include "desktop/framework/permissions.hpp"

namespace velquin::framework::internal {

namespace {

static_assert(kMaxCallDepth == base::kMaxJSONDepth);

// The page's answer message, written where the answer is made (a worker, for
// a task), so the main thread only sends it.
std::string answer_text(const std::string& id, const CallResult& result) {
  std::string text = R"({"id":)";
  base::AppendPlainJSONTextLossy(text, id);
  if (result) {
    text += R"(,"ok":true,"value":)";
    text += base::WritePlainJSON(*result);
  } else {
    text += R"(,"ok":false,"error":)";
    base::AppendPlainJSONTextLossy(text, result.error());
  }
  text += '}';
  return text;
}

std::string raw_answer_text(const std::string& id, std::string_view value) {
  std::string text = R"({"id":)";
  base::AppendPlainJSONTextLossy(text, id);
  text += R"(,"ok":true,"value":)";
  text += value;
  text += '}';
  return text;
}

// One page call waiting for its answer. The answer goes back on the main
// thread; a call dropped without an answer is rejected, so no promise hangs.
class PendingReply {
 public:
  PendingReply(AppImpl& app, WebKitUserMessage* message, std::string id)
      : app_(app), message_(WEBKIT_USER_MESSAGE(g_object_ref(message))), id_(std::move(id)) {}
  ~PendingReply() {
    if (!message_) return;
    std::string text = answer_text(id_, std::unexpected(std::string("the command gave no answer")));
    if (app_.on_main()) {
      send(message_, text);
      g_object_unref(message_);
    } else {
      app_.run_on_main([message = message_, text = std::move(text)] {
        send(message, text);
        g_object_unref(message);
      });
    }
  }
  void finish(CallResult result) { deliver(answer_text(id_, result)); }
  void finish_raw(std::string value) { deliver(raw_answer_text(id_, value)); }

 private:
  void deliver(std::string text) {
    auto* message = std::exchange(message_, nullptr);
    if (app_.on_main()) {
      send(message, text);
      g_object_unref(message);
      return;
    }
    app_.run_on_main([message, text = std::move(text)] {
      send(message, text);
      g_object_unref(message);
    });
  }
  static void send(WebKitUserMessage* message, const std::string& text) {
    webkit_user_message_send_reply(
        message, webkit_user_message_new(kChannelName, g_variant_new_string(text.c_str())));
  }
  AppImpl& app_;
  WebKitUserMessage* message_;
  std::string id_;
};

// The call's id from the head of a message that is refused whole, so its
// promise is still answered: the page's API writes the id first. Reads a few
// kilobytes at most and builds nothing.
class CallHead {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  static std::string id_of(std::string_view text) {
    CallHead head;
    (void)Json::sax_parse(text.substr(0, 4096), &head, Json::input_format_t::json, false);
    return head.id_;
  }

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(number_integer_t) { return value(); }
  bool number_unsigned(number_unsigned_t) { return value(); }
  bool number_float(number_float_t, const string_t&) { return value(); }
  bool binary(binary_t&) { return value(); }
  bool string(string_t& s) {
    if (depth_ == 1 && at_id_) {
      id_ = s;
      return false;  // found: stop here
    }
    return value();
  }
  bool key(string_t& k) {
    if (depth_ == 1) at_id_ = k == "id";
    return true;
  }
  bool start_object(std::size_t) { return ++depth_ <= kMaxCallDepth; }
  bool end_object() {
    --depth_;
    return value();
  }
  bool start_array(std::size_t) { return ++depth_ <= kMaxCallDepth && depth_ > 1; }
  bool end_array() {
    --depth_;
    return value();
  }
  template <class E>
  bool parse_error(std::size_t, const std::string&, const E&) {
    return false;
  }

 private:
  bool value() {
    if (depth_ == 1) at_id_ = false;
    return true;
  }
  int depth_ = 0;
  bool at_id_ = false;
  std::string id_;
};

std::string size_text(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// A call from the page's web process: a user message holding the call's JSON.
gboolean on_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  const char* name = webkit_user_message_get_name(message);
  if (!name || std::strcmp(name, kChannelName) != 0) return FALSE;
  auto* w = static_cast<WindowImpl*>(data);
  contain("a page call", [&] {
    GVariant* params = webkit_user_message_get_parameters(message);
    std::string_view text;
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) {
      gsize size = 0;
      const char* raw = g_variant_get_string(params, &size);
      text = std::string_view(raw, size);
    }
    // Bounds first: nothing below copies a call that breaks them.
    if (text.size() > kMaxCallBytes) {
      auto pending = std::make_shared<PendingReply>(w->app(), message, CallHead::id_of(text));
      pending->finish(std::unexpected("the call is refused: its message of " +
                                      std::to_string(text.size()) + " bytes is larger than " +
                                      size_text(kMaxCallBytes)));
      return;
    }
    auto parsed = base::ParseSortedJSON(text);
    if (!parsed) {
      auto pending = std::make_shared<PendingReply>(w->app(), message, CallHead::id_of(text));
      pending->finish(std::unexpected("the call is refused: " + parsed.error().text()));
      return;
    }
    Json msg = std::move(*parsed);
    std::string id = msg.is_object() && msg.contains("id") && msg["id"].is_string()
                         ? msg["id"].get<std::string>()
                         : "";
    auto pending = std::make_shared<PendingReply>(w->app(), message, id);
    Reply r([pending](CallResult res) { pending->finish(std::move(res)); },
            [pending](std::string text) { pending->finish_raw(std::move(text)); });
    if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
      r.reject("malformed command message");
      return;
    }
    w->app().handle_call(*w, std::move(msg), std::move(r));
  });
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
            c, g_variant_new("(sssst)", kChannelWorld, kChannelName, kChannelName,
                             std::string(kAppOrigin).c_str(), guint64{kMaxCallBytes}));
      }),
      new std::string(dir),
      [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags(0));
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
  guard_command(call, [&] {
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
      if (const FrameworkCommand* row = find_framework_command(group, command)) {
        row->handler(CoreCall(*this, call, *row));
        return;
      }
      reply.reject(not_found);
      return;
    }
    if (!dispatcher_ || !dispatcher_(*this, call)) reply.reject(not_found);
  });
}

}  // namespace velquin::framework::internal
