/*
 * Assembles the framework's start-up record from constants and two build macros, and reads the
 * shell's environment settings separately. build_app_context starts from the framework's defaults
 * and overwrites what differs, with helpers for the window, the updater and the icon. The icon is
 * computed sample by sample from two geometric tests, so no image file is loaded for it.
 */
#include "desktop/src/app/app_context.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "desktop/framework/assets.hpp"
#include "desktop/framework/permissions.hpp"

#ifndef VELQUIN_UPDATE_HOST
// Must be a quoted string literal holding a bare host: updater_settings adds the scheme before it
// and the path after it.
#define VELQUIN_UPDATE_HOST ""
#endif
#ifndef VELQUIN_UPDATE_PUBKEY
#define VELQUIN_UPDATE_PUBKEY ""
#endif

namespace velquin::app {

using framework::AppContext;
using framework::Icon;
using framework::Json;
using framework::SemanticVersion;
using framework::TitleBarStyle;
using framework::WindowConfig;

namespace {

// Serves both as the identity's text and, parsed, as the package version, so the two cannot
// differ.
constexpr const char* kVersion = "0.1.0";

WindowConfig main_window() {
  WindowConfig w;
  w.label = "main";
  w.create = true;
  w.url = "index.html";
  w.title = "Velquin - API Client";
  w.width = 1400;
  w.height = 900;
  w.min_width = 1200;
  w.min_height = 700;
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.decorations = true;
  w.visible = w.focus = w.focusable = true;
  w.shadow = true;
  w.allow_link_preview = true;
  w.title_bar_style = TitleBarStyle::kOverlay;
  w.hidden_title = true;
  w.drag_drop_enabled = false;
  // Everything else keeps the record's defaults: off, none or the system's choice.
  return w;
}

Json updater_settings() {
  std::string host = VELQUIN_UPDATE_HOST;
  // An explicit array, so an empty host still leaves the key present, with an empty list.
  Json endpoints = Json::array();
  if (!host.empty()) endpoints.push_back("https://" + host + "/latest.json");
  return Json{{"endpoints", std::move(endpoints)}, {"pubkey", VELQUIN_UPDATE_PUBKEY}};
}

// Distance from p to the segment a-b.
double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
  double dx = bx - ax, dy = by - ay;
  // Projects p on the segment and clamps, so a point beyond an end measures to that end. For (16,
  // 4) and the stroke (8, 9)-(16, 24), t is -11/289, clamped to 0, and the distance is sqrt(89),
  // about 9.4. The ends must differ, as the squared length is the divisor.
  double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  double cx = ax + t * dx - px, cy = ay + t * dy - py;
  return std::sqrt(cx * cx + cy * cy);
}

bool inside_rounded_square(double x, double y, double size, double radius) {
  // Finds the nearest point of the square spanned by the corner centres. With size 32 and radius 7
  // these run from 7 to 25, so (0.5, 0.5) is 6.5 off on both axes and 84.5 exceeds 49: outside.
  // radius must not exceed size / 2, or clamp gets crossed bounds.
  double cx = std::clamp(x, radius, size - radius);
  double cy = std::clamp(y, radius, size - radius);
  double dx = x - cx, dy = y - cy;
  return dx * dx + dy * dy <= radius * radius;
}

}  // namespace

// A rounded square in a diagonal indigo-to-sky gradient with a white "V",
// the same mark as the page's favicon; 4 x 4 samples a pixel smooth the edges.
Icon default_window_icon() {
  constexpr int kSize = 32;
  constexpr int kSamples = 4;
  Icon icon;
  icon.width = icon.height = kSize;
  icon.rgba.resize(kSize * kSize * 4);
  for (int py = 0; py < kSize; ++py) {
    for (int px = 0; px < kSize; ++px) {
      double bg = 0, mark = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          double x = px + (sx + 0.5) / kSamples;
          double y = py + (sy + 0.5) / kSamples;
          // Skipped samples count in neither total, so mark never exceeds bg.
          if (!inside_rounded_square(x, y, kSize, 7)) continue;
          bg += 1;
          double d =
              std::min(segment_distance(x, y, 8, 9, 16, 24), segment_distance(x, y, 16, 24, 24, 9));
          // Half the stroke's width; measuring to the nearer segment also rounds the ends and the
          // joint.
          if (d <= 1.75) mark += 1;
        }
      }
      constexpr double kAll = kSamples * kSamples;
      double t = (px + py) / (2.0 * (kSize - 1));
      double r = 0x63 + t * (0x0e - 0x63), g = 0x66 + t * (0xa5 - 0x66),
             b = 0xf1 + t * (0xe9 - 0xf1);
      double m = bg > 0 ? mark / bg : 0;  // share of white inside the square
      auto* out = &icon.rgba[(py * kSize + px) * 4];
      // Only m mixes in white; edge coverage goes into alpha alone, so 8 of 16 samples inside give
      // lround(127.5) = 128.
      out[0] = static_cast<std::uint8_t>(std::lround(r + m * (255 - r)));
      out[1] = static_cast<std::uint8_t>(std::lround(g + m * (255 - g)));
      out[2] = static_cast<std::uint8_t>(std::lround(b + m * (255 - b)));
      out[3] = static_cast<std::uint8_t>(std::lround(255 * bg / kAll));
    }
  }
  return icon;
}

AppContext build_app_context() {
  AppContext c;
  c.identity = {.product_name = "Velquin",
                .version = kVersion,
                .identifier = "com.velquin.app",
                .main_binary_name = std::nullopt};

  c.windows.push_back(main_window());

  // No content security policy, no prototype freezing, the asset protocol
  // off, no isolation layer, no extra headers, no capability list: the
  // record's defaults.
  c.security = {};

  c.build = {.dev_url = "http://localhost:1420/", .frontend_dist = "../dist"};

  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  c.bundle.external_bin = {"binaries/velquin"};

  c.plugins.emplace("updater", updater_settings());

  auto version = SemanticVersion::parse(kVersion);
  // A fixed text: only a broken build fails here, and the caller ends the program.
  if (!version) throw std::logic_error("called `Result::unwrap()` on an `Err` value");
  c.package_info = {.name = "Velquin",
                    .version = *version,
                    .authors = "you",
                    .description = "A Velquin App",
                    .crate_name = "desktop"};

  c.default_window_icon = default_window_icon();
  c.with_global_page_scripts = true;
  // The record keeps addresses, not copies, so both objects must outlive it.
  c.assets = &framework::dist_assets();
  c.permissions = &framework::PermissionSet::resolved();
  return c;
}

ShellSettings read_shell_settings() {
  auto value = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // Building a string from null is undefined, so an unset variable has to leave here.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return {.api_url = value("API_URL"),
          .sync_interval_secs = value("SYNC_INTERVAL_SECS"),
          .sync_stall_secs = value("SYNC_STALL_SECS"),
          .sync_max_pull_mb = value("SYNC_MAX_PULL_MB")};
}

}  // namespace velquin::app
