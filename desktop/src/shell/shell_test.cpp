// The shell in-process, with a real window and page under a virtual display
// and the real sidecar beside the test program: the settings, the start-up
// lines, the page's commands, the menu's effects and the close.
#include "desktop/src/shell/shell.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/framework/testing/page_harness.hpp"
#include "desktop/src/app/app_context.hpp"
#include "desktop/src/sidecar/sidecar_output.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::shell {
namespace {

namespace fw = framework;
using fw::Json;
using namespace std::chrono_literals;
using velquin::testing::children_of;
using velquin::testing::invoke;
using velquin::testing::js;
using velquin::testing::label_of;
using velquin::testing::page_loaded;
using velquin::testing::pump_until;
using velquin::testing::run_in_loop;

TEST(ShellSettings, ApiUrlIsTakenAsGiven) {
  EXPECT_EQ(api_url_setting(nullptr), "http://127.0.0.1:8080");
  EXPECT_EQ(api_url_setting(""), "");
  EXPECT_EQ(api_url_setting(" https://team.example:9 "), " https://team.example:9 ");
  EXPECT_EQ(api_url_setting("\xff\xfe"), "http://127.0.0.1:8080");
}

TEST(ShellSettings, SyncIntervalReadsOnlyPlainDigits) {
  struct Case {
    const char* value;
    std::uint64_t want;
  } cases[] = {
      {nullptr, 60},
      {"30", 30},
      {"+30", 30},
      {"007", 7},
      {"0", 0},
      {"", 60},
      {"+", 60},
      {"-", 60},
      {"-5", 60},
      {" 30", 60},
      {"30 ", 60},
      {"30s", 60},
      {"1.5", 60},
      {"++3", 60},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 60},
      {"99999999999999999999", 60},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sync_interval_setting(c.value), c.want) << (c.value ? c.value : "(unset)");
  }
}

// Zero would cut every transfer, or refuse every pull: it gives the default.
TEST(ShellSettings, StallTimeAndPullBoundReadPlainDigitsFromOne) {
  struct Case {
    const char* value;
    std::uint64_t stall;
    std::uint64_t bound;
  } cases[] = {
      {nullptr, 60, 8192},
      {"5", 5, 5},
      {"+1", 1, 1},
      {"0", 60, 8192},
      {"", 60, 8192},
      {"-5", 60, 8192},
      {"5 ", 60, 8192},
      {"1.5", 60, 8192},
      {"946080000", 946080000, 946080000},
      {"946080001", 60, 946080001},
      {"17592186044415", 60, 17592186044415},  // the most MiB that fit in 64 bits as bytes
      {"17592186044416", 60, 8192},
      {"18446744073709551616", 60, 8192},
  };
  for (const auto& c : cases) {
    const std::string shown = c.value ? c.value : "(unset)";
    EXPECT_EQ(sync_stall_setting(c.value), c.stall) << shown;
    EXPECT_EQ(sync_max_pull_setting(c.value), c.bound) << shown;
  }
  app::ShellSettings settings;
  settings.sync_stall_secs = "7";
  settings.sync_max_pull_mb = "300";
  auto http = http_options_from(settings);
  EXPECT_EQ(http.stall_secs, 7u);
  EXPECT_EQ(http.max_pull_mb, 300u);
  EXPECT_EQ(http.timeout_secs, 30);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What this process has printed so far while gtest captures its standard
// output (the capture file is open as descriptor 1).
std::string printed_so_far() { return read_file("/proc/self/fd/1"); }

bool process_gone(int pid, std::chrono::milliseconds within = velquin::test::kSafetyNet) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (::kill(pid, 0) != 0) return true;
    pump_until([] { return false; }, 20ms);
  }
  return ::kill(pid, 0) != 0;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One whole life of the shell: start-up, the page's commands, the menu, the close.
TEST(ShellApp, StartsTheSidecarServesThePageAndStopsOnClose) {
  test::TempDir home;
  test::ScopedEnv config("XDG_CONFIG_HOME", home.path());
  test::ScopedEnv home_env("HOME", home.path());
  test::ScopedEnv marker("VELQUIN_SHELL_TEST_MARK", "inherited");

  ::testing::internal::CaptureStdout();
  auto state = std::make_shared<sidecar::SharedSidecarState>();
  auto context = app::build_app_context();
  auto builder = make_builder(state, context);
  auto built = builder.build(std::move(context));
  ASSERT_TRUE(built) << built.error().text();
  fw::App& app = **built;

  int sidecar_pid = 0;
  Json port;
  run_in_loop(app, [&] {
    fw::Window* w = app.window("main");
    ASSERT_NE(w, nullptr);
    WebKitWebView* v = w->web_view();
    ASSERT_TRUE(page_loaded(v));

    // The port the sidecar announced, and its health, as the page sees them.
    // The command waits only so long for the capture; a loaded machine may
    // start the sidecar slower, so the test waits for the capture itself.
    ASSERT_TRUE(pump_until([&] {
      auto captured = sidecar::check_sidecar_port(*state);
      return captured && *captured;
    }));
    auto answer = invoke(app, "get_server_port");
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    port = answer["ok"];
    ASSERT_TRUE(port.is_number_unsigned());
    EXPECT_EQ(invoke(app, "check_backend_health"), Json({{"ok", "Backend is healthy"}}));
    // The start page shows what it found, as the user sees it.
    const std::string shown = "Listening on port " + port.dump();
    EXPECT_TRUE(pump_until([&] {
      return js(v, "return document.body.innerText.includes(" + Json(shown).dump() + ")") == true;
    })) << js(v, "return document.body.innerText").dump();
    EXPECT_EQ(invoke(app, "get_Server_port"), Json({{"err", "Command get_Server_port not found"}}));
    EXPECT_EQ(invoke(app, "get_server_port "),
              Json({{"err", "Command get_server_port  not found"}}));

    {
      auto lock = state->lock();
      ASSERT_TRUE(lock);
      ASSERT_TRUE((*lock)->child.has_value());
      sidecar_pid = (*lock)->child->pid();
    }
    // The sidecar has the shell's environment plus DISABLE_MDNS.
    std::string environ = read_file("/proc/" + std::to_string(sidecar_pid) + "/environ");
    EXPECT_NE(environ.find(std::string("DISABLE_MDNS=true") + '\0'), std::string::npos);
    EXPECT_NE(environ.find(std::string("VELQUIN_SHELL_TEST_MARK=inherited") + '\0'),
              std::string::npos);

    // A request whose path holds "PORT:" does not move the port. Its log
    // line (the sidecar logs a miss) has been handled once the reader prints
    // a later one: that of a request sent only after the first was out.
    test::Request(port.get<int>(), "GET", "/PORT:1");
    ASSERT_TRUE(pump_until([] { return printed_so_far().find("/PORT:1") != std::string::npos; }))
        << printed_so_far();
    test::Request(port.get<int>(), "GET", "/after-the-port-line");
    ASSERT_TRUE(pump_until([] {
      return printed_so_far().find("/after-the-port-line") != std::string::npos;
    })) << printed_so_far();
    EXPECT_EQ(invoke(app, "get_server_port"), Json({{"ok", port}}));

    // The menu: six submenus; each own item emits its event or reloads.
    GtkWidget* bar = w->menu_bar();
    ASSERT_NE(bar, nullptr);
    std::vector<std::string> tops;
    std::map<std::string, GtkWidget*> items;
    for (GtkWidget* top : children_of(bar)) {
      tops.push_back(label_of(top));
      for (GtkWidget* item : children_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top)))) {
        items.emplace(label_of(top) + "/" + label_of(item), item);
      }
    }
    EXPECT_EQ(tops,
              (std::vector<std::string>{"Velquin", "File", "Edit", "View", "Window", "Help"}));
    const std::vector<std::pair<std::string, std::string>> emitted = {
        {"Velquin/Check for Updates...", "check-for-updates"},
        {"Help/Check for Updates...", "check-for-updates"},
        {"File/New Tab", "menu-new-tab"},
        {"File/Import...", "menu-import"},
        {"File/Settings", "menu-settings"},
        {"View/Toggle Sidebar", "menu-toggle-sidebar"},
        {"Help/Documentation", "menu-documentation"},
        {"Help/Report Issue", "menu-report-issue"},
    };
    Json names = Json::array();
    for (const auto& [_, event] : emitted) names.push_back(event);
    ASSERT_EQ(js(v, "window.__seen = []; for (const n of new Set(" + names.dump() + "))" +
                        " { await window.__VELQUIN__.event.listen(n, (e) => window.__seen.push([n, "
                        "e.payload])); }"
                        " return true;"),
              true);
    for (const auto& [path, _] : emitted) {
      ASSERT_TRUE(items.count(path)) << path;
      gtk_menu_item_activate(GTK_MENU_ITEM(items[path]));
    }
    Json want = Json::array();
    for (const auto& [_, event] : emitted) want.push_back(Json::array({event, nullptr}));
    EXPECT_TRUE(pump_until([&] { return js(v, "return window.__seen") == want; }))
        << js(v, "return window.__seen").dump();

    for (const char* reload : {"View/Reload", "View/Force Reload"}) {
      ASSERT_EQ(js(v, "window.__before_reload = 1; return true;"), true);
      gtk_menu_item_activate(GTK_MENU_ITEM(items[reload]));
      EXPECT_TRUE(pump_until([&] {
        return js(v, "return window.__before_reload === undefined") == true;
      })) << reload;
      ASSERT_TRUE(page_loaded(v));
    }

    // A close request stops the sidecar once; a second one finds nothing to stop.
    on_window_event(*w, {fw::WindowEventKind::kCloseRequested});
    on_window_event(*w, {fw::WindowEventKind::kCloseRequested});
    EXPECT_TRUE(process_gone(sidecar_pid));
  });
  stop_sidecar(*state);
  std::string out = ::testing::internal::GetCapturedStdout();
  // What was printed meanwhile, failures included.
  std::fwrite(out.data(), 1, out.size(), stdout);

  ASSERT_NE(sidecar_pid, 0);
  EXPECT_NE(out.find("Sidecar started with PID: " + std::to_string(sidecar_pid) + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[sidecar] PORT: " + port.dump() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Captured Sidecar Port: " + port.dump() + "\n"), std::string::npos) << out;
  EXPECT_EQ(count_of(out, "Captured Sidecar Port: "), 1u) << out;
  EXPECT_EQ(count_of(out, "Sidecar stopped\n"), 1u) << out;
}

}  // namespace
}  // namespace velquin::shell
