// The websocket hub with real connections on loopback: who hears a push,
// notices that wait leaving in one frame, a full queue dropping its client,
// and the ways a peer ends its connection.
#include <gtest/gtest.h>

#include <mutex>

#include "base/log.hpp"
#include "internal/api/sync/sync_test_fixture.hpp"

namespace velquin::sync {
namespace {

using nlohmann::json;
using testing::SyncServer;

std::string notice(const std::string& sender, const std::string& org) {
  return R"({"sender_id":")" + sender + R"(","organization_id":")" + org +
         R"(","event":"sync_update"})";
}

test::WebSocketClient connect(SyncServer& s, const std::string& user) {
  return test::WebSocketClient(s.port(), "/api/v1/sync/ws", {{"X-Test-User", user}});
}

bool logged(const base::log::Capture& log, std::string_view text) {
  for (const auto& l : log.Lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// A route that registers a client for Bob (org-1 and org-3) without starting
// its writer or reader, so a test decides when its queue drains.
class ManualClients {
 public:
  void install(web::Engine& e, SyncHandlers& h) {
    e.GET("/manual", [this, hub = h.hub](web::Context& c) {
      (void)c.UpgradeWebSocket({}, [this, hub](std::shared_ptr<web::WebSocket> conn) {
        auto client =
            std::make_shared<Client>(hub, conn, "u-bob", std::vector<std::string>{"org-1", "org-3"},
                                     hub->options().send_queue);
        hub->Register(client);
        std::lock_guard lock(mu_);
        clients_.push_back(client);
      });
    });
  }
  std::shared_ptr<Client> next() {
    std::shared_ptr<Client> out;
    test::WaitUntil([&] {
      std::lock_guard lock(mu_);
      if (taken_ >= clients_.size()) return false;
      out = clients_[taken_++];
      return true;
    });
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Client>> clients_;
  size_t taken_ = 0;
};

TEST(SyncHub, APushReachesTheOtherMembersOnly) {
  SyncServer s;
  base::log::Capture log;
  auto alice1 = connect(s, "fb-alice");  // resolved to u-alice
  auto alice2 = connect(s, "u-alice");
  auto bob = connect(s, "u-bob");
  auto carol = connect(s, "u-carol");  // active in org-3 only
  ASSERT_TRUE(test::WaitUntil([&] { return s.hub().ClientCount() == 4; }));
  // A client is counted before its line is written.
  EXPECT_TRUE(
      test::WaitUntil([&] { return logged(log, "[ws] Client registered: u-alice (active orgs: 1)"); }));
  EXPECT_TRUE(
      test::WaitUntil([&] { return logged(log, "[ws] Client registered: u-carol (active orgs: 1)"); }));

  // Three items of org-1 and one without an organization: one notice.
  s.push("u-alice", json::parse(R"([
    {"item_type":"collection","item_id":"c1","payload":{"name":"a","organization_id":"org-1"}},
    {"item_type":"project","item_id":"p1","payload":{"name":"a","organization_id":"org-1"}},
    {"item_type":"Task","item_id":"x","payload":{"organization_id":"org-1"}},
    {"item_type":"collection","item_id":"c2","payload":{"name":"b","organization_id":""}}
  ])"));
  EXPECT_EQ(bob.Read(), notice("u-alice", "org-1"));

  // Had Alice heard her own push, or Carol org-1, that would come first.
  s.push("u-bob", json::parse(R"([
    {"item_type":"collection","item_id":"c3","payload":{"name":"a","organization_id":"org-1"}},
    {"item_type":"collection","item_id":"c4","payload":{"name":"a","organization_id":"org-3"}}
  ])"));
  EXPECT_EQ(alice1.Read(), notice("u-bob", "org-1"));
  EXPECT_EQ(alice2.Read(), notice("u-bob", "org-1"));
  EXPECT_EQ(carol.Read(), notice("u-bob", "org-3"));

  // Nor did Bob hear a second copy of Alice's notice, or his own.
  s.push("u-carol", json::parse(R"([
    {"item_type":"collection","item_id":"c5","payload":{"name":"a","organization_id":"org-3"}}
  ])"));
  EXPECT_EQ(bob.Read(), notice("u-carol", "org-3"));
}

TEST(SyncHub, NoticesThatWaitLeaveInOneFrame) {
  ManualClients manual;
  SyncServer s({.routes = [&](web::Engine& e, SyncHandlers& h) { manual.install(e, h); }});
  test::WebSocketClient ws(s.port(), "/manual");
  auto client = manual.next();
  ASSERT_NE(client, nullptr);

  s.hub().BroadcastSyncUpdate("u-alice", "org-1");
  s.hub().BroadcastSyncUpdate("u-carol", "org-3");
  s.hub().BroadcastSyncUpdate("u-bob", "org-1");  // his own: not queued
  ASSERT_TRUE(test::WaitUntil([&] { return client->Queued() == 2; }));
  client->writePump();
  client->readPump();
  EXPECT_EQ(ws.Read(), notice("u-alice", "org-1") + "\n" + notice("u-carol", "org-3"));
}

TEST(SyncHub, AFullQueueDropsItsClientAlone) {
  ManualClients manual;
  testing::Setup setup;
  setup.hub.send_queue = 2;
  setup.routes = [&](web::Engine& e, SyncHandlers& h) { manual.install(e, h); };
  SyncServer s(setup);
  base::log::Capture log;
  test::WebSocketClient stalled(s.port(), "/manual");
  auto client = manual.next();
  ASSERT_NE(client, nullptr);
  auto live = connect(s, "u-bob");
  ASSERT_TRUE(test::WaitUntil([&] { return s.hub().ClientCount() == 2; }));

  // The live client reads every notice, in one frame or several.
  auto readNotices = [&](size_t n) {
    std::vector<std::string> got;
    while (got.size() < n) {
      auto frame = live.Read();
      if (!frame) break;
      size_t start = 0;
      for (size_t nl; (nl = frame->find('\n', start)) != std::string::npos; start = nl + 1) {
        got.push_back(frame->substr(start, nl - start));
      }
      got.push_back(frame->substr(start));
    }
    return got;
  };

  s.hub().BroadcastSyncUpdate("u-alice", "org-1");
  s.hub().BroadcastSyncUpdate("u-alice", "org-1");
  ASSERT_TRUE(test::WaitUntil([&] { return client->Queued() == 2; }));
  EXPECT_EQ(readNotices(2).size(), 2u);
  EXPECT_EQ(s.hub().ClientCount(), 2u);

  s.hub().BroadcastSyncUpdate("u-alice", "org-1");
  ASSERT_TRUE(test::WaitUntil([&] { return s.hub().ClientCount() == 1; }));
  EXPECT_EQ(stalled.Read(), std::nullopt);  // its connection is closed
  EXPECT_TRUE(test::WaitUntil([&] { return logged(log, "[ws] Client unregistered: u-bob"); }));
  EXPECT_EQ(readNotices(1), std::vector<std::string>{notice("u-alice", "org-1")});
}

TEST(SyncHub, APeerEndingItsConnectionIsUnregistered) {
  struct Case {
    std::string name;
    std::function<void(test::WebSocketClient&)> act;
    bool logsError;
  } cases[] = {
      {"message over the read limit",
       [](test::WebSocketClient& ws) {
         ws.SendText(std::string(600, 'x'));
         EXPECT_EQ(ws.Read(), std::nullopt);  // the server closes
       },
       false},
      {"normal closure", [](test::WebSocketClient& ws) { ws.Close(1000); }, true},
      {"going away", [](test::WebSocketClient& ws) { ws.Close(1001); }, false},
  };
  SyncServer s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::Capture log;
    auto ws = connect(s, "u-bob");
    ASSERT_TRUE(test::WaitUntil([&] { return s.hub().ClientCount() == 1; }));
    ws.SendText("ignored");  // peer messages are read and dropped
    c.act(ws);
    ASSERT_TRUE(test::WaitUntil([&] { return s.hub().ClientCount() == 0; }));
    // Written after the count drops; waited for, so no case's line lands in the next.
    EXPECT_TRUE(test::WaitUntil([&] { return logged(log, "[ws] Client unregistered: u-bob"); }));
    EXPECT_EQ(logged(log, "[ws] error: websocket: close 1000"), c.logsError);
    EXPECT_EQ(logged(log, "[ws] error:"), c.logsError);
  }

  // A peer that never answers pings (this client reads nothing, so it sends
  // no pongs) is closed once the read deadline passes.
  testing::Setup quick;
  quick.hub.ping_period = 50ms;
  quick.hub.pong_wait = 200ms;
  base::log::Capture log;
  SyncServer q(quick);
  const auto start = std::chrono::steady_clock::now();
  auto silent = connect(q, "u-bob");
  // Read off the log: the client may come and go between two looks at the count.
  ASSERT_TRUE(test::WaitUntil([&] { return logged(log, "[ws] Client registered: u-bob"); }));
  EXPECT_TRUE(test::WaitUntil([&] { return logged(log, "[ws] Client unregistered: u-bob"); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, quick.hub.pong_wait);  // not before its time
  EXPECT_EQ(q.hub().ClientCount(), 0u);
}

}  // namespace
}  // namespace velquin::sync
