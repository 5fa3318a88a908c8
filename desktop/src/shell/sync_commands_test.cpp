// The five sync commands from the page of the real shell (window, page, its
// own sidecar) under a virtual display, against a real team server.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>

#include "desktop/framework/testing/page_harness.hpp"
#include "desktop/src/app/app_context.hpp"
#include "desktop/src/shell/shell.hpp"
#include "desktop/src/sidecar/sidecar_output.hpp"
#include "desktop/src/testing/team_server.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/temp_dir.hpp"

namespace velquin::shell {
namespace {

namespace fw = framework;
using fw::Json;
using namespace std::chrono_literals;
using velquin::testing::err;
using velquin::testing::invoke;
using velquin::testing::ok;
using velquin::testing::page_loaded;
using velquin::testing::pump_until;
using velquin::testing::run_in_loop;

Json status_of(fw::App& app) {
  auto s = invoke(app, "get_sync_status");
  EXPECT_TRUE(s.contains("ok")) << s.dump();
  return s.value("ok", Json());
}

TEST(SyncCommands, FromThePageAgainstATeamServer) {
  velquin::testing::TeamServer server;
  test::TempDir home;
  test::ScopedEnv config("XDG_CONFIG_HOME", home.path());
  test::ScopedEnv home_env("HOME", home.path());
  test::ScopedEnv api("API_URL", server.url());
  test::ScopedEnv period("SYNC_INTERVAL_SECS", "3600");

  auto state = std::make_shared<sidecar::SharedSidecarState>();
  auto context = app::build_app_context();
  auto builder = make_builder(state, context);
  auto built = builder.build(std::move(context));
  ASSERT_TRUE(built) << built.error().text();
  fw::App& app = **built;

  run_in_loop(app, [&] {
    WebKitWebView* v = app.window("main")->web_view();
    ASSERT_TRUE(page_loaded(v));
    // The sidecar may start slower than the command waits: wait for its port.
    ASSERT_TRUE(pump_until([&] {
      auto captured = sidecar::check_sidecar_port(*state);
      return captured && *captured;
    }));
    auto port = invoke(app, "get_server_port");
    ASSERT_TRUE(port.contains("ok")) << port.dump();

    // Off from the start: nothing runs and nothing is recorded.
    EXPECT_EQ(status_of(app),
              Json::parse(R"({"status":"disabled","lastSyncedAt":null,"pendingCount":0,
                                            "message":null})"));
    EXPECT_EQ(invoke(app, "force_sync"), err("Sync failed: Sync is disabled for this workspace"));

    // A token that would break its header is refused and nothing is stored.
    EXPECT_TRUE(invoke(app, "set_sync_token", {{"token", "a\r\nX-Evil: 1"}}).contains("err"));
    EXPECT_TRUE(invoke(app, "set_sync_interval", {{"secs", -1}}).contains("err"));
    EXPECT_TRUE(invoke(app, "set_sync_interval", {{"secs", 1.5}}).contains("err"));
    EXPECT_EQ(invoke(app, "set_sync_interval", {{"secs", 0}}), ok(nullptr));
    EXPECT_EQ(invoke(app, "set_sync_interval", {{"secs", 3600}}), ok(nullptr));

    // The workspace: the sidecar's own file, this server.
    EXPECT_EQ(
        invoke(app, "set_active_workspace",
               {{"sqlitePath", "com.velquin.app.db"}, {"apiUrl", server.url()}, {"enabled", true}}),
        ok(nullptr));
    // Without a token the open status probe passes and the server refuses the pull.
    const Json refused =
        err(R"(Sync failed: Pull sync failed: 401 Unauthorized - {"error":"Bearer token required"})");
    auto first = invoke(app, "force_sync");
    EXPECT_EQ(first, refused);
    EXPECT_EQ(status_of(app)["status"], "error");

    EXPECT_EQ(invoke(app, "set_sync_token", {{"token", velquin::testing::TeamServer::token()}}),
              ok(nullptr));
    auto made =
        test::Request(port["ok"].get<int>(), "POST",
                      std::string("/api/v1/collections?user_id=") + velquin::testing::kTeamUser,
                      {{"Content-Type", "application/json"}}, R"({"name":"From the page"})");
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(status_of(app)["pendingCount"], 1);
    EXPECT_EQ(invoke(app, "force_sync"), ok("Sync triggered successfully"));
    auto after = status_of(app);
    EXPECT_EQ(after["status"], "idle");
    EXPECT_TRUE(after["lastSyncedAt"].is_number_integer());
    EXPECT_EQ(after["pendingCount"], 0);
    EXPECT_EQ(after["message"], nullptr);
    EXPECT_EQ(server.exec("SELECT name FROM collections"), "From the page");

    // Another server drops the token; its credentials never show.
    EXPECT_EQ(invoke(app, "set_active_workspace",
                     {{"apiUrl", "http://someone:hunter2@127.0.0.1:1"}, {"enabled", true}}),
              ok(nullptr));
    auto failed = invoke(app, "force_sync");
    ASSERT_TRUE(failed.contains("err"));
    EXPECT_EQ(failed["err"].get<std::string>().find("hunter2"), std::string::npos) << failed.dump();
    EXPECT_NE(failed["err"].get<std::string>().find("http://***:***@127.0.0.1:1"),
              std::string::npos)
        << failed.dump();
    auto shown = status_of(app);
    EXPECT_EQ(shown["status"], "error");
    EXPECT_EQ(shown["message"].get<std::string>().find("hunter2"), std::string::npos);
    EXPECT_EQ(invoke(app, "set_active_workspace", {{"apiUrl", server.url()}, {"enabled", true}}),
              ok(nullptr));
    EXPECT_EQ(invoke(app, "force_sync"), refused);

    // Switching off shows "disabled" at once, the error kept.
    EXPECT_EQ(invoke(app, "set_active_workspace", {{"enabled", false}}), ok(nullptr));
    auto off = status_of(app);
    EXPECT_EQ(off["status"], "disabled");
    EXPECT_TRUE(off["message"].is_string());
    // A file that cannot be opened answers the store's error and changes nothing.
    auto bad =
        invoke(app, "set_active_workspace", {{"sqlitePath", "/proc/nope/x.db"}, {"enabled", true}});
    EXPECT_TRUE(bad.contains("err")) << bad.dump();
    EXPECT_EQ(status_of(app)["status"], "disabled");
    on_window_event(*app.window("main"), {fw::WindowEventKind::kCloseRequested});
  });
  stop_sidecar(*state);
}

}  // namespace
}  // namespace velquin::shell
