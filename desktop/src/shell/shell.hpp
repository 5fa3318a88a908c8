// The shell's entry and life cycle: `run` builds the application on our
// framework and hands the main thread to its event loop; `setup_app` opens the
// local store, applies the shell's settings, registers the shared states,
// starts the sidecar `velquin` beside the shell with its output reader, and
// installs the application menu; the window and menu handlers react to the
// user.
//
// The sidecar is the shell's child and never outlives it: it is stopped when
// the window closes, on Quit, on SIGTERM or SIGINT, when set-up fails after
// starting it and when the event loop ends (SIGTERM, then SIGKILL after 2 s,
// "Sidecar stopped" printed once); a shell that is killed takes it along
// through the child's parent-death signal.
//
// Thread safety: `run`, `setup_app`, `on_menu_event` and `on_window_event` run
// on the main thread. `SidecarState` is shared through its own lock; the
// other states are shared handles whose insides have their own locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "desktop/framework/app.hpp"
#include "desktop/src/app/app_context.hpp"
#include "desktop/src/sidecar/sidecar_state.hpp"
#include "desktop/src/store/local_store.hpp"
#include "desktop/src/sync/service.hpp"

namespace velquin::shell {

inline constexpr std::string_view kDefaultApiUrl = "http://127.0.0.1:8080";
inline constexpr std::uint64_t kDefaultSyncIntervalSecs = sync::kDefaultSyncIntervalSecs;

using sync::SyncConfig;

// `API_URL` as given (an empty value stays empty); the default when it is
// absent or not valid UTF-8.
std::string api_url_setting(const char* value);
// `SYNC_INTERVAL_SECS`: one or more decimal digits after an optional "+",
// fitting in 64 bits; anything else gives 60.
std::uint64_t sync_interval_setting(const char* value);
// Both, from the settings the app context read.
SyncConfig sync_config_from(const app::ShellSettings& settings);
// `SYNC_STALL_SECS`: digits as `SYNC_INTERVAL_SECS`, from 1 to the loop's
// longest wait; anything else gives 60.
std::uint64_t sync_stall_setting(const char* value);
// `SYNC_MAX_PULL_MB` (MiB): digits so, from 1 to what fits in 64 bits as
// bytes; anything else gives 8192.
std::uint64_t sync_max_pull_setting(const char* value);
// The sync client's stall time and pull bound, from the settings the app
// context read; the rest the client's defaults.
sync::HttpOptions http_options_from(const app::ShellSettings& settings);

// The application menu: six submenus "Velquin", "File", "Edit", "View",
// "Window", "Help"; "Check for Updates..." is one item in two places.
base::Result<framework::Menu> build_app_menu();
void on_menu_event(framework::App& app, const framework::MenuEvent& event);
void on_window_event(framework::Window& window, const framework::WindowEvent& event);
base::Status setup_app(framework::App& app, const app::ShellSettings& settings);

// Takes the child out of the state and stops it: SIGTERM, then SIGKILL when
// it has not ended within `grace`; prints "Sidecar stopped". Nothing when no
// child is held, so the line is printed once however often it is called.
void stop_sidecar(sidecar::SharedSidecarState& state);

// The builder `run` uses: the four plugins in their order, the shared
// `SidecarState`, the set-up step with the shell's settings (read here,
// once), the window handler and the command table.
framework::Builder make_builder(std::shared_ptr<sidecar::SharedSidecarState> state,
                                const framework::AppContext& context);

// The whole program: returns the process's exit status.
int run();

}  // namespace velquin::shell
