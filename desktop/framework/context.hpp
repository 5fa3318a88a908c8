// The application context: the fixed description of the shell that the
// framework needs before it starts anything (identity, the one window,
// security, build and packaging settings, plugin settings, package
// information, the default icon, the page-script switch, the embedded asset
// table and the permission set of the window "main").
//
// Owned by the configuration side of the framework (velquin_framework_context).
// The shell builds one record at start (`build_app_context`) and hands it to
// the framework's run step, which keeps it for the life of the process.
// Beside it, `Environment` holds what the framework takes from the process
// environment; this is the one place of the framework that reads it.
//
// Thread safety: a plain value. Nothing changes it once built, so any thread
// may read a record it was handed without a lock. The asset table and the
// permission set it points at are static, read-only and live until exit.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velquin::framework {

using Json = nlohmann::json;

class AssetTable;     // assets.hpp
class PermissionSet;  // permissions.hpp

// A semantic version (MAJOR.MINOR.PATCH[-PRE][+BUILD]) compared by its
// precedence rules: build metadata is ignored, a pre-release sorts before
// its release, pre-release identifiers compare numerically or by text.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers after "-"
  std::string build;             // after "+", not part of precedence

  // Strict: three numeric parts without leading zeros; a leading "v" is not accepted.
  static std::optional<SemanticVersion> parse(std::string_view text);
  std::string to_string() const;

  friend std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b);
  friend bool operator==(const SemanticVersion& a, const SemanticVersion& b) {
    return (a <=> b) == 0;
  }
};

struct Identity {
  std::string product_name;                     // "Velquin"
  std::string version;                          // "0.1.0"
  std::string identifier;                       // "com.velquin.app": names the data folders
  std::optional<std::string> main_binary_name;  // not set: the program keeps its build name
};

enum class TitleBarStyle { kVisible, kTransparent, kOverlay };
enum class Theme { kLight, kDark };
enum class ScrollBarStyle { kDefault, kFluentOverlay };
enum class BackgroundThrottling { kDisabled, kSuspend, kThrottle };

struct LogicalPosition {
  double x = 0;
  double y = 0;
};

// Every setting of one window. Sizes and positions are logical pixels.
// Settings GTK cannot express (the title-bar style, for one) are carried as
// configured; which ones the framework applies is the framework's to say.
struct WindowConfig {
  std::string label;
  bool create = true;  // created when the application starts
  std::string url;     // application-relative page ("index.html"), not a web address
  std::string title;

  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;  // none: the system places the window
  std::optional<double> y;
  bool center = false;
  bool prevent_overflow = false;  // keeping the window inside the screen

  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;  // focused at start
  bool focusable = true;
  bool shadow = true;
  bool allow_link_preview = true;
  TitleBarStyle title_bar_style = TitleBarStyle::kVisible;
  bool hidden_title = false;
  bool drag_drop_enabled = true;  // false: drops reach the page as ordinary drag events

  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;

  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;  // false: the plain form of the application scheme
  bool javascript_disabled = false;
  bool accept_first_mouse = false;
  bool disable_input_accessory_view = false;
  std::optional<bool> devtools;  // none: the framework's default

  std::optional<Theme> theme;                                   // none: follows the system
  std::optional<std::array<std::uint8_t, 4>> background_color;  // RGBA
  std::optional<BackgroundThrottling> background_throttling;
  std::optional<std::string> user_agent;
  std::optional<std::string> window_classname;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  std::optional<std::string> data_directory;
  std::optional<std::array<std::uint8_t, 16>> data_store_identifier;
  std::optional<Json> window_effects;
  std::optional<LogicalPosition> traffic_light_position;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::kDefault;
};

enum class IsolationPattern { kNone, kIsolated };

struct SecurityConfig {
  std::optional<std::string> csp;      // none: no policy is added to served pages
  std::optional<std::string> dev_csp;  // the same for development builds
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;  // empty
  IsolationPattern pattern = IsolationPattern::kNone;
  std::map<std::string, std::string> headers;  // extra response headers: none
  std::vector<std::string> capabilities;       // empty: every capability of the project applies
};

struct BuildConfig {
  std::string dev_url;        // the interface's development server (development builds only)
  std::string frontend_dist;  // the built interface, embedded as the asset table
};

struct BundleConfig {
  std::vector<std::string> icons;         // in order
  std::vector<std::string> external_bin;  // programs installed beside the shell
  std::optional<std::string> publisher;
  std::optional<std::string> homepage;
  std::optional<std::string> copyright;
  std::optional<std::string> license;
  std::optional<std::string> category;
  std::optional<std::string> short_description;
  std::optional<std::string> long_description;
  std::vector<std::string> resources;
  std::vector<std::string> file_associations;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the build name of the program: "desktop"
};

// An RGBA image, 8 bits a channel, rows top to bottom.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

// What the framework takes from the process environment: the folders its
// paths resolve against and the bundle it runs from. An unset variable is
// empty. Read once, as the application is built (`read_environment`), and
// kept with it; the framework reads the environment nowhere else.
struct Environment {
  std::string home;             // HOME
  std::string xdg_config_home;  // XDG_CONFIG_HOME
  std::string xdg_data_home;    // XDG_DATA_HOME
  std::string xdg_cache_home;   // XDG_CACHE_HOME
  std::string tmpdir;           // TMPDIR
  std::string appimage;         // APPIMAGE: set when the program runs from an AppImage
};

// The process environment's values now. Call it where no other thread may
// be changing the environment (the main thread, before the workers start).
Environment read_environment();

struct AppContext {
  Identity identity;
  std::vector<WindowConfig> windows;  // created in order; exactly one: "main"
  SecurityConfig security;
  BuildConfig build;
  BundleConfig bundle;
  // Plugin settings by plugin name ("updater" -> its JSON object).
  std::map<std::string, Json> plugins;
  PackageInfo package_info;
  Icon default_window_icon;
  // On: the framework's global API and the plugins' page scripts are
  // injected into every page of the application's origin.
  bool with_global_page_scripts = true;
  // The embedded interface. Static; never null in a built record.
  const AssetTable* assets = nullptr;
  // The resolved permission set of the window "main". Static; never null in a built record.
  const PermissionSet* permissions = nullptr;

  // The window record by label, or null.
  const WindowConfig* window(std::string_view label) const {
    for (const auto& w : windows)
      if (w.label == label) return &w;
    return nullptr;
  }
  // The settings of one plugin, or null JSON when it has none.
  const Json& plugin_config(std::string_view name) const {
    static const Json kNull;
    auto it = plugins.find(std::string(name));
    return it == plugins.end() ? kNull : it->second;
  }
};

}  // namespace velquin::framework
