/*
 * Ties the desktop window, the local store, synchronisation and the sidecar process into one life
 * cycle. run builds the context and the application, and setup_app then opens the store, starts
 * the sidecar and puts its handle into the shared state. A background task reads the sidecar's
 * output and tells an ExitWatch when the process has ended, which is what terminate_child waits
 * on. Closing the window, a stop signal and the end of the loop lead to stop_sidecar; the first
 * caller takes the handle out and later ones find none. The two globals exist because the signal
 * and window callbacks receive neither object.
 */
#include "desktop/src/shell/shell.hpp"

#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "desktop/framework/context.hpp"
#include "desktop/framework/plugins/dialog/dialog.hpp"
#include "desktop/framework/plugins/opener/opener.hpp"
#include "desktop/framework/plugins/shell/shell.hpp"
#include "desktop/framework/plugins/updater/updater.hpp"
#include "desktop/src/app/app_context.hpp"
#include "desktop/src/clipboard/clipboard_monitor.hpp"
#include "desktop/src/commands/invoke_handler.hpp"
#include "desktop/src/sidecar/sidecar_output.hpp"

namespace velquin::shell {
namespace {

namespace fw = framework;
using namespace std::chrono_literals;

// Together with the 500 ms wait after SIGKILL, a stop can hold its caller for about 2.5 s.
constexpr auto kSidecarGrace = 2s;

using base::log::PrintLine;

// Learns from the output stream when the sidecar has ended, so a stop waits
// for the end instead of signalling a process id that may be reused.
struct ExitWatch {
  // Guards `ended`, which goes from false to true once and is not reset.
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;

  // May be called repeatedly: the output task marks the end on the termination event and again
  // when the stream is finished.
  void mark_ended() {
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
  }
  bool wait_ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    // The predicate is checked before sleeping, so an end marked earlier returns true at once, and
    // a spurious wake-up goes back to waiting. False means the limit passed.
    return cv.wait_for(lock, limit, [&] { return ended; });
  }
  bool has_ended() {
    std::lock_guard lock(mu);
    return ended;
  }
};

// SIGTERM first so the sidecar can finish its writes and close its files;
// SIGKILL when it has not ended within the grace period.
void terminate_child(const fw::shell::Child& child, ExitWatch& watch) {
  // A sidecar that ended by itself needs no signal, and its process id may already belong to
  // another process.
  if (watch.has_ended()) return;
  ::kill(child.pid(), SIGTERM);
  if (watch.wait_ended(std::chrono::duration_cast<std::chrono::milliseconds>(kSidecarGrace))) return;
  (void)child.kill();
  // The result is ignored on purpose: nothing stronger than SIGKILL is left, and the bound keeps a
  // stop from hanging.
  watch.wait_ended(500ms);
}

// Translates the framework's event into the one the sidecar reader takes, which keeps that reader
// independent of the framework's process types.
sidecar::OutputEvent to_output_event(const fw::shell::CommandEvent& e) {
  using In = fw::shell::CommandEvent::Kind;
  using Out = sidecar::OutputEvent::Kind;
  sidecar::OutputEvent out;
  switch (e.kind) {
    case In::kStdout: out.kind = Out::kStdout; break;
    case In::kStderr: out.kind = Out::kStderr; break;
    case In::kError: out.kind = Out::kError; break;
    case In::kTerminated: out.kind = Out::kTerminated; break;
  }
  out.data = e.data;
  return out;
}

// Set once by run(), for the signal handlers and the end of the loop.
std::shared_ptr<sidecar::SharedSidecarState> g_sidecar_state;
// Points at the application from the end of a successful setup_app until run clears it after the
// loop; null at other times, so users check it first.
fw::App* g_app = nullptr;

// GLib calls this from the main loop and not in signal context, so taking locks, waiting and
// printing are allowed here.
gboolean on_stop_signal(gpointer) {
  if (g_sidecar_state) stop_sidecar(*g_sidecar_state);
  if (g_app) g_app->exit(0);
  // Keeps the source installed, so a second signal is handled too; by then the child has been
  // taken and only the exit request is repeated.
  return G_SOURCE_CONTINUE;
}

// Lets a row of items be made without a check after each one. The first error is kept in `status`,
// later ones are dropped, and a failed item becomes null, so `status` has to be checked before the
// items are used.
fw::MenuItemRef must(base::Result<fw::MenuItemRef> item, base::Status& status) {
  if (!item) {
    if (status) status = std::unexpected(item.error());
    return nullptr;
  }
  return std::move(*item);
}

}  // namespace

std::string api_url_setting(const char* value) {
  if (value == nullptr) return std::string(kDefaultApiUrl);
  std::string_view text(value);
  // An empty text is valid UTF-8 and therefore passes through as an empty URL.
  if (!base::IsValidUTF8(text)) return std::string(kDefaultApiUrl);
  return std::string(text);
}

namespace {
// One or more decimal digits after an optional "+", fitting in 64 bits.
std::optional<std::uint64_t> whole_number(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  // One sign is removed at most: "++3" becomes "+3", and the loop rejects the remaining "+". A
  // lone "+" becomes empty and is rejected next.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With n at
    // 1844674407370955161, a digit 5 gives exactly UINT64_MAX and passes, while for a digit 6 the
    // bound drops to 1844674407370955160 and the number is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::uint64_t in_range(std::optional<std::uint64_t> n, std::uint64_t low, std::uint64_t high,
                       std::uint64_t otherwise) {
  // Both ends belong to the range. A number outside it is replaced by the default, not clamped to
  // the nearer end.
  return n && *n >= low && *n <= high ? *n : otherwise;
}

// The pointer leads into `v`, so it is valid only while that setting lives unchanged; null stands
// for an unset one.
const char* text_of(const std::optional<std::string>& v) { return v ? v->c_str() : nullptr; }
}  // namespace

std::uint64_t sync_interval_setting(const char* value) {
  // Zero is accepted here, unlike in the two settings below, whose range starts at 1.
  return whole_number(value).value_or(kDefaultSyncIntervalSecs);
}

std::uint64_t sync_stall_setting(const char* value) {
  return in_range(whole_number(value), 1, sync::kMaxWaitSecs, sync::kDefaultStallSecs);
}

std::uint64_t sync_max_pull_setting(const char* value) {
  // The shift by 20 divides by the bytes in a MiB, so an accepted value can be turned into bytes
  // without overflow: 17592186044415 is kept, 17592186044416 gives the default.
  return in_range(whole_number(value), 1, UINT64_MAX >> 20, sync::kDefaultMaxPullMB);
}

SyncConfig sync_config_from(const app::ShellSettings& settings) {
  SyncConfig config;
  config.api_url = api_url_setting(text_of(settings.api_url));
  config.sync_interval_secs = sync_interval_setting(text_of(settings.sync_interval_secs));
  return config;
}

sync::HttpOptions http_options_from(const app::ShellSettings& settings) {
  sync::HttpOptions http;
  http.stall_secs = sync_stall_setting(text_of(settings.sync_stall_secs));
  http.max_pull_mb = sync_max_pull_setting(text_of(settings.sync_max_pull_mb));
  return http;
}

base::Result<fw::Menu> build_app_menu() {
  // Starts out as success; the first failing must() call turns it into that item's error.
  base::Status status;
  auto check_updates = must(fw::make_menu_item("check_updates", "Check for Updates..."), status);
  auto new_tab = must(fw::make_menu_item("new_tab", "New Tab"), status);
  auto import = must(fw::make_menu_item("import", "Import..."), status);
  auto settings = must(fw::make_menu_item("settings", "Settings", "CmdOrCtrl+,"), status);
  auto reload = must(fw::make_menu_item("reload", "Reload", "CmdOrCtrl+R"), status);
  auto force_reload = must(fw::make_menu_item("force_reload", "Force Reload", "CmdOrCtrl+Shift+R"), status);
  auto toggle_sidebar = must(fw::make_menu_item("toggle_sidebar", "Toggle Sidebar", "CmdOrCtrl+\\"), status);
  auto documentation = must(fw::make_menu_item("documentation", "Documentation"), status);
  auto report_issue = must(fw::make_menu_item("report_issue", "Report Issue"), status);
  // Has to come before the submenus are filled, because a failed item is a null reference by now.
  if (!status) return std::unexpected(status.error());

  using S = fw::StandardItem;
  fw::Menu menu;
  fw::Submenu app("Velquin");
  app.about({.name = "Velquin", .version = "0.1.0"})
      .separator()
      .item(check_updates)
      .separator()
      .standard(S::kServices)
      .separator()
      .standard(S::kHide)
      .standard(S::kHideOthers)
      .separator()
      .standard(S::kQuit);
  fw::Submenu file("File");
  file.item(new_tab).separator().item(import).separator().item(settings).separator().standard(S::kCloseWindow);
  fw::Submenu edit("Edit");
  edit.standard(S::kUndo)
      .standard(S::kRedo)
      .separator()
      .standard(S::kCut)
      .standard(S::kCopy)
      .standard(S::kPaste)
      .separator()
      .standard(S::kSelectAll);
  fw::Submenu view("View");
  view.item(reload).item(force_reload).separator().item(toggle_sidebar).separator().standard(S::kFullscreen);
  fw::Submenu window("Window");
  window.standard(S::kMinimize).standard(S::kMaximize).separator().standard(S::kCloseWindow);
  fw::Submenu help("Help");
  // The same item object as in the first submenu, so both places carry one id and on_menu_event
  // treats them alike.
  help.item(documentation).item(report_issue).separator().item(check_updates);
  menu.submenus = {std::move(app), std::move(file), std::move(edit), std::move(view), std::move(window),
                   std::move(help)};
  return menu;
}

void on_menu_event(fw::App& app, const fw::MenuEvent& event) {
  // Both reloads and events are addressed to the main window, so without it there is nothing to
  // do.
  if (app.window("main") == nullptr) return;
  if (event.id == "reload" || event.id == "force_reload") {
    // Reloads are run as a script from here instead of being emitted, so they do not depend on a
    // listener in the page.
    auto script = event.id == "reload" ? "window.location.reload()" : "window.location.reload(true)";
    // A reload that cannot be started leaves the page as it is; the shell goes on.
    if (auto st = app.run_script("main", script); !st) {
      std::fprintf(stderr, "failed to reload the window: %s\n", st.error().text().c_str());
    }
    return;
  }
  // Maps menu ids to the names the page listens for: "new_tab" is emitted as "menu-new-tab". An id
  // that is not listed falls through the loop without effect, so a new item needs an entry here.
  static constexpr std::pair<std::string_view, std::string_view> kEvents[] = {
      {"check_updates", "check-for-updates"}, {"new_tab", "menu-new-tab"},
      {"import", "menu-import"},              {"settings", "menu-settings"},
      {"toggle_sidebar", "menu-toggle-sidebar"}, {"documentation", "menu-documentation"},
      {"report_issue", "menu-report-issue"},
  };
  for (const auto& [id, name] : kEvents) {
    if (event.id == id) {
      (void)app.emit_to("main", name, nullptr);  // a page that is gone misses it
      return;
    }
  }
}

void stop_sidecar(sidecar::SharedSidecarState& state) {
  // Declared outside the block so that the child is stopped after the lock is released. Stopping
  // may take seconds, and the output reader shares this state.
  std::optional<sidecar::SidecarChild> child;
  {
    auto lock = state.lock();
    // A poisoned state still ends with the shell: the child's parent-death
    // signal takes the sidecar along.
    if (!lock) {
      std::fprintf(stderr, "sidecar state failed: %s\n", lock.error().text().c_str());
      return;
    }
    // Taking the child and leaving the state empty is one step under the lock, so of several
    // callers just one gets it and prints the message.
    child = std::exchange((*lock)->child, std::nullopt);
  }
  if (!child) return;
  child->kill();
  PrintLine("Sidecar stopped");
}

void on_window_event(fw::Window& window, const fw::WindowEvent& event) {
  (void)window;
  // The close itself is not held up or refused here; the sidecar is merely stopped on the way.
  if (event.kind != fw::WindowEventKind::kCloseRequested) return;
  if (g_sidecar_state) stop_sidecar(*g_sidecar_state);
}

// The order matters: whatever fails before the spawn can simply return, while later failures have
// to take the running sidecar back down.
base::Status setup_app(fw::App& app, const app::ShellSettings& settings) {
  auto conn = store::init_database(app.path().user_dirs());
  if (!conn) {
    std::fprintf(stderr, "Failed to initialize database: %s\n", conn.error().text().c_str());
    std::fflush(stderr);
    // Without its database the program ends right here instead of returning an error to the
    // builder; no sidecar has been started yet.
    std::exit(1);
  }
  // The monitor and the sync service below share this one store.
  auto local_store = std::make_shared<store::LocalStore>(std::move(*conn), app.path().user_dirs());
  auto monitor = std::make_shared<clipboard::ClipboardMonitor>(local_store);
  // Synchronisation stays off until the page activates a workspace.
  auto sync_service = std::make_shared<sync::SyncService>(
      sync::new_sync_service(local_store, sync_config_from(settings), http_options_from(settings)));
  sync::spawn_sync_loop(app.runtime(), *sync_service);

  app.manage(local_store);
  app.manage(monitor);
  app.manage(sync_service);

  auto command = fw::shell::Command::sidecar("velquin");
  // A sidecar program that cannot be resolved or started makes the set-up fail, so the application
  // does not run without it.
  if (!command) return std::unexpected(command.error());
  command->env("DISABLE_MDNS", "true");
  auto spawned = command->spawn();
  if (!spawned) return std::unexpected(spawned.error());
  auto [events, child] = std::move(*spawned);
  PrintLine("Sidecar started with PID: " + std::to_string(child.pid()));

  // Relies on make_builder having registered the state before the set-up step runs.
  auto state = app.try_state<sidecar::SharedSidecarState>();
  auto watch = std::make_shared<ExitWatch>();
  // The handles are captured by value because the task goes on long after setup_app has returned.
  app.run_task([state, events, watch] {
    sidecar::watch_sidecar_output(*state, [&]() -> std::optional<sidecar::OutputEvent> {
      auto e = events.recv();
      // The end is marked before the event is handed on, so a stop waiting in terminate_child is
      // released without waiting for the reader to handle it. A closed stream counts as an end
      // too.
      if (!e || e->kind == fw::shell::CommandEvent::Kind::kTerminated) watch->mark_ended();
      if (!e) return std::nullopt;
      return to_output_event(*e);
    });
    // The reader stops early only on a failed lock; keep draining so the
    // end of the process is still seen.
    while (auto e = events.recv()) {
      if (e->kind == fw::shell::CommandEvent::Kind::kTerminated) watch->mark_ended();
    }
    // Covers a stream that closes during draining without a termination event; otherwise a stop
    // would sit out its full waits.
    watch->mark_ended();
  });

  // Held until setup_app returns, so other users of the state see it after the menu steps have
  // succeeded or the child has been taken out again.
  auto lock = state->lock();
  if (!lock) {
    std::fprintf(stderr, "sidecar state failed: %s\n", lock.error().text().c_str());
    // Without the lock the child cannot be recorded for a later stop, so the process does not go
    // on.
    std::abort();
  }
  (*lock)->child = sidecar::SidecarChild(child.pid(), [child, watch] { terminate_child(child, *watch); });

  // Undoes the start for failures after the spawn and passes the error on. It works through the
  // lock already held, since stop_sidecar would try to take the same lock again.
  auto stop_now = [&](base::Error err) -> base::Status {
    auto held = std::exchange((*lock)->child, std::nullopt);
    if (held) {
      held->kill();
      PrintLine("Sidecar stopped");
    }
    return std::unexpected(std::move(err));
  };
  auto menu = build_app_menu();
  if (!menu) return stop_now(menu.error());
  if (auto st = app.set_menu(std::move(*menu)); !st) return stop_now(st.error());
  app.on_menu_event(on_menu_event);

  // Set after the last step that can fail, so a failed set-up leaves no pointer to an application
  // that is being given up.
  g_app = &app;
  g_unix_signal_add(SIGTERM, on_stop_signal, nullptr);
  g_unix_signal_add(SIGINT, on_stop_signal, nullptr);
  return {};
}

namespace {

// Passed by address to the building thread; its fields are read again only after the join.
struct ContextJob {
  fw::AppContext context;
  bool failed = false;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // An exception leaving a thread's start function would end the whole process, so a standard one
  // is turned into the `failed` flag here.
  try {
    job->context = app::build_app_context();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the generated context failed during creation: %s\n", e.what());
    job->failed = true;
  }
  return nullptr;
}

// The context is built on a thread of its own with an 8 MiB stack.
ContextJob build_context_on_big_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_t thread;
  // 8u << 20 is 8388608 bytes. The attributes are needed just for the creation and are destroyed
  // right after it.
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, 8u << 20) != 0 ||
      pthread_create(&thread, &attr, build_context_thread, &job) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(1);
  }
  pthread_attr_destroy(&attr);
  // `job` lives on this function's stack, so the thread must finish before the return; the join
  // also makes its writes visible here.
  pthread_join(thread, nullptr);
  return job;
}

}  // namespace

fw::Builder make_builder(std::shared_ptr<sidecar::SharedSidecarState> state, const fw::AppContext& context) {
  // Copied before the parameter is moved into the builder below, so the callbacks and the
  // application share one state.
  g_sidecar_state = state;
  fw::Builder builder;
  builder.plugin(std::make_unique<fw::updater::UpdaterPlugin>(fw::updater::options_from_context(context)))
      .plugin(std::make_unique<fw::opener::OpenerPlugin>())
      .plugin(std::make_unique<fw::dialog::DialogPlugin>())
      .plugin(std::make_unique<fw::shell::ShellPlugin>())
      .manage(std::move(state))
      .setup([settings = app::read_shell_settings()](fw::App& app) {
        return setup_app(app, settings);
      })
      .on_window_event(on_window_event)
      .invoke_handler(commands::invoke_handler);
  return builder;
}

int run() {
  // A closed pipe on standard output must not end the shell while it echoes
  // the sidecar's lines.
  ::signal(SIGPIPE, SIG_IGN);
  auto state = std::make_shared<sidecar::SharedSidecarState>();
  auto job = build_context_on_big_stack();
  if (job.failed) std::exit(101);

  // Has to come before the build: the updater's options are read from the context, which the next
  // line moves away.
  auto builder = make_builder(state, job.context);
  auto app = builder.build(std::move(job.context));
  if (!app) {
    std::fprintf(stderr, "error while running velquin application: %s\n", app.error().text().c_str());
    return 1;
  }
  auto code = (*app)->run();
  // Runs before the result is checked, so a loop that failed stops the sidecar as well. After a
  // window close or a signal it finds no child.
  stop_sidecar(*state);
  // The application is destroyed when this function returns, and the pointer must not outlast it.
  g_app = nullptr;
  if (!code) {
    std::fprintf(stderr, "error while running velquin application: %s\n", code.error().text().c_str());
    return 1;
  }
  return *code;
}

}  // namespace velquin::shell
