// The four commands that answer a written record, from a real page under a
// virtual display: each answer reaches the page in the record's field order,
// and a text that is not well-formed UTF-8 (a row another program wrote into
// the store, a team server's Latin-1 error page, a service name in an mDNS
// answer) arrives with U+FFFD in place of each ill-formed sequence.
#include <gtest/gtest.h>
#include <net/if.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "desktop/framework/testing/page_harness.hpp"
#include "desktop/src/commands/invoke_handler.hpp"
#include "desktop/src/commands/sync_commands.hpp"
#include "desktop/src/server_discovery/browser.hpp"
#include "desktop/src/server_discovery/test_responder.hpp"
#include "desktop/src/store/local_store.hpp"
#include "desktop/src/store/migrations.hpp"
#include "desktop/src/sync/service.hpp"
#include "desktop/src/testing/test_store.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/test_servers.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::commands {
namespace {

using framework::App;
using framework::Json;
using testing::err;
using testing::invoke;
using testing::js;
using testing::ok;
using testing::open_store;

// U+FFFD as UTF-8.
const std::string kFFFD = "\xEF\xBF\xBD";

// The answer as the page's own JSON writer writes it: its keys in the order
// in which they reached the page.
std::string answer_text(App& app, const std::string& cmd, const Json& args = Json::object()) {
  Json r =
      js(app.window("main")->web_view(),
         "try { return JSON.stringify(await window.__VELQUIN__.core.invoke(" + Json(cmd).dump() +
             ", " + args.dump() + ")); } catch (e) { return 'err: ' + e; }");
  EXPECT_TRUE(r.is_string()) << r.dump();
  return r.is_string() ? r.get<std::string>() : r.dump();
}

TEST(RecordAnswers, RowsWrittenByAnotherProgramReachThePageInFieldOrder) {
  test::TempDir tmp;
  auto db = open_store(tmp.file("shell.db"));
  {
    // Texts as another program may leave them: Latin-1 bytes, no UTF-8.
    auto held = db->lock();
    ASSERT_TRUE(held.conn().execute(
        "INSERT INTO clipboard_items (id, user_id, organization_id, content_type, content_text, "
        "content_data, content_metadata, title, description, tags, is_favorite, is_pinned, "
        "source_app, source_device, sync_status, last_synced_at, server_id, created_at, "
        "updated_at, accessed_at) VALUES ('c1', 'local', 'local', 'text/plain', "
        "CAST(X'436166E9206175206C616974' AS TEXT), X'00FF', NULL, CAST(X'436166E9' AS TEXT), "
        "NULL, 'a,b', 1, 0, CAST(X'E2' AS TEXT), NULL, 'pending', NULL, NULL, 10, 20, 30)"));
    ASSERT_TRUE(held.conn().execute(
        "INSERT INTO user_preferences (user_id, theme, language, clipboard_history_limit, "
        "clipboard_auto_sync, clipboard_auto_paste, clipboard_sound_enabled, "
        "search_fuzzy_enabled, search_case_sensitive, exclude_passwords, exclude_credit_cards, "
        "auto_clear_after_days, notifications_enabled, notification_sound, advanced_settings, "
        "created_at, updated_at) VALUES ('u1', CAST(X'64E972' AS TEXT), 'de', 7, 1, 0, 1, 0, 1, "
        "0, 1, -3, 0, 1, CAST(X'7B2278223A22FF227D' AS TEXT), 100, 200)"));
  }
  framework::Builder b;
  b.manage(db).invoke_handler(invoke_handler);
  testing::run_app(std::move(b), [&](App& app) {
    EXPECT_EQ(answer_text(app, "get_clipboard_history", {{"limit", 10}, {"offset", 0}}),
              "[{\"id\":\"c1\",\"user_id\":\"local\",\"organization_id\":\"local\","
              "\"content_type\":\"text/plain\",\"content_text\":\"Caf" +
                  kFFFD +
                  " au lait\",\"content_data\":[0,255],\"content_metadata\":null,"
                  "\"title\":\"Caf" +
                  kFFFD +
                  "\",\"description\":null,\"tags\":\"a,b\",\"is_favorite\":true,"
                  "\"is_pinned\":false,\"source_app\":\"" +
                  kFFFD +
                  "\",\"source_device\":null,\"sync_status\":\"pending\","
                  "\"last_synced_at\":null,\"server_id\":null,\"created_at\":10,"
                  "\"updated_at\":20,\"accessed_at\":30}]");
    EXPECT_EQ(answer_text(app, "get_user_preferences", {{"userId", "u1"}}),
              "{\"user_id\":\"u1\",\"theme\":\"d" + kFFFD +
                  "r\",\"language\":\"de\",\"clipboard_history_limit\":7,"
                  "\"clipboard_auto_sync\":true,\"clipboard_auto_paste\":false,"
                  "\"clipboard_sound_enabled\":true,\"search_fuzzy_enabled\":false,"
                  "\"search_case_sensitive\":true,\"exclude_passwords\":false,"
                  "\"exclude_credit_cards\":true,\"auto_clear_after_days\":-3,"
                  "\"notifications_enabled\":false,\"notification_sound\":true,"
                  "\"advanced_settings\":\"{\\\"x\\\":\\\"" +
                  kFFFD + "\\\"}\",\"created_at\":100,\"updated_at\":200}");
    // The store is still there for the next call.
    EXPECT_EQ(invoke(app, "get_user_preferences", {{"userId", "nobody"}}), ok(nullptr));
  });
}

TEST(RecordAnswers, ATeamServersLatinOneErrorPageReachesTheStatusInFieldOrder) {
  test::TempDir tmp;
  auto db = open_store(tmp.file("shell.db"));
  test::TestHttpServer server;
  server.Handle("/api/v1/sync/status", [](const test::ServerRequest&) {
    test::ServerResponse r;
    r.body = "{}";
    return r;
  });
  server.Handle("/api/v1/sync/pull", [](const test::ServerRequest&) {
    test::ServerResponse r;
    r.status = 500;
    r.headers = {{"Content-Type", "text/html; charset=iso-8859-1"}};
    r.body = "<p>Datei ung\xfcltig</p>";
    return r;
  });
  auto service = std::make_shared<sync::SyncService>(
      sync::new_sync_service(db, sync::SyncConfig{server.URL(""), 3600, 100}));
  framework::Builder b;
  b.manage(db).manage(service).invoke_handler(invoke_handler);
  testing::run_app(std::move(b), [&](App& app) {
    const std::string why =
        "Pull sync failed: 500 Internal Server Error - <p>Datei ung" + kFFFD + "ltig</p>";
    EXPECT_EQ(invoke(app, "set_active_workspace", {{"enabled", true}}), ok(nullptr));
    EXPECT_EQ(invoke(app, "force_sync"), err("Sync failed: " + why));
    EXPECT_EQ(answer_text(app, "get_sync_status"),
              "{\"status\":\"error\",\"lastSyncedAt\":null,\"pendingCount\":0,\"message\":\"" +
                  why + "\"}");
    // And again: the shell answered, and goes on answering.
    EXPECT_EQ(answer_text(app, "get_sync_status"),
              "{\"status\":\"error\",\"lastSyncedAt\":null,\"pendingCount\":0,\"message\":\"" +
                  why + "\"}");
  });
  EXPECT_EQ(server.RequestCount(), 2u);  // the probe and the pull
}

TEST(RecordAnswers, TheStatusWriterRepairsAMessageFromAnyWhere) {
  SyncStatus s{"error", 5, 2, std::string("a\xff\"b")};
  EXPECT_EQ(serialize_sync_status(s),
            "{\"status\":\"error\",\"lastSyncedAt\":5,\"pendingCount\":2,\"message\":\"a" + kFFFD +
                "\\\"b\"}");
  s = {"idle", std::nullopt, 0, std::nullopt};
  EXPECT_EQ(serialize_sync_status(s),
            R"({"status":"idle","lastSyncedAt":null,"pendingCount":0,"message":null})");
}

int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Multicast on the loopback interface for the scan, put back as it was. The
// test holds ctest's lock on loopback mDNS, so no other responder or scan of
// the run shares the link with it.
class LoopbackScan : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream flags("/sys/class/net/lo/flags");
    unsigned long value = 0;
    flags >> std::hex >> value;
    was_on_ = (value & IFF_MULTICAST) != 0;
    if (!was_on_ && sh("ip link set lo multicast on") != 0) {
      GTEST_SKIP() << "multicast cannot be enabled on lo (needs root: ip link set lo multicast on)";
    }
  }
  void TearDown() override {
    if (!was_on_) sh("ip link set lo multicast off");
  }
  bool was_on_ = true;
};

TEST_F(LoopbackScan, AServiceNameFromTheLinkReachesThePageInFieldOrder) {
  server_discovery::testing::TestResponder responder("lo", true, false);
  server_discovery::testing::TestService lab;
  lab.instance = "Caf\xe9 Lab._velquin._tcp.local.";
  lab.host = "lab.local.";
  lab.port = 8080;
  lab.addresses = {"127.0.0.2"};
  responder.add(lab);
  framework::Builder b;
  b.manage(
       std::make_shared<server_discovery::BrowserOptions>(server_discovery::BrowserOptions{{"lo"}}))
      .invoke_handler(invoke_handler);
  testing::run_app(std::move(b), [&](App& app) {
    // A scan lasts the seconds it is asked for; one that ends before the
    // answer came is simply asked again, within the safety net.
    std::string found = "[]";
    const auto end = std::chrono::steady_clock::now() + test::kSafetyNet;
    while (found == "[]" && std::chrono::steady_clock::now() < end) {
      found = answer_text(app, "scan_servers", {{"durationSecs", 1}});
    }
    EXPECT_EQ(found, "[{\"name\":\"Caf" + kFFFD +
                         " Lab\",\"ip\":\"127.0.0.2\",\"port\":8080,\"hostname\":\"lab.local.\"}]");
  });
}

}  // namespace
}  // namespace velquin::commands
