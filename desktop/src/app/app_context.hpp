// The shell's application context: every fixed value the framework needs to
// start Velquin (identity, the window "main", security, build, packaging,
// the updater's settings, package information, the default icon, the
// embedded interface and the permission set).
//
// Owned by the shell's app package. `build_app_context` touches no file,
// setting or environment variable: the same build always gives the same
// record. The update host and public key are build settings
// (VELQUIN_UPDATE_HOST, VELQUIN_UPDATE_PUBKEY); without them the updater's
// endpoint list is empty and update checks answer an error.
//
// The shell's own settings come from the environment through
// `read_shell_settings` alone, once, as the application is built; the
// folders the framework and the local store resolve against come from the
// framework's `read_environment`. Nothing else in the shell reads the
// environment.
//
// Thread safety: `build_app_context` may run on any thread (the shell runs it
// on a thread of its own); the record it returns is a plain value.
// `read_shell_settings` runs where no other thread changes the environment.
#pragma once

#include <optional>
#include <string>

#include "desktop/framework/context.hpp"

namespace velquin::app {

framework::AppContext build_app_context();

// The shell's settings as the environment gives them; nothing when unset.
struct ShellSettings {
  std::optional<std::string> api_url;             // API_URL
  std::optional<std::string> sync_interval_secs;  // SYNC_INTERVAL_SECS
  std::optional<std::string> sync_stall_secs;     // SYNC_STALL_SECS
  std::optional<std::string> sync_max_pull_mb;    // SYNC_MAX_PULL_MB
};
ShellSettings read_shell_settings();

// The window icon: 32 x 32 RGBA, drawn in code.
framework::Icon default_window_icon();

}  // namespace velquin::app
