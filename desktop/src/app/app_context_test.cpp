/*
 * Checks the application record field by field against literal values, then follows its asset
 * pointer to test what the embedded interface serves. Most tests build a fresh record, so they
 * share no state through it; the settings test overrides environment variables instead. Served
 * pages and scripts are compared with the files in the source tree's dist folder, which must
 * therefore match the interface that was embedded.
 */
#include "desktop/src/app/app_context.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/framework/assets.hpp"
#include "desktop/framework/permissions.hpp"
#include "tests/harness/temp_dir.hpp"

namespace velquin::app {
namespace {

namespace fs = std::filesystem;
using framework::TitleBarStyle;

// Reads a dist file as raw bytes. The environment variable names the source tree and the build's
// fallback applies when it is unset. A file that cannot be opened gives an empty string and no
// error, so callers that need the content must check for that.
std::string dist_file(const std::string& name) {
  const char* src = std::getenv("VELQUIN_SOURCE_DIR");
  fs::path p = fs::path(src ? src : VELQUIN_SOURCE_DIR_FALLBACK) / "dist" / name;
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An unset setting and an empty one stay apart: the shell gives them
// different meanings.
TEST(ShellSettings, ReadAsGivenAndUnsetIsNothing) {
  {
    test::ScopedEnv api("API_URL", "");
    // The leading space must survive, which shows that the reader neither trims nor parses the
    // text.
    test::ScopedEnv interval("SYNC_INTERVAL_SECS", " 30");
    test::ScopedEnv stall("SYNC_STALL_SECS", "5");
    test::ScopedEnv bound("SYNC_MAX_PULL_MB", "");
    auto s = read_shell_settings();
    EXPECT_EQ(s.api_url, std::optional<std::string>(""));
    EXPECT_EQ(s.sync_interval_secs, std::optional<std::string>(" 30"));
    EXPECT_EQ(s.sync_stall_secs, std::optional<std::string>("5"));
    EXPECT_EQ(s.sync_max_pull_mb, std::optional<std::string>(""));
  }
  // These overrides come after the inner block has closed, so the two sets never overlap.
  test::ScopedEnv api("API_URL", std::nullopt);
  test::ScopedEnv interval("SYNC_INTERVAL_SECS", std::nullopt);
  test::ScopedEnv stall("SYNC_STALL_SECS", std::nullopt);
  test::ScopedEnv bound("SYNC_MAX_PULL_MB", std::nullopt);
  auto s = read_shell_settings();
  EXPECT_EQ(s.api_url, std::nullopt);
  EXPECT_EQ(s.sync_interval_secs, std::nullopt);
  EXPECT_EQ(s.sync_stall_secs, std::nullopt);
  EXPECT_EQ(s.sync_max_pull_mb, std::nullopt);
}

TEST(AppContext, IdentityPackageAndBuild) {
  auto c = build_app_context();
  EXPECT_EQ(c.identity.product_name, "Velquin");
  EXPECT_EQ(c.identity.version, "0.1.0");
  EXPECT_EQ(c.identity.identifier, "com.velquin.app");
  EXPECT_FALSE(c.identity.main_binary_name.has_value());

  EXPECT_EQ(c.package_info.name, "Velquin");
  // Compares parsed versions, so the record's own parse of its version text is covered as well as
  // the text checked above.
  EXPECT_EQ(c.package_info.version, *framework::SemanticVersion::parse("0.1.0"));
  EXPECT_EQ(c.package_info.authors, "you");
  EXPECT_EQ(c.package_info.crate_name, "desktop");

  EXPECT_EQ(c.build.dev_url, "http://localhost:1420/");
  EXPECT_EQ(c.build.frontend_dist, "../dist");
  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns",
                                                      "icons/icon.ico"}));
  EXPECT_EQ(c.bundle.external_bin, std::vector<std::string>{"binaries/velquin"});
  // One expectation covers the whole group: any field that is set fails it, but the message does
  // not single out which.
  EXPECT_FALSE(c.bundle.publisher || c.bundle.homepage || c.bundle.copyright || c.bundle.license ||
               c.bundle.category || c.bundle.short_description || c.bundle.long_description);

  EXPECT_FALSE(c.security.csp || c.security.dev_csp);
  EXPECT_FALSE(c.security.freeze_prototype);
  EXPECT_FALSE(c.security.asset_protocol_enabled);
  EXPECT_TRUE(c.security.asset_protocol_scope.empty());
  EXPECT_EQ(c.security.pattern, framework::IsolationPattern::kNone);
  EXPECT_TRUE(c.security.headers.empty());
  EXPECT_TRUE(c.security.capabilities.empty());

  EXPECT_TRUE(c.with_global_page_scripts);
  // Compares addresses: the record must point at the framework's own objects, not at equal copies.
  EXPECT_EQ(c.assets, &framework::dist_assets());
  EXPECT_EQ(c.permissions, &framework::PermissionSet::resolved());
}

TEST(AppContext, MainWindow) {
  auto c = build_app_context();
  // Must stop the test on failure, because the next lines index the first window.
  ASSERT_EQ(c.windows.size(), 1u);
  const auto* w = c.window("main");
  // Address equality shows that the lookup returns the stored element itself; w therefore stays
  // valid only while c and its window list are left unchanged.
  ASSERT_EQ(w, &c.windows[0]);
  EXPECT_EQ(c.window("other"), nullptr);
  EXPECT_TRUE(w->create);
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->title, "Velquin - API Client");
  EXPECT_EQ(w->width, 1400);
  EXPECT_EQ(w->height, 900);
  EXPECT_EQ(w->min_width, 1200);
  EXPECT_EQ(w->min_height, 700);
  EXPECT_FALSE(w->max_width || w->max_height || w->x || w->y);
  EXPECT_FALSE(w->center || w->prevent_overflow);
  EXPECT_TRUE(w->resizable && w->maximizable && w->minimizable && w->closable);
  EXPECT_TRUE(w->decorations && w->visible && w->focus && w->focusable && w->shadow);
  EXPECT_TRUE(w->allow_link_preview);
  EXPECT_EQ(w->title_bar_style, TitleBarStyle::kOverlay);
  EXPECT_TRUE(w->hidden_title);
  EXPECT_FALSE(w->drag_drop_enabled);
  EXPECT_FALSE(w->fullscreen || w->maximized || w->transparent || w->always_on_top ||
               w->always_on_bottom || w->visible_on_all_workspaces || w->content_protected ||
               w->skip_taskbar);
  EXPECT_FALSE(w->incognito || w->zoom_hotkeys_enabled || w->browser_extensions_enabled ||
               w->use_https_scheme || w->javascript_disabled || w->accept_first_mouse ||
               w->disable_input_accessory_view);
  EXPECT_FALSE(w->devtools || w->theme || w->background_color || w->background_throttling);
  EXPECT_FALSE(w->user_agent || w->window_classname || w->tabbing_identifier ||
               w->additional_browser_args || w->parent || w->proxy_url || w->data_directory ||
               w->data_store_identifier || w->window_effects || w->traffic_light_position);
  EXPECT_EQ(w->scroll_bar_style, framework::ScrollBarStyle::kDefault);
}

TEST(AppContext, UpdaterSettingsComeFromTheBuild) {
  auto c = build_app_context();
  EXPECT_EQ(c.plugins.size(), 1u);
  const auto& u = c.plugin_config("updater");
  ASSERT_TRUE(u.is_object());
  // Repeats the rule of updater_settings, so the test holds with or without a configured host,
  // provided this file is compiled with the same macro values as app_context.cpp.
  std::string host = VELQUIN_UPDATE_HOST;
  if (host.empty()) {
    EXPECT_EQ(u["endpoints"], framework::Json::array());
  } else {
    EXPECT_EQ(u["endpoints"], framework::Json::array({"https://" + host + "/latest.json"}));
  }
  EXPECT_EQ(u["pubkey"], VELQUIN_UPDATE_PUBKEY);
  // A plugin without settings reads as null, so asking for an unconfigured name is not an error.
  EXPECT_TRUE(c.plugin_config("shell").is_null());
}

TEST(AppContext, DefaultIconIs32By32Rgba) {
  auto icon = build_app_context().default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // Must hold before any pixel is read: the last index px can form is (31 * 32 + 31) * 4 + 3 =
  // 4095.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  auto px = [&](int x, int y, int ch) { return icon.rgba[(y * 32 + x) * 4 + ch]; };
  // Even this pixel's innermost sample, (0.875, 0.875), is 6.125 from the corner centre on both
  // axes; 75.03 exceeds 49, so no sample counts and alpha is 0.
  EXPECT_EQ(px(0, 0, 3), 0);      // rounded corner: transparent
  EXPECT_EQ(px(16, 4, 3), 255);   // inside the square: opaque
  // All samples here lie within about 1.24 of the strokes' joint at (16, 24), under the limit of
  // 1.75, so the pixel is fully white.
  EXPECT_EQ(px(16, 23, 0), 255);  // on the mark: white
  EXPECT_EQ(px(16, 23, 1), 255);
  // With t = 20/62 the red channel comes to about 72, and the strokes are too far away to lighten
  // it.
  EXPECT_LT(px(16, 4, 0), 200);  // the gradient, not white
}

TEST(AppContext, BuildsTheSameRecordEachTime) {
  auto a = build_app_context();
  auto b = build_app_context();
  EXPECT_EQ(a.default_window_icon.rgba, b.default_window_icon.rgba);
  EXPECT_EQ(a.plugins, b.plugins);
  EXPECT_EQ(a.windows[0].title, b.windows[0].title);
}

// The embedded interface as the window's page requests it.
TEST(AppContext, ServesTheStartPage) {
  // The temporary record dies at the end of this statement, but it only points at the assets, so
  // the reference stays valid.
  const auto& assets = *build_app_context().assets;
  const std::string page = dist_file("index.html");
  // Without this check a missing file would make the comparisons below run against an empty text.
  ASSERT_FALSE(page.empty());
  // Covers the root, a missing extension, page routes with no file of their own, which must get
  // the start page, and percent-encoding, where %69 is "i" and %2E is ".".
  for (const char* path : {"/index.html", "/", "", "/index", "/collections/42", "/workspace/a/b/",
                           "/%69ndex.html", "/index%2Ehtml"}) {
    auto served = assets.serve(path);
    ASSERT_TRUE(served.has_value()) << path;
    EXPECT_EQ(served->bytes, page) << path;
    EXPECT_EQ(served->mime_type, "text/html") << path;
  }
  auto favicon = assets.serve("/favicon.svg");
  ASSERT_TRUE(favicon.has_value());
  EXPECT_EQ(favicon->mime_type, "image/svg+xml");
  EXPECT_EQ(favicon->bytes, dist_file("favicon.svg"));
}

TEST(AppContext, ScriptHashMatchesServedScript) {
  const auto& assets = *build_app_context().assets;
  // Guards the index below and pins the interface to a single hashed script.
  ASSERT_EQ(assets.csp_hashes().size(), 1u);
  const auto& h = assets.csp_hashes()[0];
  EXPECT_EQ(h.kind, "script");
  auto script = assets.serve(h.path);
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->mime_type, "text/javascript");
  // The page loads exactly this script.
  EXPECT_NE(dist_file("index.html").find("src=\"" + std::string(h.path) + "\""), std::string::npos);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Hashes the bytes as served, so a script changed after its hash was recorded fails here.
  SHA256(reinterpret_cast<const unsigned char*>(script->bytes.data()), script->bytes.size(),
         digest);
  // 32 digest bytes encode to 44 characters, and EVP_EncodeBlock adds a terminating zero, so 45
  // bytes are used and the string can be built without a length.
  unsigned char b64[64];
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  EXPECT_EQ(h.value, "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'");
  // Eight characters for the opening quote and "sha256-", 44 of base64 and the closing quote.
  EXPECT_EQ(h.value.size(), 53u);
}

}  // namespace
}  // namespace velquin::app
