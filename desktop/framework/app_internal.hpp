// Private to the framework's own sources: the application and window
// implementations behind app.hpp. Nothing outside desktop/framework includes it.
//
// Thread safety: everything here is main-thread only, except the members
// marked otherwise (the resource table has its own lock).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "desktop/framework/app.hpp"
#include "desktop/framework/context.hpp"

namespace velquin::framework::internal {

class AppImpl;
class WindowImpl;

// The framework's scripts: the bridge in the private script world that owns
// the channel, and the global API in the page's world.
// `unavailable` is the text each call is rejected with when the web-process
// extension did not give the bridge its function.
std::string bridge_script(std::string_view unavailable);
std::string global_api_script(bool with_global);
inline constexpr const char* kChannelWorld = "velquin-channel";
// The channel's user message and the extension's function in the private world.
inline constexpr const char* kChannelName = "velquin_ipc";
// The web-process extension, in a folder of its own beside the program:
// WebKit loads every library of the folder it is given into the web process.
inline constexpr const char* kChannelExtensionDir = "web-extensions";
inline constexpr const char* kChannelExtension = "web-extensions/libvelquin_channel_extension.so";
// What each page call is rejected with when the extension did not load.
inline constexpr const char* kChannelUnavailable =
    "the command channel is unavailable: its web-process extension did not load";

// Runs `fn`, a callback the event loop or a worker runs for `what` ("a page
// call", "a window event handler"): whatever it throws is logged once as
// "velquin: WHAT failed: ..." and goes no further.
void contain(std::string_view what, const std::function<void()>& fn);

// Whether a URI is a page of the application's own origin.
bool is_app_origin(std::string_view uri);

// Whether a system tray manager runs on the display (X11 only).
bool desktop_has_system_tray();

// The application scheme's handler on a web context.
void register_app_scheme(AppImpl& app, WebKitWebContext* ctx);
// What a standard menu item does in a window.
void activate_standard(WindowImpl& w, StandardItem item, const AboutMetadata& about);
const char* standard_label(StandardItem item);
const char* standard_accelerator(StandardItem item);

// Checks every accelerator of the menu.
base::Status validate_menu(const Menu& menu);
// Parses an accelerator into a GDK key and modifiers.
base::Status parse_accelerator(std::string_view text, guint* key, GdkModifierType* mods);
// A page-made menu or submenu by its reference ([rid, kind] or a bare rid).
std::expected<std::shared_ptr<void>, std::string> page_menu(AppImpl& app, const Json& ref);
// A shown popup of a page menu's items, attached to the window; placing it is
// the caller's part. It destroys itself once it closes.
GtkWidget* page_popup_menu(WindowImpl& w, const std::shared_ptr<void>& menu);
// The status icon behind the tray icon `id` of the application, if any.
GtkStatusIcon* tray_status_icon(App& app, std::string_view id);

// The page's channel on a window's web view.
void attach_channel(WindowImpl& w, WebKitWebView* view);
// Points the web context at the channel's web-process extension beside the
// program; logs why when it is not there.
void load_channel_extension(WebKitWebContext* ctx);

// ---- the framework's own commands ---------------------------------------------

struct CoreCall;

// One row of command_table.inc.
struct FrameworkCommand {
  std::string_view group;
  std::string_view name;
  void (*handler)(const CoreCall&);
  std::string_view permission;
  std::initializer_list<std::string_view> args;
};

// The handlers the rows name, each defined beside its group.
namespace commands {
#define FRAMEWORK_COMMAND(group, command, handler, permission, ...) void handler(const CoreCall&);
#include "desktop/framework/command_table.inc"
#undef FRAMEWORK_COMMAND
}  // namespace commands

// Every row, in the order of the table.
std::span<const FrameworkCommand> framework_commands();
// The row of "plugin:GROUP|COMMAND", if the framework has it.
const FrameworkCommand* find_framework_command(std::string_view group, std::string_view name);

// One call of a framework command, as its handler sees it.
struct CoreCall {
  AppImpl& app;
  const CommandCall& call;
  const FrameworkCommand& command;
  const Reply& reply;

  CoreCall(AppImpl& a, const CommandCall& c, const FrameworkCommand& row)
      : app(a), call(c), command(row), reply(c.reply) {}

  // Argument `key` as T (see framework::arg). A key the row does not list is
  // a fault of the handler: it throws, and the call fails with that text.
  template <class T>
  std::expected<T, std::string> arg(std::string_view key) const {
    check_declared(key);
    return framework::arg<T>(call, key);
  }
  void check_declared(std::string_view key) const;
};

// Reads argument `key` of the CoreCall `c` as T into `var`, or answers the
// argument error and returns from the handler.
#define FRAMEWORK_ARG(c, var, T, key)    \
  auto var##_arg = (c).arg<T>(key);      \
  if (!var##_arg) {                      \
    (c).reply.reject(var##_arg.error()); \
    return;                              \
  }                                      \
  auto var = std::move(*var##_arg)

// A page's event listeners: event name -> handler ids.
struct Listeners {
  // event name -> (listener id -> the page's handler id)
  std::map<std::string, std::map<std::uint64_t, std::uint64_t>, std::less<>> by_event;
};

class WindowImpl final : public Window {
 public:
  WindowImpl(AppImpl& app, const WindowConfig& config);
  ~WindowImpl() override;

  const std::string& label() const override { return config_.label; }
  bool emit(std::string_view event, const Json& payload) override;
  base::Status eval(std::string_view script) override;
  GtkWindow* gtk_window() const override { return GTK_WINDOW(window_); }
  WebKitWebView* web_view() const override { return view_; }
  GtkWidget* menu_bar() const override { return menu_bar_; }
  const WindowConfig& config() const override { return config_; }

  AppImpl& app() { return app_; }
  void install_menu(const Menu& menu);
  // Drops the current menu bar; the accelerators of the next one go to the group returned.
  GtkAccelGroup* begin_menu_bar();
  void place_menu_bar(GtkWidget* bar);
  // Calls a page callback registered with __VELQUIN_INTERNALS__.callback.
  void call_handler(std::uint64_t handler, const Json& payload);
  bool page_is_local() const;
  Listeners& listeners() { return listeners_; }
  void set_fullscreen_state(bool on) { fullscreen_ = on; }
  bool is_fullscreen() const { return fullscreen_; }
  bool is_focused() const { return focused_; }
  void set_focused(bool on) { focused_ = on; }
  void toggle_fullscreen();
  void forget_widgets() {
    window_ = nullptr;
    view_ = nullptr;
    menu_bar_ = nullptr;
  }

 private:
  AppImpl& app_;
  WindowConfig config_;
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkAccelGroup* accel_ = nullptr;
  Listeners listeners_;
  bool fullscreen_ = false;
  bool focused_ = false;
};

// Resources the page holds by id (images, ...). Any thread.
class ResourceTable {
 public:
  std::uint32_t add(std::shared_ptr<void> value, std::string kind);
  template <class T>
  std::shared_ptr<T> get(std::uint32_t rid, std::string_view kind) const {
    std::lock_guard l(mu_);
    auto it = map_.find(rid);
    if (it == map_.end() || it->second.kind != kind) return nullptr;
    return std::static_pointer_cast<T>(it->second.value);
  }
  bool close(std::uint32_t rid);

 private:
  struct Entry {
    std::shared_ptr<void> value;
    std::string kind;
  };
  mutable std::mutex mu_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, Entry> map_;
};

struct BuilderParts {
  std::vector<std::unique_ptr<Plugin>> plugins;
  SetupHook setup;
  WindowEventHandler window_event;
  MenuEventHandler menu_event;
  Dispatcher dispatcher;
  UrlLauncher launcher;
  std::size_t workers = 0;
};

class AppImpl final : public App, public PluginHost {
 public:
  AppImpl(AppContext context, BuilderParts parts, std::shared_ptr<StateMap> states);
  ~AppImpl() override;

  // App
  const AppContext& context() const override { return ctx_; }
  Runtime& runtime() override { return runtime_; }
  const PathResolver& path() const override { return path_; }
  PluginHost& plugin_host() override { return *this; }
  Window* window(std::string_view label) override;
  std::vector<Window*> windows() override;
  bool emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  void emit_all(std::string_view event, const Json& payload) override;
  base::Status run_script(std::string_view label, std::string_view script) override;
  base::Status set_menu(Menu menu) override;
  void on_menu_event(MenuEventHandler handler) override { menu_event_ = std::move(handler); }
  void exit(int code) override;
  void run_task(std::function<void()> task) override { runtime_.spawn(std::move(task)); }
  void run_on_main(std::function<void()> fn) override;
  void post_emit(std::string label, std::string event, Json payload) override;
  base::Result<int> run() override;

  // Internal
  bool on_main() const { return std::this_thread::get_id() == main_thread_; }
  WebKitWebContext* web_context() const { return web_context_; }
  WindowImpl* window_impl(std::string_view label);
  void window_event(WindowImpl& w, const WindowEvent& e);
  void window_destroyed(WindowImpl& w);
  void menu_chosen(const std::string& id);
  void launch_url(const std::string& url);
  // A message from a page's channel: routes the call and answers it.
  void handle_call(WindowImpl& w, Json message, Reply reply);
  // The resource id of the tray icon `id`, if it still lives.
  std::optional<std::uint32_t> tray_rid(std::string_view id);
  // Tray icon id -> its resource id.
  std::map<std::string, std::uint32_t, std::less<>>& trays() { return trays_; }
  const std::vector<std::unique_ptr<Plugin>>& plugins() const { return plugins_; }
  const std::optional<Menu>& menu() const { return menu_; }
  ResourceTable& resources() { return resources_; }
  std::uint64_t next_listener_id() { return next_listener_id_++; }
  std::vector<std::string> page_scripts() const;
  // Delivers the event to the page listeners of every window (or only `target`).
  void deliver(std::optional<std::string_view> target, std::string_view event, const Json& payload);

 protected:
  StateMap& states() override { return *states_; }
  const StateMap& states() const override { return *states_; }

 private:
  AppContext ctx_;
  Runtime runtime_;
  PathResolver path_;
  std::shared_ptr<StateMap> states_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::map<std::string, Plugin*, std::less<>> by_group_;
  SetupHook setup_;
  WindowEventHandler window_event_;
  MenuEventHandler menu_event_;
  Dispatcher dispatcher_;
  UrlLauncher launcher_;
  std::thread::id main_thread_;
  WebKitWebContext* web_context_ = nullptr;
  std::vector<std::unique_ptr<WindowImpl>> windows_;
  std::optional<Menu> menu_;
  ResourceTable resources_;
  std::uint64_t next_listener_id_ = 1;
  std::optional<int> exit_code_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();  // main-thread calls check it
  // Page-made menus installed as the application menu or a window's menu.
  std::shared_ptr<void> page_app_menu_;
  std::map<std::string, std::shared_ptr<void>, std::less<>> page_window_menus_;
  // Tray icon id -> its resource id; the resource owns the icon.
  std::map<std::string, std::uint32_t, std::less<>> trays_;
  void drop_trays();
  friend struct PageMenus;
  std::optional<std::string> setup_error_;
  bool running_ = false;
};

}  // namespace velquin::framework::internal
