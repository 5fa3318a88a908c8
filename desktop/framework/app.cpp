// The builder, the application's life cycle, shared state, argument decoding,
// paths and the resource table.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/datadir.hpp"
#include "base/log.hpp"
#include "desktop/framework/app_internal.hpp"
#include "desktop/framework/permissions.hpp"

namespace velquin::framework {

using internal::AppImpl;
using internal::WindowImpl;

// ---- arguments ------------------------------------------------------------------

std::string arg_error(std::string_view command, std::string_view key, std::string_view why) {
  // For key `id` and command `open` the text starts "invalid args `id` for command `open`: ", and
  // the reason follows unchanged.
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(why);
}

namespace detail {

// Returns a copy of the value. For an optional key, an absent key and an explicit null both come
// back as null, so the caller cannot tell them apart.
std::expected<Json, std::string> arg_value(const CommandCall& call, std::string_view key,
                                           bool optional) {
  // Arguments that are not an object, such as null or an array, count as lacking every key: an
  // optional one yields null, a required one the error below.
  if (call.args.is_object()) {
    auto it = call.args.find(std::string(key));
    if (it != call.args.end()) return *it;
  }
  if (optional) return Json();
  return std::unexpected(arg_error(
      call.name, key, "command " + call.name + " missing required key " + std::string(key)));
}

// The result is a phrase to be set into an error sentence. Numbers carry their value, so 3 gives
// "the integer 3" and 1.5 gives "a floating-point number 1.5"; strings, arrays and objects are
// named by kind alone, which keeps their contents out of the message.
std::string json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::number_float:
      return "a floating-point number " + v.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "the integer " + v.dump();
    default:
      return "an unknown value";
  }
}

}  // namespace detail

namespace {

// Rethrowing is the way to get at the type behind an exception_ptr. The pointer must not be null,
// which holds for the callers here: they pass std::current_exception() from inside a catch block.
std::string what_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

}  // namespace

// Runs one step of a command so that whatever it throws ends as a rejected reply instead of
// leaving this function.
void guard_command(const CommandCall& call, const std::function<void()>& step) {
  try {
    step();
  } catch (...) {
    std::string text = "Command " + call.name + " failed: " + what_of(std::current_exception());
    // Logged first, because the next line moves the string away.
    base::log::Print(text);
    call.reply.reject(std::move(text));
  }
}

std::string setup_failure_message(std::string_view text) {
  return "failed to run the set-up hook: " + std::string(text);
}

// ---- paths ----------------------------------------------------------------------

namespace {

// An absolute XDG folder as given, else the folder under the home folder.
base::Result<std::string> xdg_dir(const std::string& xdg, const std::string& home,
                                  const char* home_rel) {
  // A relative or empty value is ignored, as the XDG base directory rules ask: "/data/cfg" is
  // returned as it is, while "cfg" with home "/home/u" and ".config" gives "/home/u/.config". The
  // home folder is looked at only in that second case, so a missing HOME does no harm when the XDG
  // value is absolute.
  if (xdg.starts_with('/')) return xdg;
  if (!home.starts_with('/')) return base::fail(std::string("no home folder: HOME is not set"));
  return base::JoinPath(home, home_rel);
}

base::Result<std::string> app_dir(const std::string& xdg, const std::string& home,
                                  const char* home_rel, const std::string& id) {
  auto base_dir = xdg_dir(xdg, home, home_rel);
  if (!base_dir) return base_dir;
  return base::JoinPath(*base_dir, id);
}

}  // namespace

// The result lies in the config tree, not under the XDG data folder that app_local_data_dir()
// uses. This is also the one resolver here that makes its folder.
base::Result<std::string> PathResolver::app_data_dir() const {
  // The folder the sidecar keeps its files in, shared by both programs.
  auto dir = app_config_dir();
  if (!dir) return dir;
  // Mode 0700 leaves the folder to its owner alone. If it cannot be made, the caller gets the
  // error and not a path that may not exist.
  if (auto st = base::MakeDirs(*dir, 0700); !st) return base::fail(st.error());
  return dir;
}
base::Result<std::string> PathResolver::app_config_dir() const {
  return app_dir(env_.xdg_config_home, env_.home, ".config", identifier_);
}
base::Result<std::string> PathResolver::app_local_data_dir() const {
  return app_dir(env_.xdg_data_home, env_.home, ".local/share", identifier_);
}
base::Result<std::string> PathResolver::app_cache_dir() const {
  return app_dir(env_.xdg_cache_home, env_.home, ".cache", identifier_);
}
base::Result<std::string> PathResolver::app_log_dir() const {
  // Builds on the local data folder and passes its error on. The path is only put together here,
  // so whoever writes logs has to make the folder.
  auto dir = app_local_data_dir();
  if (!dir) return dir;
  return base::JoinPath(*dir, "logs");
}
base::Result<std::string> PathResolver::home_dir() const {
  if (!env_.home.starts_with('/'))
    return base::fail(std::string("no home folder: HOME is not set"));
  return env_.home;
}
base::Result<std::string> PathResolver::temp_dir() const {
  // Falls back to /tmp for an unset or relative value, so this resolver has no failing case.
  if (env_.tmpdir.starts_with('/')) return env_.tmpdir;
  return std::string("/tmp");
}
base::Result<std::string> PathResolver::resource_dir() const {
  char buf[4096];
  // readlink does not write a terminating zero, so the string below is built from the returned
  // length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return base::fail(std::string("cannot read the program's own path"));
  std::string exe(buf, static_cast<std::size_t>(n));
  // Cuts at the last slash: "/opt/app/bin/prog" gives "/opt/app/bin".
  return exe.substr(0, exe.rfind('/'));
}

// ---- builder ----------------------------------------------------------------------

struct Builder::Parts : internal::BuilderParts {};

Builder::Builder() : parts_(std::make_unique<Parts>()), states_(std::make_shared<StateMap>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  parts_->window_event = std::move(handler);
  return *this;
}
Builder& Builder::on_menu_event(MenuEventHandler handler) {
  parts_->menu_event = std::move(handler);
  return *this;
}
Builder& Builder::invoke_handler(Dispatcher dispatcher) {
  parts_->dispatcher = std::move(dispatcher);
  return *this;
}
Builder& Builder::url_launcher(UrlLauncher launcher) {
  parts_->launcher = std::move(launcher);
  return *this;
}
Builder& Builder::workers(std::size_t count) {
  parts_->workers = count;
  return *this;
}

// The checks run before anything is moved out of the builder, so a failed build leaves its
// plugins, hooks and states in place. Call it on the thread that will run the GTK loop, since the
// application records the building thread as its main thread.
base::Result<std::unique_ptr<App>> Builder::build(AppContext context) {
  if (!context.assets) return base::fail(std::string("the application context has no asset table"));
  if (!context.permissions)
    return base::fail(std::string("the application context has no permission set"));
  // Unlike gtk_init, this call returns false when no display can be opened instead of ending the
  // process.
  if (!gtk_init_check(nullptr, nullptr))
    return base::fail(std::string("cannot open the display: GTK failed to initialise"));
  // The framework's own groups are no plugin's.
  std::set<std::string, std::less<>> groups;
  for (const auto& row : internal::framework_commands()) groups.emplace(row.group);
  for (const auto& p : parts_->plugins) {
    // The insert fails when the name is taken, either by a framework group or by an earlier
    // plugin. The application later files plugins by name in a map that keeps the first entry, so
    // a duplicate has to be refused here.
    if (!groups.insert(std::string(p->name())).second)
      return base::fail("two handlers for the command group " + std::string(p->name()));
  }
  if (!parts_->launcher) {
    parts_->launcher = [](const std::string& url) {
      // GLib requires the error pointer to start as null. Once set, the error belongs to this
      // function and is freed below.
      GError* err = nullptr;
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
        std::fprintf(stderr, "cannot open %s: %s\n", url.c_str(),
                     err ? err->message : "unknown error");
        if (err) g_error_free(err);
      }
    };
  }
  auto app = std::make_unique<AppImpl>(std::move(context), std::move(*parts_), std::move(states_));
  // The move left states_ null and the parts emptied. Fresh ones keep the builder usable and share
  // no state with the application just built.
  parts_ = std::make_unique<Parts>();
  states_ = std::make_shared<StateMap>();
  return std::unique_ptr<App>(std::move(app));
}

namespace internal {

// For callbacks reached from GTK's C code, through which an exception must not unwind. There is no
// reply to reject as in guard_command, so the fault is logged and dropped.
void contain(std::string_view what, const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    base::log::Printf("velquin: {} failed: {}", what, what_of(std::current_exception()));
  }
}

// ---- resources -------------------------------------------------------------------

std::uint32_t ResourceTable::add(std::shared_ptr<void> value, std::string kind) {
  std::lock_guard l(mu_);
  // Taken and advanced under the lock, so two threads adding at once get different ids.
  std::uint32_t rid = next_++;
  map_.emplace(rid, Entry{std::move(value), std::move(kind)});
  return rid;
}

bool ResourceTable::close(std::uint32_t rid) {
  std::lock_guard l(mu_);
  // Gives false for an unknown or already closed id. Only the table's reference goes, so a holder
  // of the shared pointer keeps the value; if it was the last one, the value's destructor runs
  // with mu_ held.
  return map_.erase(rid) > 0;
}

// ---- the application --------------------------------------------------------------

AppImpl::AppImpl(AppContext context, BuilderParts parts, std::shared_ptr<StateMap> states)
    : ctx_(std::move(context)),
      runtime_(parts.workers),
      path_(ctx_.identity.identifier, read_environment()),
      states_(std::move(states)),
      plugins_(std::move(parts.plugins)),
      setup_(std::move(parts.setup)),
      window_event_(std::move(parts.window_event)),
      menu_event_(std::move(parts.menu_event)),
      dispatcher_(std::move(parts.dispatcher)),
      launcher_(std::move(parts.launcher)),
      main_thread_(std::this_thread::get_id()) {
  web_context_ = webkit_web_context_new();
  load_channel_extension(web_context_);
  register_app_scheme(*this, web_context_);
  // Attached last, when the web context and the other members are set up, and in the order the
  // plugins were added. The map holds plain pointers; plugins_ owns the objects.
  for (auto& p : plugins_) {
    by_group_.emplace(std::string(p->name()), p.get());
    p->attach(*this);
  }
}

AppImpl::~AppImpl() {
  // Workers may still queue main-thread calls; they see the application gone.
  runtime_.shutdown();
  // Expires the weak pointer in each queued main-thread call, so run_main_call skips the function.
  // It follows the shutdown because run_on_main reads alive_ from the workers.
  alive_.reset();
  drop_trays();
  // The widgets are destroyed while their WindowImpl objects still exist, because window_destroyed
  // works on that object. The list itself is cleared only afterwards.
  for (auto& w : windows_) {
    if (w->gtk_window()) gtk_widget_destroy(GTK_WIDGET(w->gtk_window()));
  }
  windows_.clear();
  if (web_context_) g_object_unref(web_context_);
}

Window* AppImpl::window(std::string_view label) { return window_impl(label); }

WindowImpl* AppImpl::window_impl(std::string_view label) {
  // Entries stay in windows_ after their widgets are gone, so the lookup has to pass over those
  // without a GTK window.
  for (auto& w : windows_)
    if (w->label() == label && w->gtk_window()) return w.get();
  return nullptr;
}

std::vector<Window*> AppImpl::windows() {
  std::vector<Window*> out;
  for (auto& w : windows_)
    if (w->gtk_window()) out.push_back(w.get());
  return out;
}

bool AppImpl::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  if (!on_main()) {
    // A plugin may emit from a worker; the page is reached from the main thread.
    post_emit(std::string(label), std::string(event), payload);
    // Off the main thread, true means only that the event was queued. If the window is gone by the
    // time the call runs, the event is dropped without notice.
    return true;
  }
  auto* w = window_impl(label);
  return w && w->emit(event, payload);
}

void AppImpl::emit_all(std::string_view event, const Json& payload) {
  deliver(std::nullopt, event, payload);
}

void AppImpl::deliver(std::optional<std::string_view> target, std::string_view event,
                      const Json& payload) {
  // Walks the list that windows() has just copied, not windows_ itself. Nothing is queued as in
  // emit_to, so this belongs on the main thread.
  for (auto* w : windows()) {
    if (target && w->label() != *target) continue;
    w->emit(event, payload);
  }
}

base::Status AppImpl::run_script(std::string_view label, std::string_view script) {
  auto* w = window_impl(label);
  if (!w) return base::fail("no window labelled " + std::string(label), base::ErrorKind::kNotFound);
  return w->eval(script);
}

base::Status AppImpl::set_menu(Menu menu) {
  // Checked before anything is stored, so a refused menu leaves the current one in place.
  if (auto st = validate_menu(menu); !st) return st;
  menu_ = std::move(menu);
  for (auto& w : windows_)
    if (w->gtk_window()) w->install_menu(*menu_);
  return {};
}

void AppImpl::exit(int code) {
  // Stored even when the loop is not running: run() then skips the loop and returns this code.
  // With several calls the last code wins.
  exit_code_ = code;
  if (running_) gtk_main_quit();
}

namespace {
struct MainCall {
  std::function<void()> fn;
  std::weak_ptr<char> alive;
};
gboolean run_main_call(gpointer data) {
  auto* c = static_cast<MainCall*>(data);
  // A call queued by an application that is gone is dropped.
  if (c->alive.lock()) contain("a call on the main thread", c->fn);
  // The source runs once. On removal GLib calls free_main_call, which frees the record whether or
  // not the function ran.
  return G_SOURCE_REMOVE;
}
void free_main_call(gpointer data) { delete static_cast<MainCall*>(data); }
}  // namespace

// Returns before the function has run. The default priority ranks above GTK's redraw and idle
// work, so a busy page does not hold such calls back.
void AppImpl::run_on_main(std::function<void()> fn) {
  // Always queued: from a worker, invoking the context directly could run
  // the function on that worker while the loop is not turning.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_main_call, new MainCall{std::move(fn), alive_},
                  free_main_call);
}

void AppImpl::post_emit(std::string label, std::string event, Json payload) {
  // The strings are owned by the closure, since the caller's views may be dead when it runs. The
  // window is looked up only then, as it may have closed in between.
  run_on_main(
      [this, label = std::move(label), event = std::move(event), payload = std::move(payload)] {
        if (auto* w = window_impl(label)) w->emit(event, payload);
      });
}

void AppImpl::window_event(WindowImpl& w, const WindowEvent& e) {
  if (window_event_) contain("a window event handler", [&] { window_event_(w, e); });
}

void AppImpl::window_destroyed(WindowImpl& w) {
  // The handler is told first, while the window still has its widgets. They must be forgotten
  // before the check below, or this window would still count as open.
  window_event(w, WindowEvent{WindowEventKind::kDestroyed});
  w.forget_widgets();
  // The running_ test matters because windows are also destroyed outside the loop, by the
  // destructor, where there is no loop to quit.
  if (windows().empty() && running_) gtk_main_quit();
}

void AppImpl::menu_chosen(const std::string& id) {
  if (menu_event_) contain("a menu event handler", [&] { menu_event_(*this, MenuEvent{id}); });
}

void AppImpl::launch_url(const std::string& url) {
  // The task gets its own copies of the launcher and the address, so it reads nothing from the
  // application while it runs.
  run_task([launcher = launcher_, url] { launcher(url); });
}

std::vector<std::string> AppImpl::page_scripts() const {
  std::vector<std::string> out{global_api_script(ctx_.with_global_page_scripts)};
  if (ctx_.with_global_page_scripts) {
    for (const auto& p : plugins_)
      if (auto s = p->page_script(); !s.empty()) out.push_back(std::move(s));
  }
  return out;
}

base::Result<int> AppImpl::run() {
  for (const auto& wc : ctx_.windows) {
    if (!wc.create) continue;
    windows_.push_back(std::make_unique<WindowImpl>(*this, wc));
    // A menu set before run() found no windows to go on, so it is installed here.
    if (menu_) windows_.back()->install_menu(*menu_);
  }
  // The set-up hook runs first thing once the loop turns, before any page event.
  struct Setup {
    AppImpl* app;
  };
  // G_PRIORITY_HIGH is served before the default priority used by run_on_main, so calls queued
  // earlier still run after the hook.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* app = static_cast<Setup*>(data)->app;
        if (app->setup_) {
          base::Status st;
          try {
            st = app->setup_(*app);
          } catch (const std::exception& e) {
            st = base::fail(std::string(e.what()));
          }
          if (!st) {
            // The callback cannot return an error to run(), so the text is kept in a member and
            // the loop is ended; run() reports it afterwards.
            app->setup_error_ = st.error().text();
            gtk_main_quit();
          }
        }
        return G_SOURCE_REMOVE;
      },
      new Setup{this}, [](gpointer data) { delete static_cast<Setup*>(data); });
  running_ = true;
  // An exit code set beforehand means the loop is never entered.
  if (!exit_code_) gtk_main();
  running_ = false;
  // A set-up failure takes precedence over any exit code. Without either, as when the last window
  // was closed, the result is 0.
  if (setup_error_) return base::fail(setup_failure_message(*setup_error_));
  return exit_code_.value_or(0);
}

}  // namespace internal
}  // namespace velquin::framework
