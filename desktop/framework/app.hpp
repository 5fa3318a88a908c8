// The application framework over GTK 3 and WebKitGTK 4.1: the builder, the
// running application, its windows, menus and page events, the command
// channel from the page, the application scheme velquin://localhost and the
// global page scripts.
//
// Owner: the framework (desktop/framework). The shell builds on it; the
// context (context.hpp) and the permission set (permissions.hpp) are read
// from here.
//
// Who may call: the channel exists only in the top frame of a page of the
// application's own origin (velquin://localhost). Other origins and frames
// get no channel; a window never navigates away from the origin, and http(s)
// links go to the system browser through the URL launcher.
//
// Thread safety: GTK is touched only on the main thread, so `App`, `Window`
// and menu calls are main-thread only unless marked otherwise. `Reply`,
// `run_task`, `run_on_main`, `post_emit`, `manage` and `state` may be called
// from any thread. Answers given on a worker are carried back to the page on
// the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/datadir.hpp"
#include "base/error.hpp"
#include "desktop/framework/context.hpp"
#include "desktop/framework/plugin.hpp"
#include "desktop/framework/runtime.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace velquin::framework {

struct AppContext;    // context.hpp
struct WindowConfig;  // context.hpp
class App;
class Window;

// The application's own origin and scheme.
inline constexpr std::string_view kAppScheme = "velquin";
inline constexpr std::string_view kAppOrigin = "velquin://localhost";

// ---- commands -----------------------------------------------------------------

// One call from the page: an application command, or (after the permission
// check) a "plugin:GROUP|COMMAND" call. `reply` answers once, from any thread.
struct CommandCall {
  std::string window_label;
  std::string name;  // as the page sent it
  Json args;         // always an object (an absent argument object is {})
  Reply reply;
};

// The channel's bounds on a call: the bytes of its JSON text, and how deep its
// arguments nest (the sidecar's bound). A larger or deeper call is refused
// with a clear text before anything copies it.
inline constexpr std::size_t kMaxCallBytes = std::size_t{64} << 20;
inline constexpr int kMaxCallDepth = 512;

// Runs one step of a command (its body on the main thread, a task, a timer's
// turn). Whatever the step throws rejects the call with "Command NAME failed:
// WHAT" (a call already answered stays as it was) and is logged once, so
// nothing a command does ends the program. Any thread.
void guard_command(const CommandCall& call, const std::function<void()>& step);

// The text of an argument error: it names the argument and the command.
std::string arg_error(std::string_view command, std::string_view key, std::string_view why);

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
  using type = T;
};
std::expected<Json, std::string> arg_value(const CommandCall& call, std::string_view key,
                                           bool optional);
std::string json_kind(const Json& v);
template <class T>
std::expected<T, std::string> decode(const CommandCall& call, std::string_view key, const Json& v) {
  auto err = [&](std::string_view expected) {
    return std::unexpected(
        arg_error(call.name, key,
                  std::string("expected ") + std::string(expected) + ", got " + json_kind(v)));
  };
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return err("a boolean");
    return v.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return err("a string");
    return v.get<std::string>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return err("a number");
    return static_cast<T>(v.get<double>());
  } else if constexpr (std::is_integral_v<T>) {
    // Integers only, within the width of T: 2147483648 is no i32.
    bool fits = false;
    if (v.is_number_unsigned()) {
      fits = v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    } else if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      fits = std::is_signed_v<T>
                 ? (n >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                    n <= static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                 : (n >= 0 && static_cast<std::uint64_t>(n) <=
                                  static_cast<std::uint64_t>(std::numeric_limits<T>::max()));
    } else {
      return err(std::is_signed_v<T> ? "a signed integer" : "an unsigned integer");
    }
    if (!fits) {
      return std::unexpected(arg_error(call.name, key,
                                       "the number " + v.dump() + " does not fit in " +
                                           (std::is_signed_v<T> ? "i" : "u") +
                                           std::to_string(sizeof(T) * 8)));
    }
    return static_cast<T>(
        v.get<std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>>());
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!v.is_array()) return err("an array of strings");
    std::vector<std::string> out;
    for (const auto& e : v) {
      if (!e.is_string()) return err("an array of strings");
      out.push_back(e.get<std::string>());
    }
    return out;
  } else {
    static_assert(sizeof(T) == 0, "no decoder for this argument type");
  }
}
}  // namespace detail

// Reads argument `key` of the call as T: bool, std::string, an integer type
// (width checked), float/double, std::vector<std::string>, Json, or
// std::optional of one of them (absent or null gives nullopt). The error text
// names the argument and the command.
template <class T>
std::expected<T, std::string> arg(const CommandCall& call, std::string_view key) {
  if constexpr (detail::is_optional<T>::value) {
    auto v = detail::arg_value(call, key, true);
    if (!v) return std::unexpected(v.error());
    if (v->is_null()) return T{};
    auto inner = detail::decode<typename detail::is_optional<T>::type>(call, key, *v);
    if (!inner) return std::unexpected(inner.error());
    return T{std::move(*inner)};
  } else {
    auto v = detail::arg_value(call, key, false);
    if (!v) return std::unexpected(v.error());
    return detail::decode<T>(call, key, *v);
  }
}

// ---- shared state -----------------------------------------------------------

// Typed shared states, one per type, registered once and never replaced.
class StateMap {
 public:
  // False when a state of this type is already registered (it stays).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mu_);
    return map_
        .emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)))
        .second;
  }
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::shared_lock lock(mu_);
    auto it = map_.find(std::type_index(typeid(T)));
    return it == map_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> map_;
};

// ---- windows ------------------------------------------------------------------

enum class WindowEventKind {
  kCloseRequested,  // the close goes ahead after the handlers ran
  kDestroyed,
  kFocused,
  kUnfocused,
  kResized,
  kMoved,
};

struct WindowEvent {
  WindowEventKind kind;
  int x = 0, y = 0, width = 0, height = 0;  // logical pixels, for kMoved / kResized
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // Delivers `event` with `payload` to the page's listeners of that event.
  virtual bool emit(std::string_view event, const Json& payload) = 0;
  // Runs `script` in the page's top frame (its result is dropped).
  virtual base::Status eval(std::string_view script) = 0;
  virtual GtkWindow* gtk_window() const = 0;
  virtual WebKitWebView* web_view() const = 0;
  // The window's menu bar, or null before a menu is installed.
  virtual GtkWidget* menu_bar() const = 0;
  virtual const WindowConfig& config() const = 0;
};

using WindowEventHandler = std::function<void(Window&, const WindowEvent&)>;

// ---- menus --------------------------------------------------------------------

// The menu library's own items: each carries its label and action and never
// reaches the menu handler. Services, Hide and Hide Others exist on macOS
// only: on Linux they are left out of the menu (see standard_item_supported).
enum class StandardItem {
  kAbout,
  kQuit,
  kCloseWindow,
  kUndo,
  kRedo,
  kCut,
  kCopy,
  kPaste,
  kSelectAll,
  kFullscreen,
  kMinimize,
  kMaximize,
  kServices,
  kHide,
  kHideOthers,
};
bool standard_item_supported(StandardItem item);

struct AboutMetadata {
  std::string name;
  std::string version;
};

// An own item. One item may stand in several submenus: every place shows it
// and every choice reports the same id.
struct MenuItem {
  std::string id;
  std::string label;
  std::string accelerator;  // e.g. "CmdOrCtrl+Shift+R"; empty for none
  bool enabled = true;
};
using MenuItemRef = std::shared_ptr<const MenuItem>;

// Fails when the accelerator cannot be parsed ("CmdOrCtrl", "Ctrl", "Shift",
// "Alt", "Super" joined with "+" before one key).
base::Result<MenuItemRef> make_menu_item(std::string id, std::string label,
                                         std::string accelerator = {}, bool enabled = true);

class Submenu {
 public:
  struct Entry {
    enum class Kind { kItem, kStandard, kSeparator } kind;
    MenuItemRef item;
    StandardItem standard = StandardItem::kAbout;
    AboutMetadata about;
  };
  explicit Submenu(std::string label) : label_(std::move(label)) {}
  Submenu& item(MenuItemRef item);
  Submenu& standard(StandardItem item);
  Submenu& about(AboutMetadata about);
  Submenu& separator();
  const std::string& label() const { return label_; }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::string label_;
  std::vector<Entry> entries_;
};

struct Menu {
  std::vector<Submenu> submenus;
};

struct MenuEvent {
  std::string id;
};
using MenuEventHandler = std::function<void(App&, const MenuEvent&)>;

// ---- paths --------------------------------------------------------------------

// The folders of the application's identifier (the data folder is the one
// both programs share, see base/datadir.hpp), resolved against the
// environment read as the application was built. Thread-safe.
class PathResolver {
 public:
  PathResolver(std::string identifier, Environment env)
      : identifier_(std::move(identifier)), env_(std::move(env)) {}
  base::Result<std::string> app_data_dir() const;  // created when absent
  base::Result<std::string> app_config_dir() const;
  base::Result<std::string> app_local_data_dir() const;
  base::Result<std::string> app_cache_dir() const;
  base::Result<std::string> app_log_dir() const;
  base::Result<std::string> home_dir() const;
  base::Result<std::string> temp_dir() const;
  base::Result<std::string> resource_dir() const;  // the shell's own folder
  const std::string& identifier() const { return identifier_; }
  const Environment& environment() const { return env_; }
  // The values the shared data folder is found from (base::DataDir).
  base::UserDirs user_dirs() const { return {env_.xdg_config_home, env_.home}; }

 private:
  std::string identifier_;
  Environment env_;
};

// ---- the application ----------------------------------------------------------

using SetupHook = std::function<base::Status(App&)>;
// Takes an application command; false when it is not one of its commands.
using Dispatcher = std::function<bool(App&, const CommandCall&)>;
// Opens an http(s) address in the system browser; tests pass their own.
using UrlLauncher = std::function<void(const std::string& url)>;

class App {
 public:
  virtual ~App() = default;

  virtual const AppContext& context() const = 0;
  virtual Runtime& runtime() = 0;
  virtual const PathResolver& path() const = 0;
  virtual PluginHost& plugin_host() = 0;

  // Main thread, except emit_to: off the main thread it queues the event
  // for the main thread and answers true (the window is looked up there).
  virtual Window* window(std::string_view label) = 0;
  virtual std::vector<Window*> windows() = 0;
  virtual bool emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;
  virtual void emit_all(std::string_view event, const Json& payload) = 0;
  virtual base::Status run_script(std::string_view label, std::string_view script) = 0;
  // Installs the menu bar in every window (and in windows made later).
  virtual base::Status set_menu(Menu menu) = 0;
  virtual void on_menu_event(MenuEventHandler handler) = 0;
  // Ends the event loop; run() then returns `code`.
  virtual void exit(int code) = 0;

  // Any thread.
  virtual void run_task(std::function<void()> task) = 0;
  virtual void run_on_main(std::function<void()> fn) = 0;
  virtual void post_emit(std::string label, std::string event, Json payload) = 0;

  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return states().manage(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return states().try_get<T>();
  }
  // The state T for a command that declares it under argument `key`; a state
  // never registered is an argument error naming the key and the command.
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> state(const CommandCall& call,
                                                       std::string_view key) const {
    if (auto s = states().try_get<T>()) return s;
    return std::unexpected(arg_error(call.name, key, "the state was never registered"));
  }

  // Runs the event loop: windows are created, the set-up hook runs once when
  // the loop starts, then events are handled until exit() or the last window
  // closes. Returns the exit code. Called once, on the main thread.
  virtual base::Result<int> run() = 0;

 protected:
  virtual StateMap& states() = 0;
  virtual const StateMap& states() const = 0;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // Plugins attach in the order registered.
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    states_->manage(std::move(value));
    return *this;
  }
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& on_menu_event(MenuEventHandler handler);
  Builder& invoke_handler(Dispatcher dispatcher);
  Builder& url_launcher(UrlLauncher launcher);
  Builder& workers(std::size_t count);

  // Initialises GTK, registers the scheme, attaches the plugins. Fails when
  // there is no display or the context is unusable.
  base::Result<std::unique_ptr<App>> build(AppContext context);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
  std::shared_ptr<StateMap> states_;
};

// The set-up failure message that stops the program.
std::string setup_failure_message(std::string_view text);

}  // namespace velquin::framework
