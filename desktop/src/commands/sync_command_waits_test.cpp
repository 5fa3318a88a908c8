// The sync commands while a cycle is kept at the team server: a loopback
// stand-in holds one of its answers until the test lets it go, and the page's
// calls (a real page under a virtual display) are started without waiting, so
// the test sees which of them answer while the server still holds.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "desktop/framework/testing/page_harness.hpp"
#include "desktop/src/commands/invoke_handler.hpp"
#include "desktop/src/sidecar/sidecar_state.hpp"
#include "desktop/src/store/local_store.hpp"
#include "desktop/src/store/migrations.hpp"
#include "desktop/src/sync/service.hpp"
#include "desktop/src/testing/held_sync_server.hpp"
#include "desktop/src/testing/test_store.hpp"
#include "tests/harness/temp_dir.hpp"

namespace velquin::commands {
namespace {

using framework::App;
using framework::Json;
using testing::err;
using testing::invoke;
using testing::js;
using testing::ok;
using testing::open_store;
using testing::pump_until;

// Starts a page call without waiting for it; its answer is kept under `key`.
void start(App& app, const std::string& key, const std::string& cmd,
           const Json& args = Json::object()) {
  js(app.window("main")->web_view(),
     "window.__calls = window.__calls || {}; const key = " + Json(key).dump() +
         "; window.__calls[key] = null; window.__VELQUIN__.core.invoke(" + Json(cmd).dump() +
         ", " + args.dump() +
         ").then(v => { window.__calls[key] = {ok: v}; }, e => { window.__calls[key] = {err: e}; "
         "}); return true;");
}
// The answer kept under `key`: {"ok": value} or {"err": text}; null while none came.
Json answer_of(App& app, const std::string& key) {
  return js(app.window("main")->web_view(),
            "const got = (window.__calls || {})[" + Json(key).dump() + "]; return got ?? null;");
}
// Waits for the answer under `key`; null only when the safety net ran out.
Json wait_answer(App& app, const std::string& key) {
  Json got;
  pump_until([&] { return !(got = answer_of(app, key)).is_null(); });
  return got;
}

// The client's limit of a connection and of a probe: a safety net, never
// reached by an answer that comes.
constexpr long kHttpLimit =
    std::chrono::duration_cast<std::chrono::seconds>(test::kSafetyNet).count();
sync::HttpOptions http_limited() {
  sync::HttpOptions http;
  http.timeout_secs = kHttpLimit;
  return http;
}

struct Shell {
  explicit Shell(const std::string& server_url) {
    db = open_store(dir.file("shell.db"));
    service = std::make_shared<sync::SyncService>(
        sync::new_sync_service(db, sync::SyncConfig{server_url, 3600, 100}, http_limited()));
  }
  test::TempDir dir;
  std::shared_ptr<store::LocalStore> db;
  std::shared_ptr<sync::SyncService> service;
};

// A status read right after switching off says "disabled" though the cycle
// still waits for its pull; a force_sync that waited behind that cycle finds
// sync off and never reaches the server; the running cycle itself ends as usual.
TEST(SyncCommandWaits, SwitchingOffShowsAtOnceAndStopsAForceSyncWaitingBehindTheCycle) {
  testing::HeldSyncServer server("/api/v1/sync/pull");
  Shell shell(server.url());
  framework::Builder b;
  b.manage(shell.db).manage(shell.service).invoke_handler(invoke_handler);
  testing::run_app(std::move(b), [&](App& app) {
    ASSERT_EQ(invoke(app, "set_active_workspace", {{"enabled", true}}), ok(nullptr));
    ASSERT_EQ(invoke(app, "set_sync_token", {{"token", "t"}}), ok(nullptr));
    start(app, "running", "force_sync");
    ASSERT_TRUE(pump_until([&] { return server.reached(); }));
    start(app, "queued", "force_sync");
    EXPECT_TRUE(pump_until([&] { return shell.service->cycle->waiting() == 1; }))
        << "the second force_sync never queued behind the running cycle";
    EXPECT_EQ(invoke(app, "get_sync_status")["ok"]["status"], "syncing");

    start(app, "off", "set_active_workspace", {{"enabled", false}});
    EXPECT_EQ(wait_answer(app, "off"), ok(nullptr));
    EXPECT_FALSE(server.released());
    auto status = invoke(app, "get_sync_status");
    EXPECT_EQ(status["ok"]["status"], "disabled") << status.dump();
    EXPECT_FALSE(server.released());

    server.release();
    EXPECT_EQ(wait_answer(app, "running"), ok("Sync triggered successfully"));
    EXPECT_EQ(wait_answer(app, "queued"),
              err("Sync failed: Sync is disabled for this workspace"));
    EXPECT_EQ(wait_answer(app, "off"), ok(nullptr));
    EXPECT_EQ(invoke(app, "get_sync_status")["ok"]["status"], "disabled");
  });
  EXPECT_EQ(server.count("/api/v1/sync/status"), 1u);
  EXPECT_EQ(server.count("/api/v1/sync/pull"), 1u);
}

// Twelve force_sync calls against a server that holds its probe: one cycle
// waits for the server, eleven wait for it as queued continuations, and the
// other commands answer on the free workers while the server still holds.
TEST(SyncCommandWaits, WaitingForceSyncsLeaveTheOtherCommandsAnswering) {
  testing::HeldSyncServer server("/api/v1/sync/status");
  Shell shell(server.url());
  auto sidecar = std::make_shared<sidecar::SharedSidecarState>();
  {
    auto held = sidecar->lock();
    ASSERT_TRUE(held);
    (*held)->port = 4242;
  }
  constexpr int kCalls = 12;
  framework::Builder b;
  b.workers(4).manage(shell.db).manage(shell.service).manage(sidecar).invoke_handler(
      invoke_handler);
  testing::run_app(std::move(b), [&](App& app) {
    ASSERT_EQ(invoke(app, "set_active_workspace", {{"enabled", true}}), ok(nullptr));
    ASSERT_EQ(invoke(app, "set_sync_token", {{"token", "t"}}), ok(nullptr));
    for (int i = 0; i < kCalls; ++i) start(app, "sync" + std::to_string(i), "force_sync");
    ASSERT_TRUE(pump_until([&] { return server.reached(); }));
    start(app, "port", "get_server_port");
    start(app, "status", "get_sync_status");
    start(app, "prefs", "get_user_preferences", {{"userId", "u1"}});

    EXPECT_EQ(wait_answer(app, "port"), ok(4242));
    auto status = wait_answer(app, "status");
    EXPECT_EQ(status.value("ok", Json()).value("status", ""), "syncing") << status.dump();
    EXPECT_EQ(wait_answer(app, "prefs"), ok(nullptr));
    EXPECT_TRUE(pump_until([&] { return shell.service->cycle->waiting() == kCalls - 1; }))
        << shell.service->cycle->waiting() << " force_sync calls wait for the cycle";
    // All of that while the server still holds the first probe.
    EXPECT_FALSE(server.released());
    EXPECT_EQ(server.total(), 1u);

    server.release();
    for (int i = 0; i < kCalls; ++i) {
      EXPECT_EQ(wait_answer(app, "sync" + std::to_string(i)), ok("Sync triggered successfully"))
          << i;
    }
  });
  EXPECT_EQ(server.count("/api/v1/sync/status"), static_cast<size_t>(kCalls));
}

}  // namespace
}  // namespace velquin::commands
