// The sync client between real parts: two desktops (each a real sidecar on
// its own SQLite file, driven through its HTTP API, with a sync client on the
// same file) and one real team server (the sidecar binary in server mode over
// the run's PostgreSQL), plus loopback test servers for the failure answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "desktop/framework/test_thread_probe.hpp"
#include "desktop/src/store/connection.hpp"
#include "desktop/src/store/local_store.hpp"
#include "desktop/src/sync/apply.hpp"
#include "desktop/src/sync/client.hpp"
#include "desktop/src/sync/cycle.hpp"
#include "desktop/src/sync/service.hpp"
#include "desktop/src/testing/desktop_peer.hpp"
#include "desktop/src/testing/held_sync_server.hpp"
#include "desktop/src/testing/team_server.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/test_servers.hpp"
#include "tests/harness/velquin_process.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::sync {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::Desktop;
using testing::kHttpLimit;
using testing::kUser;
using testing::q;
using testing::TeamServer;
using testing::wait_for_the_next_second;

test::ServerResponse answer(int status, std::string body = "", test::HeaderList headers = {}) {
  test::ServerResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// ---- two desktops through one team server --------------------------------------

struct Case {
  const char* type;
  const char* table;
  const char* path;  // the sidecar route
  json create;
  json update;
  std::vector<const char*> columns;  // compared between the two files
};

TEST(TwoDesktops, CreateUpdateAndDeleteTravelWithEveryField) {
  TeamServer server;
  Desktop a(server.url()), b(server.url());
  const std::string col = a.create("/api/v1/collections" + kUser, {{"name", "Base"}});
  ASSERT_TRUE(a.cycle());
  ASSERT_TRUE(b.cycle());

  const std::vector<Case> cases = {
      {"collection",
       "collections",
       "/api/v1/collections",
       {{"name", "Payments"},
        {"description", "all of them"},
        {"parent_id", col},
        {"is_folder", true},
        {"sort_order", 4}},
       {{"name", "Payments v2"},
        {"description", "fewer"},
        {"parent_id", col},
        {"is_folder", true},
        {"sort_order", 5}},
       {"name", "description", "parent_id", "is_folder", "sort_order"}},
      {"request",
       "requests",
       "/api/v1/requests",
       {{"collection_id", col},
        {"name", "List"},
        {"description", "d"},
        {"method", "POST"},
        {"url", "http://127.0.0.1:9/x?a=1"},
        {"headers", json::array({{{"key", "A"}, {"value", "1"}}})},
        {"body_type", "json"},
        {"body_content", "{\"k\":1}"},
        {"timeout_ms", 1234},
        {"follow_redirects", true}},
       {{"collection_id", col},
        {"name", "List all"},
        {"method", "PUT"},
        {"url", "http://127.0.0.1:9/y"},
        {"headers", json::array()},
        {"body_type", "text"},
        {"body_content", "z"},
        {"timeout_ms", 999},
        {"follow_redirects", false}},
       {"collection_id", "name", "method", "url", "headers", "body_type", "body_content",
        "timeout_ms", "follow_redirects"}},
      {"environment",
       "environments",
       "/api/v1/environments",
       {{"name", "Staging"},
        {"variables", json::array({{{"key", "host"}, {"value", "h"}}})},
        {"is_shared", true}},
       {{"name", "Staging 2"},
        {"variables", json::array({{{"key", "host"}, {"value", "h2"}}})},
        {"is_shared", true}},
       {"name", "is_shared"}},
  };
  auto same = [&](const Case& c, const std::string& id) {
    for (const char* column : c.columns) {
      const std::string sql =
          std::string("SELECT ") + column + " FROM " + c.table + " WHERE id = " + q(id);
      EXPECT_EQ(b.scalar(sql), a.scalar(sql)) << c.type << "." << column;
      EXPECT_NE(b.scalar(sql), "<none>") << c.type << "." << column;
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string base = std::string(c.path);
    const std::string id = a.create(base + kUser, c.create);
    ASSERT_TRUE(a.cycle());
    ASSERT_TRUE(b.cycle());
    same(c, id);

    a.api("PUT", base + "/" + id + kUser, c.update);
    ASSERT_TRUE(a.cycle());
    ASSERT_TRUE(b.cycle());
    same(c, id);
    EXPECT_EQ(a.pending(), "0");

    // A delete reaches the server; deletions never travel from the server
    // to a client, so B keeps its copy.
    a.api("DELETE", base + "/" + id + kUser);
    ASSERT_TRUE(a.cycle());
    EXPECT_EQ(server.exec("SELECT COUNT(*) FROM " + std::string(c.table) + " WHERE id = " + q(id)),
              "0");
    ASSERT_TRUE(b.cycle());
    EXPECT_EQ(b.scalar(std::string("SELECT COUNT(*) FROM ") + c.table + " WHERE id = " + q(id)),
              "1");
  }

  EXPECT_EQ(a.pending(), "0");
  if (HasFailure()) std::cout << server.output();
}

// Projects, tasks and comments the same way, as the sidecar queues them
// (nullable texts as {"String","Valid"} objects; a task names only its
// project, whose organization it travels with).
TEST(TwoDesktops, WorkRecordsTravel) {
  TeamServer server;
  Desktop a(server.url()), b(server.url());
  const std::string proj =
      a.create("/api/v1/projects" + kUser, {{"name", "Launch"},
                                            {"description", "go"},
                                            {"key", "LN"},
                                            {"organization_id", testing::kTeamOrg}});
  const std::string task = a.create(
      "/api/v1/tasks" + kUser, {{"project_id", proj}, {"title", "Ship"}, {"priority", "high"}});
  const std::string comment =
      a.create("/api/v1/tasks/" + task + "/comments" + kUser, {{"content", "soon"}});
  ASSERT_TRUE(a.cycle());
  ASSERT_TRUE(b.cycle());
  EXPECT_EQ(b.scalar("SELECT name || '/' || description FROM projects WHERE id = " + q(proj)),
            "Launch/go");
  EXPECT_EQ(b.scalar("SELECT title || '/' || priority FROM tasks WHERE id = " + q(task)),
            "Ship/high");
  EXPECT_EQ(b.scalar("SELECT content FROM task_comments WHERE id = " + q(comment)), "soon");
  a.api("DELETE", "/api/v1/tasks/" + task + "/comments/" + comment + kUser);
  a.api("DELETE", "/api/v1/tasks/" + task + kUser);
  a.api("DELETE", "/api/v1/projects/" + proj + kUser);
  ASSERT_TRUE(a.cycle());
  EXPECT_EQ(server.exec("SELECT COUNT(*) FROM tasks WHERE id = " + q(task)), "0");
  EXPECT_EQ(a.pending(), "0");
}

TEST(TwoDesktops, ChangesOnBothSidesKeepTheNewer) {
  TeamServer server;
  Desktop a(server.url()), b(server.url());
  const std::string id = a.create("/api/v1/collections" + kUser, {{"name", "One"}});
  ASSERT_TRUE(a.cycle());
  ASSERT_TRUE(b.cycle());

  // The team server stamps a record when the push reaches it, so A pushes before B edits; whole
  // seconds tell the two apart, so B edits only in a later second than the push ended in.
  a.api("PUT", "/api/v1/collections/" + id + kUser, {{"name", "older A"}});
  ASSERT_TRUE(a.cycle());
  wait_for_the_next_second();
  b.api("PUT", "/api/v1/collections/" + id + kUser, {{"name", "newer B"}});
  // B's pull meets its own pending edit, which is newer: kept, then pushed.
  {
    auto pulled = pull_remote_changes(SyncClient(b.service().state->lock()->client), b.store());
    ASSERT_TRUE(pulled) << pulled.error().text();
  }
  EXPECT_EQ(b.scalar("SELECT name FROM collections WHERE id = " + q(id)), "newer B");
  EXPECT_EQ(b.pending(), "1");
  ASSERT_TRUE(b.cycle());
  ASSERT_TRUE(a.cycle());
  EXPECT_EQ(a.scalar("SELECT name FROM collections WHERE id = " + q(id)), "newer B");
  EXPECT_EQ(b.scalar("SELECT name FROM collections WHERE id = " + q(id)), "newer B");
  EXPECT_EQ(server.exec("SELECT name FROM collections WHERE id = " + q(id)), "newer B");

  // An older pending edit gives way to the newer pulled record.
  b.api("PUT", "/api/v1/collections/" + id + kUser, {{"name", "stale B"}});
  b.exec("UPDATE sync_queue SET created_at = created_at - 100 WHERE status = 'pending'");
  a.api("PUT", "/api/v1/collections/" + id + kUser, {{"name", "fresh A"}});
  ASSERT_TRUE(a.cycle());
  {
    auto pulled = pull_remote_changes(SyncClient(b.service().state->lock()->client), b.store());
    ASSERT_TRUE(pulled) << pulled.error().text();
  }
  EXPECT_EQ(b.scalar("SELECT name FROM collections WHERE id = " + q(id)), "fresh A");
}

// A local edit that its cycle did not push (it waits behind an older row, the
// batch being one row) meets a newer edit of the same record from the other
// desktop: the pull takes the newer edit, and the older local edit never
// travels after it, so both desktops and the server keep the newer one.
TEST(TwoDesktops, OlderUnpushedEditNeverTravelsAfterANewerPulledOne) {
  TeamServer server;
  Desktop a(server.url()), b(server.url());
  const std::string id = a.create("/api/v1/collections" + kUser, {{"name", "One"}});
  ASSERT_TRUE(a.cycle());
  ASSERT_TRUE(b.cycle());
  const std::string name = "SELECT name FROM collections WHERE id = " + q(id);

  a.service().state->lock()->config.batch_size = 1;
  const std::string other = a.create("/api/v1/collections" + kUser, {{"name", "first in line"}});
  a.api("PUT", "/api/v1/collections/" + id + kUser, {{"name", "older A"}});
  ASSERT_EQ(a.pending(), "2");
  // The server stamps B's edit when B pushes it, in a later second than A's edit.
  wait_for_the_next_second();
  b.api("PUT", "/api/v1/collections/" + id + kUser, {{"name", "newer B"}});
  ASSERT_TRUE(b.cycle());

  ASSERT_TRUE(a.cycle());  // pushes only the older row, then pulls B's edit
  EXPECT_EQ(server.exec("SELECT name FROM collections WHERE id = " + q(other)), "first in line");
  EXPECT_EQ(a.scalar(name), "newer B");
  EXPECT_EQ(a.pending(), "0");
  EXPECT_EQ(a.scalar("SELECT status FROM sync_queue WHERE item_id = " + q(id) +
                     " ORDER BY created_at DESC, rowid DESC"),
            "superseded");

  ASSERT_TRUE(a.cycle());
  ASSERT_TRUE(b.cycle());
  EXPECT_EQ(server.exec("SELECT name FROM collections WHERE id = " + q(id)), "newer B");
  EXPECT_EQ(a.scalar(name), "newer B");
  EXPECT_EQ(b.scalar(name), "newer B");
  EXPECT_EQ(b.pending(), "0");
  if (HasFailure()) std::cout << server.output();
}

TEST(TwoDesktops, ChangeInTheSecondOfAPullIsNeitherLostNorAppliedTwice) {
  TeamServer server;
  Desktop a(server.url()), b(server.url());
  const std::string id = a.create("/api/v1/collections" + kUser, {{"name", "First"}});
  ASSERT_TRUE(a.cycle());
  ASSERT_TRUE(b.cycle());
  const std::string cursor = b.cursor();
  // Right after B's pull, in the same second, A changes the record and B
  // changes another field locally.
  a.api("PUT", "/api/v1/collections/" + id + kUser, {{"name", "Second"}, {"description", "by A"}});
  ASSERT_TRUE(a.cycle());
  ASSERT_TRUE(b.cycle());
  EXPECT_EQ(b.scalar("SELECT name FROM collections WHERE id = " + q(id)), "Second");
  // The window is pulled again from the same second: B's own fresh local
  // edit is not overwritten by the second delivery.
  b.api("PUT", "/api/v1/collections/" + id + kUser, {{"name", "Third"}, {"description", "by B"}});
  b.exec("UPDATE sync_metadata SET value = " + q(cursor) + " WHERE key = 'last_sync_timestamp'");
  {
    auto pulled = pull_remote_changes(SyncClient(b.service().state->lock()->client), b.store());
    ASSERT_TRUE(pulled) << pulled.error().text();
  }
  EXPECT_EQ(b.scalar("SELECT name FROM collections WHERE id = " + q(id)), "Third");
  ASSERT_TRUE(b.cycle());
  ASSERT_TRUE(a.cycle());
  EXPECT_EQ(a.scalar("SELECT description FROM collections WHERE id = " + q(id)), "by B");
  EXPECT_EQ(b.pending(), "0");
}

// ---- failures ---------------------------------------------------------------------

// A front server that relays to the team server, or fails the way a case asks.
enum class Fault { kUnreachable, kStatus500, kBadToken, kKilledMidPush, kKilledMidPull };

TEST(TwoDesktops, FailuresLeaveFilesConsistentCursorUnmovedRowsPending) {
  struct FaultCase {
    Fault fault;
    const char* error_part;
  };
  const FaultCase cases[] = {
      {Fault::kUnreachable,
       "Offline - skipping sync (connection failed (http://***:***@127.0.0.1:"},
      {Fault::kStatus500, "Push sync failed: 500 Internal Server Error - boom"},
      {Fault::kBadToken, "Offline - skipping sync (server returned HTTP 401 Unauthorized)"},
      {Fault::kKilledMidPush, "error sending request"},
      {Fault::kKilledMidPull, "error sending request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_part);
    auto server = std::make_unique<TeamServer>();
    Desktop a(server->url());
    a.create("/api/v1/collections" + kUser, {{"name", "seen"}});
    ASSERT_TRUE(a.cycle());
    const std::string cursor = a.cursor();
    a.create("/api/v1/collections" + kUser, {{"name", "waiting"}});
    a.create("/api/v1/environments" + kUser, {{"name", "env"}, {"is_shared", true}});
    if (c.fault == Fault::kKilledMidPull) a.exec("UPDATE sync_queue SET status = 'synced'");
    const std::string pending = a.pending();
    const std::string rows = a.scalar("SELECT COUNT(*) FROM collections");

    test::TestHttpServer front;
    const int team_port = server->port();
    TeamServer* team = server.get();
    auto relay = [team_port](const test::ServerRequest& r) {
      test::HeaderList h;
      for (const auto& [k, v] : r.headers) {
        if (k == "Authorization" || k == "Content-Type") h.emplace_back(k, v);
      }
      auto got = test::Request(team_port, r.method, r.target, h, r.body);
      test::ServerResponse out;
      out.status = got.status;
      out.body = got.body;
      return out;
    };
    front.Handle("/api/v1/sync/status", relay);
    front.Handle("/api/v1/sync/pull", [&, relay](const test::ServerRequest& r) {
      auto out = relay(r);
      if (c.fault == Fault::kKilledMidPull) {
        team->kill();
        out.declared_length = out.body.size();
        out.body.resize(out.body.size() / 2);  // the answer ends half-way
        out.close_after = true;
      }
      return out;
    });
    front.Handle("/api/v1/sync/push", [&, relay](const test::ServerRequest& r) {
      if (c.fault == Fault::kStatus500) return answer(500, "boom");
      if (c.fault == Fault::kKilledMidPush) {
        team->kill();
        auto cut = answer(200);
        cut.declared_length = 64;
        cut.close_after = true;
        return cut;
      }
      return relay(r);
    });
    if (c.fault == Fault::kUnreachable) {
      server.reset();  // nothing listens on its port any more
      a.set_server("http://user:secret@127.0.0.1:" + std::to_string(team_port));
    } else {
      a.set_server(front.URL(""));
    }
    if (c.fault == Fault::kBadToken) a.service().state->lock()->client.set_token("not-the-token");
    if (c.fault == Fault::kKilledMidPull) {
      // Something new on the server for the pull to carry.
      Desktop other(team->url());
      other.create("/api/v1/collections" + kUser, {{"name", "from elsewhere"}});
      ASSERT_TRUE(other.cycle());
    }

    auto st = a.cycle();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find(c.error_part), std::string::npos) << st.error().text();
    EXPECT_EQ(st.error().text().find("secret"), std::string::npos);
    {
      auto state = a.service().state->lock();
      ASSERT_TRUE(state->last_error);
      EXPECT_EQ(state->last_error->find("secret"), std::string::npos);
    }
    EXPECT_EQ(a.cursor(), cursor);
    EXPECT_EQ(a.pending(), pending);
    EXPECT_EQ(a.scalar("SELECT COUNT(*) FROM collections"), rows);
    EXPECT_EQ(a.scalar("PRAGMA integrity_check"), "ok");
    if (c.fault != Fault::kKilledMidPull) {
      EXPECT_NE(pending, "0");
    }
  }
}

// ---- the apply step on the sidecar's file -------------------------------------------

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override { desktop_ = std::make_unique<Desktop>("http://127.0.0.1:1"); }
  base::Status apply(const json& item) {
    auto held = desktop_->store().lock();
    (void)held.conn().execute("PRAGMA foreign_keys = OFF");  // as inside the pull's transaction
    SyncItem s{item["item_type"], item["item_id"], item.value("operation", "upsert"),
               item["payload"]};
    auto st = apply_pulled_items(held.conn(), std::move(s));
    if (!st) ADD_FAILURE() << st.error().text();
    return st;
  }
  std::unique_ptr<Desktop> desktop_;
};

TEST_F(ApplyTest, PartialPayloadUpdatesOnlyItsColumnsAndMarksSynced) {
  auto& d = *desktop_;
  ASSERT_TRUE(apply({{"item_type", "request"},
                     {"item_id", "r1"},
                     {"payload",
                      {{"collection_id", "c1"},
                       {"name", "n"},
                       {"method", "GET"},
                       {"url", "u"},
                       {"auth_type", "bearer"},
                       {"timeout_ms", 7},
                       {"updated_at", 100}}}}));
  ASSERT_TRUE(apply({{"item_type", "request"},
                     {"item_id", "r1"},
                     {"payload",
                      {{"name", "renamed"},
                       {"collection_id", "c1"},
                       {"method", "GET"},
                       {"url", "u"},
                       {"updated_at", 200}}}}));
  EXPECT_EQ(
      d.scalar("SELECT name || '|' || auth_type || '|' || timeout_ms || '|' || updated_at FROM "
               "requests WHERE id = 'r1'"),
      "renamed|bearer|7|200");
  // On the shell's own layout the written row is marked synced.
  {
    auto held = d.store().lock();
    auto st = held.conn().execute_batch(
        "CREATE TABLE shell_like (id TEXT PRIMARY KEY, sync_status TEXT DEFAULT 'pending')");
    ASSERT_TRUE(st);
  }
  // Unknown types are skipped, not written anywhere.
  ASSERT_TRUE(apply({{"item_type", "shell_like"}, {"item_id", "x1"}, {"payload", json::object()}}));
  EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM shell_like"), "0");
}

TEST_F(ApplyTest, ShellOwnTablesMarkPulledRowsSyncedSoTheyNeverLookPending) {
  auto& d = *desktop_;
  ASSERT_TRUE(apply({{"item_type", "shortcut"},
                     {"item_id", "s1"},
                     {"payload",
                      {{"id", "s1"},
                       {"user_id", "u"},
                       {"name", "n"},
                       {"shortcut_key", "Ctrl+K"},
                       {"action_type", "open"},
                       {"is_global", false},
                       {"is_enabled", true},
                       {"sync_status", "pending"},
                       {"created_at", 5},
                       {"updated_at", 5}}}}));
  EXPECT_EQ(d.scalar("SELECT sync_status FROM shortcuts WHERE id = 's1'"), "synced");
  // A pending local edit at 300 wins over a pulled 250, loses to a pulled 400.
  d.exec(
      "UPDATE shortcuts SET sync_status = 'pending', updated_at = 300, name = 'local' WHERE id = "
      "'s1'");
  json p = {{"id", "s1"},
            {"user_id", "u"},
            {"name", "remote"},
            {"shortcut_key", "Ctrl+K"},
            {"action_type", "open"},
            {"is_global", false},
            {"is_enabled", true},
            {"sync_status", "pending"},
            {"created_at", 5},
            {"updated_at", 250}};
  ASSERT_TRUE(apply({{"item_type", "shortcut"}, {"item_id", "s1"}, {"payload", p}}));
  EXPECT_EQ(d.scalar("SELECT name FROM shortcuts WHERE id = 's1'"), "local");
  p["updated_at"] = 400;
  ASSERT_TRUE(apply({{"item_type", "shortcut"}, {"item_id", "s1"}, {"payload", p}}));
  EXPECT_EQ(d.scalar("SELECT name || '|' || sync_status FROM shortcuts WHERE id = 's1'"),
            "remote|synced");
}

TEST_F(ApplyTest, CursorIsWrittenEvenWithoutItsRowAndReadStrictly) {
  auto& d = *desktop_;
  d.exec("DELETE FROM sync_metadata WHERE key = 'last_sync_timestamp'");
  auto held = d.store().lock();
  EXPECT_EQ(read_last_sync(held.conn()).value_or(-1), 0);
  ASSERT_TRUE(write_sync_metadata(held.conn(), 42));
  EXPECT_EQ(read_last_sync(held.conn()).value_or(-1), 42);
  struct {
    const char* stored;
    const char* error;
  } bad[] = {{"", "cannot parse integer from empty string"},
             {" 1", "invalid digit found in string"},
             {"9223372036854775808", "number too large to fit in target type"},
             {"-9223372036854775809", "number too small to fit in target type"}};
  for (const auto& c : bad) {
    ASSERT_TRUE(
        held.conn().execute("UPDATE sync_metadata SET value = ?1 WHERE key = 'last_sync_timestamp'",
                            {std::string(c.stored)}));
    auto r = read_last_sync(held.conn());
    ASSERT_FALSE(r) << c.stored;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// The apply transaction waits out a write lock the sidecar holds instead of
// failing half-way.
TEST_F(ApplyTest, ApplyWaitsForAnotherWritersLock) {
  auto& d = *desktop_;
  test::TestHttpServer server;
  server.Handle("/api/v1/sync/pull", [](const test::ServerRequest&) {
    json items = json::array();
    for (int i = 0; i < 3; ++i) {
      items.push_back({{"item_type", "collection"},
                       {"item_id", "w" + std::to_string(i)},
                       {"operation", "upsert"},
                       {"payload",
                        {{"name", "n"},
                         {"is_folder", false},
                         {"sort_order", 0},
                         {"version", 1},
                         {"updated_at", 10}}}});
    }
    return answer(200, json{{"items", items}, {"last_sync_timestamp", 77}}.dump());
  });
  // A second connection on the same file holds the write lock for a moment.
  auto path = [&] {
    auto held = d.store().lock();
    return held.conn().path();
  }();
  auto writer = store::Connection::open(path);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->execute("BEGIN IMMEDIATE"));
  auto client = new_sync_client(server.URL(""));
  std::atomic<int> puller{0};
  std::atomic<bool> pulled{false};
  base::Status st;
  std::thread pull([&] {
    puller = test::current_tid();
    st = pull_remote_changes(client, d.store());
    pulled = true;
  });
  // The lock goes only once the apply sleeps in SQLite's busy wait for it.
  while (puller == 0) std::this_thread::yield();
  EXPECT_TRUE(test::wait_until_blocked(puller, test::kTimedSleep, [&] { return pulled.load(); }))
      << "the pull never waited for the lock";
  ASSERT_TRUE((*writer)->execute("COMMIT"));
  pull.join();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM collections WHERE id LIKE 'w%'"), "3");
  EXPECT_EQ(d.cursor(), "77");
}

// A payload that its reader refuses (a task due "infinity") skips that item
// with a warning naming it; the items around it are applied and the cursor
// moves on, so one record does not stop every later pull. The refused item
// leaves the local queue as it was.
TEST_F(ApplyTest, RefusedPayloadSkipsOnlyItsItemWithAWarning) {
  auto& d = *desktop_;
  test::TestHttpServer server;
  server.Handle("/api/v1/sync/pull", [](const test::ServerRequest&) {
    auto task = [](const std::string& id, const std::string& due) {
      return json{{"item_type", "task"},
                  {"item_id", id},
                  {"operation", "upsert"},
                  {"payload",
                   {{"project_id", "p1"}, {"title", id}, {"due_date", due}, {"updated_at", 10}}}};
    };
    json items = {task("t-before", "2030-01-02"),
                  task("t-inf", "infinity"),
                  {{"item_type", "shortcut"},
                   {"item_id", "s-bad"},
                   {"operation", "upsert"},
                   {"payload", {{"name", 5}}}},
                  task("t-after", "2030-01-03")};
    return answer(200, json{{"items", items}, {"last_sync_timestamp", 77}}.dump());
  });
  d.exec(
      "INSERT INTO sync_queue (id, item_type, item_id, operation, payload, created_at) VALUES "
      "('q1', 'task', 't-inf', 'update', '{}', 1)");
  auto client = new_sync_client(server.URL(""));
  // Standard output into a file for the pull alone. Only stdout is flushed:
  // flushing every stream (as gtest's capture does) would wait on the
  // sidecar's output pipe, which its drain thread holds while it reads.
  test::TempDir out_dir;
  const std::string out_file = out_dir.file("stdout");
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int file = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_GE(::dup2(file, STDOUT_FILENO), 0);
  auto st = pull_remote_changes(client, d.store());
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(file);
  const std::string out = test::ReadFile(out_file);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(d.scalar("SELECT group_concat(id, ',') FROM (SELECT id FROM tasks ORDER BY id)"),
            "t-after,t-before");
  EXPECT_EQ(d.scalar("SELECT due_date FROM tasks WHERE id = 't-before'"), "1893542400");
  EXPECT_EQ(d.cursor(), "77");
  EXPECT_EQ(d.scalar("SELECT status FROM sync_queue WHERE id = 'q1'"), "pending");
  EXPECT_NE(out.find("Skipped task t-inf: its payload cannot be read (Failed to parse task "
                     "payload: invalid type: string \"infinity\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Skipped shortcut s-bad: its payload cannot be read (Failed to parse "
                     "shortcut payload: "),
            std::string::npos)
      << out;
}

// ---- the client's own rules ---------------------------------------------------------

TEST(SyncClientRules, TokensAddressesAndRedirects) {
  EXPECT_TRUE(is_valid_token(""));
  EXPECT_TRUE(is_valid_token("abc.def"));
  for (std::string bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_valid_token(bad));
  }
  // Only http and https, and no address in an error shows its credentials.
  auto ftp = new_sync_client("ftp://u:s3cret@127.0.0.1:1");
  auto st = ftp.check_status();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "connection failed (ftp://***:***@127.0.0.1:1): unsupported address (http or https "
            "only): ftp://***:***@127.0.0.1:1/api/v1/sync/status");
  auto refused = new_sync_client("http://u:s3cret@127.0.0.1:1");
  st = refused.check_status();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("connection failed (http://***:***@127.0.0.1:1): "))
      << st.error().text();
  EXPECT_EQ(st.error().text().find("s3cret"), std::string::npos) << st.error().text();

  // An https server that redirects to plain http is not followed.

  test::TestHttpServer plain;
  auto cert = test::TestCertificate::Generate({"127.0.0.1"});
  test::TestHttpServer tls(cert);
  plain.Handle("/api/v1/sync/status",
               [](const test::ServerRequest&) { return test::ServerResponse{}; });
  const std::string target = plain.URL("/api/v1/sync/status");
  tls.Handle("/api/v1/sync/status", [target](const test::ServerRequest&) {
    return answer(302, "", {{"Location", target}});
  });
  test::TempDir dir;
  test::WriteFile(dir.file("ca.pem"), cert.ca_pem);
  const std::string tls_base = tls.URL("");
  auto http = testing::test_http();
  http.ca_file = dir.file("ca.pem");
  auto client = new_sync_client(tls_base, http);
  st = client.check_status();
  ASSERT_FALSE(st);
  EXPECT_EQ(plain.RequestCount(), 0u);
  // The same redirect from plain http is followed.
  test::TestHttpServer plain_front;
  plain_front.Handle("/api/v1/sync/status", [target](const test::ServerRequest&) {
    return answer(302, "", {{"Location", target}});
  });
  auto followed = new_sync_client(plain_front.URL(""));
  EXPECT_TRUE(followed.check_status());
  EXPECT_EQ(plain.RequestCount(), 1u);
}

// Oldest first, and rows of one second in the order they were written.
TEST_F(ApplyTest, PushGoesInCreationOrderThenRowOrder) {
  auto& d = *desktop_;
  test::TestHttpServer server;
  server.Handle("/api/v1/sync/status",
                [](const test::ServerRequest&) { return test::ServerResponse{}; });
  server.Handle("/api/v1/sync/push", [](const test::ServerRequest&) {
    return answer(200, "{\"success\":true,\"processed\":3,\"skipped\":0}");
  });
  // Ids that sort against the order of writing.
  d.exec(
      "INSERT INTO sync_queue (id, item_type, item_id, operation, payload, created_at) VALUES "
      "('zz', 'collection', 'c', 'create', '{}', 50), ('aa', 'collection', 'c', 'update', '{}', "
      "50), "
      "('mm', 'collection', 'c', 'delete', '{}', 49)");
  auto client = new_sync_client(server.URL(""));
  ASSERT_TRUE(push_pending_changes(client, d.store(), 100));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = json::parse(reqs[0].body);
  std::vector<std::string> ops;
  for (const auto& it : body["items"]) ops.push_back(it["operation"]);
  EXPECT_EQ(ops, (std::vector<std::string>{"delete", "create", "update"}));
  EXPECT_EQ(d.pending(), "0");
}

// ---- the service ------------------------------------------------------------------

TEST(SyncServiceLoop, OneCycleAtATimeAndAFloorOnThePeriod) {
  test::TestHttpServer server;
  std::atomic<int> in_flight{0}, most{0};
  test::Gate release;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> status_at;
  server.Handle("/api/v1/sync/status", [&](const test::ServerRequest&) {
    {
      std::lock_guard lock(mu);
      status_at.push_back(std::chrono::steady_clock::now());
    }
    int now = ++in_flight;
    most = std::max(most.load(), now);
    release.Wait();
    --in_flight;
    return test::ServerResponse{};
  });
  server.Handle("/api/v1/sync/pull", [](const test::ServerRequest&) {
    return answer(200, "{\"items\":[],\"last_sync_timestamp\":5}");
  });
  test::TempDir dir;
  auto conn = store::Connection::open(dir.file("s.db"));
  ASSERT_TRUE(conn);
  auto st0 = store::LocalStore(std::move(*conn));
  auto local = std::make_shared<store::LocalStore>(st0);
  {
    auto held = local->lock();
    ASSERT_TRUE(store::open_database(held, dir.file("s.db")));
  }
  auto service = new_sync_service(local, SyncConfig{server.URL(""), 0, 100});
  service.state->lock()->enabled = true;
  // Three cycles asked for at once: one reaches the server (and is held
  // there); the other two wait for it, not for the server.
  std::array<std::atomic<int>, 3> callers_tid{};
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] {
      callers_tid[i] = test::current_tid();
      EXPECT_TRUE(run_sync_cycle(service));
    });
  }
  auto waiting_callers = [&] {
    int n = 0;
    for (auto& tid : callers_tid) {
      if (auto call = test::blocked_syscall(tid); call && *call == SYS_futex) ++n;
    }
    return n;
  };
  const auto end = std::chrono::steady_clock::now() + test::kSafetyNet;
  bool lined_up = false;
  while (in_flight < 2 && std::chrono::steady_clock::now() < end) {
    if ((lined_up = in_flight == 1 && waiting_callers() == 2)) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(lined_up) << "two cycles reached the server at once";
  release.Open();
  for (auto& t : callers) t.join();
  EXPECT_EQ(most.load(), 1);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(status_at.size(), 3u);
  }

  // A period of 0 is taken as 1 s: the loop does not spin. Two turns of it,
  // each begun no sooner than a second after the one before.
  framework::Runtime rt(2);
  const size_t before = [&] {
    std::lock_guard lock(mu);
    return status_at.size();
  }();
  const auto started = std::chrono::steady_clock::now();
  spawn_sync_loop(rt, service);
  const auto turns = [&] {
    std::lock_guard lock(mu);
    return std::vector(status_at.begin() + static_cast<std::ptrdiff_t>(before), status_at.end());
  };
  const auto stop = std::chrono::steady_clock::now() + test::kSafetyNet;
  while (turns().size() < 2 && std::chrono::steady_clock::now() < stop) {
    std::this_thread::sleep_for(10ms);
  }
  rt.shutdown();
  auto seen = turns();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_GE(seen[0] - started, 1s);
  EXPECT_GE(seen[1] - seen[0], 1s);
}

// A store switch asked for while a cycle runs waits for it, so the cycle's
// cursor lands in the file it pulled for.
TEST(SyncServiceLoop, StoreSwitchWaitsForTheRunningCycle) {
  test::TestHttpServer server;
  test::Gate pulling, answer_pull;
  server.Handle("/api/v1/sync/status", [](const test::ServerRequest&) { return answer(200); });
  server.Handle("/api/v1/sync/pull", [&](const test::ServerRequest&) {
    pulling.Open();
    answer_pull.Wait();
    return answer(200, "{\"items\":[],\"last_sync_timestamp\":99}");
  });
  test::TempDir dir;
  auto conn = store::Connection::open(dir.file("first.db"));
  ASSERT_TRUE(conn);
  auto local = std::make_shared<store::LocalStore>(std::move(*conn));
  {
    auto held = local->lock();
    ASSERT_TRUE(store::open_database(held, dir.file("old.db")));
  }
  auto service = new_sync_service(local, SyncConfig{server.URL(""), 60, 100});
  service.state->lock()->enabled = true;
  std::thread cycle([&] { EXPECT_TRUE(run_sync_cycle(service)); });
  // The cycle is waiting for its pull: the switch must wait for the cycle.
  ASSERT_TRUE(pulling.Wait());
  std::atomic<int> switcher{0};
  std::atomic<bool> switched{false};
  std::thread change([&] {
    switcher = test::current_tid();
    EXPECT_TRUE(set_workspace(service, dir.file("new.db"), std::nullopt, true));
    switched = true;
  });
  while (switcher == 0) std::this_thread::yield();
  EXPECT_TRUE(test::wait_until_blocked(switcher, test::kLockWait, [&] { return switched.load(); }))
      << "the switch did not wait for the running cycle";
  answer_pull.Open();
  cycle.join();
  change.join();
  auto cursor_in = [&](const std::string& file) {
    auto c = store::Connection::open(file);
    std::string v;
    (void)(*c)->query("SELECT value FROM sync_metadata WHERE key = 'last_sync_timestamp'", {},
                      [&](const store::Row& row) -> base::Status {
                        v = row.text(0).value_or("");
                        return {};
                      });
    return v;
  };
  EXPECT_EQ(cursor_in(dir.file("old.db")), "99");
  EXPECT_EQ(cursor_in(dir.file("new.db")), "0");
}

// A workspace's file as a cycle would change it: its pending rows, its cursor
// and its collections.
std::string sync_view(const std::string& file) {
  auto c = store::Connection::open(file);
  EXPECT_TRUE(c) << c.error().text();
  std::string v = "<unread>";
  auto st = (*c)->query(
      "SELECT (SELECT COUNT(*) FROM sync_queue WHERE status = 'pending') || '|' || (SELECT value "
      "FROM sync_metadata WHERE key = 'last_sync_timestamp') || '|' || (SELECT "
      "COALESCE(group_concat(id), '') FROM collections)",
      {}, [&](const store::Row& row) -> base::Status {
        v = row.text(0).value_or("<null>");
        return {};
      });
  EXPECT_TRUE(st) << st.error().text();
  return v;
}

// Two workspaces on loopback: "team.db", open and synchronised, and
// "personal.db" with a change of its own still pending.
struct TwoWorkspaces {
  explicit TwoWorkspaces(const std::string& url) {
    auto first = store::Connection::open(dir.file("first.db"));
    EXPECT_TRUE(first);
    local = std::make_shared<store::LocalStore>(std::move(*first));
    {
      auto held = local->lock();
      auto opened = store::open_database(held, personal());
      EXPECT_TRUE(opened);
      auto st = held.conn().execute_batch(
          "INSERT INTO collections (id, user_id, name, created_at, updated_at) VALUES "
          "('mine', 'local', 'mine', 1, 1);"
          "INSERT INTO sync_queue (id, item_type, item_id, operation, payload, created_at) "
          "VALUES ('q1', 'collection', 'mine', 'create', '{\"name\":\"mine\"}', 1)");
      EXPECT_TRUE(st);
      opened = store::open_database(held, team());
      EXPECT_TRUE(opened);
    }
    service = new_sync_service(local, SyncConfig{url, 60, 100}, testing::test_http());
    auto st = service.state->lock();
    st->enabled = true;
    st->client.set_token("team-token");
  }
  std::string team() const { return dir.file("team.db"); }
  std::string personal() const { return dir.file("personal.db"); }
  static constexpr const char* kPersonalUntouched = "1|0|mine";

  test::TempDir dir;
  std::shared_ptr<store::LocalStore> local;
  SyncService service;
};

// A cycle asked for while the switch to a personal workspace (sync off) waits
// for the running cycle: it waits too, and once its turn comes it finds sync
// off and sends nothing; the personal file is left as it was.
TEST(SyncServiceSwitch, ACycleWaitingAtTheLockDuringASwitchToSyncOffDoesNothing) {
  testing::HeldSyncServer server("/api/v1/sync/pull");
  TwoWorkspaces w(server.url());
  std::thread running([&] { EXPECT_TRUE(run_sync_cycle(w.service)); });
  ASSERT_TRUE(server.wait_reached());

  std::atomic<int> switcher{0}, asker{0};
  std::atomic<bool> switched{false}, asked{false};
  base::Status switch_result, asked_result;
  std::thread change([&] {
    switcher = test::current_tid();
    switch_result = set_workspace(w.service, w.personal(), std::nullopt, false);
    switched = true;
  });
  while (switcher == 0) std::this_thread::yield();
  ASSERT_TRUE(test::wait_until_blocked(switcher, test::kLockWait, [&] { return switched.load(); }))
      << "the switch did not wait for the running cycle";
  std::thread ask([&] {
    asker = test::current_tid();
    asked_result = run_sync_cycle(w.service);
    asked = true;
  });
  while (asker == 0) std::this_thread::yield();
  // Queued behind the switch, or refused at once: either way it must not run.
  (void)test::wait_until_blocked(asker, test::kLockWait, [&] { return asked.load(); });
  server.release();
  running.join();
  change.join();
  ask.join();

  EXPECT_TRUE(switch_result);
  EXPECT_FALSE(asked_result);
  if (!asked_result) {
    EXPECT_EQ(asked_result.error().text(), kSyncDisabled);
  }
  // Only the running cycle's probe and pull; nothing of the personal file.
  EXPECT_EQ(server.count("/api/v1/sync/status"), 1u);
  EXPECT_EQ(server.count("/api/v1/sync/push"), 0u);
  EXPECT_EQ(server.count("/api/v1/sync/pull"), 1u);
  EXPECT_EQ(sync_view(w.personal()), TwoWorkspaces::kPersonalUntouched);
  EXPECT_EQ(sync_view(w.team()), "0|99|from-the-team");
  EXPECT_FALSE(w.service.state->lock()->enabled);
}

// A cycle decided before a switch and let run only after it runs nothing: it
// was decided for another workspace, server or token. Decided afresh, it runs.
TEST(SyncServiceSwitch, ACycleDecidedBeforeASwitchRunsNothingAfterIt) {
  struct Case {
    const char* what;
    std::function<void(TwoWorkspaces&, const std::string& other_url)> change;
    std::string_view why;
    bool runs_afterwards;
  };
  const Case cases[] = {
      {"to the personal file, sync off",
       [](TwoWorkspaces& w, const std::string&) {
         EXPECT_TRUE(set_workspace(w.service, w.personal(), std::nullopt, false));
       },
       kSyncDisabled, false},
      {"to the personal file, sync on, same server and token",
       [](TwoWorkspaces& w, const std::string&) {
         EXPECT_TRUE(set_workspace(w.service, w.personal(), std::nullopt, true));
       },
       kWorkspaceChanged, true},
      {"to another server",
       [](TwoWorkspaces& w, const std::string& other) {
         EXPECT_TRUE(set_workspace(w.service, std::nullopt, other, true));
         w.service.state->lock()->client.set_token("team-token");  // the same text, given again
       },
       kWorkspaceChanged, true},
      {"another token",
       [](TwoWorkspaces& w, const std::string&) {
         w.service.state->lock()->client.set_token("someone-else");
       },
       kWorkspaceChanged, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::HeldSyncServer server("none"), other("none");
    TwoWorkspaces w(server.url());
    auto decided = decide_cycle(w.service);
    ASSERT_TRUE(decided);
    c.change(w, other.url());
    auto late = run_decided_cycle(w.service, *decided);
    EXPECT_FALSE(late);
    if (!late) {
      EXPECT_EQ(late.error().text(), c.why);
    }
    EXPECT_EQ(server.total() + other.total(), 0u);
    EXPECT_EQ(sync_view(w.personal()), TwoWorkspaces::kPersonalUntouched);
    EXPECT_EQ(sync_view(w.team()), "0|0|");
    {
      auto st = w.service.state->lock();
      EXPECT_FALSE(st->syncing);
      EXPECT_FALSE(st->last_error);
    }
    auto fresh = run_sync_cycle(w.service);
    EXPECT_EQ(fresh.has_value(), c.runs_afterwards) << (fresh ? "" : fresh.error().text());
  }
}

// On the shell's own tables a pulled row is "synced", so the next pull of the
// same record is no conflict with a change that never happened.
TEST(ShellStoreApply, PulledRowsAreMarkedSynced) {
  test::TempDir dir;
  auto conn = store::Connection::open(dir.file("first.db"));
  ASSERT_TRUE(conn);
  store::LocalStore local(std::move(*conn));
  auto held = local.lock();
  ASSERT_TRUE(store::open_database(held, dir.file("shell.db")));
  (void)held.conn().execute("PRAGMA foreign_keys = OFF");
  auto pull = [&](const std::string& name, int64_t updated) {
    return apply_pulled_items(held.conn(), SyncItem{"collection", "c1", "upsert",
                                                    json{{"name", name},
                                                         {"is_folder", false},
                                                         {"sort_order", 0},
                                                         {"version", 1},
                                                         {"updated_at", updated}}});
  };
  ASSERT_TRUE(pull("first", std::time(nullptr) + 1000));
  ASSERT_TRUE(pull("second", std::time(nullptr) + 500));
  std::string got;
  (void)held.conn().query("SELECT name || '|' || sync_status FROM collections WHERE id = 'c1'", {},
                          [&](const store::Row& row) -> base::Status {
                            got = row.text(0).value_or("");
                            return {};
                          });
  EXPECT_EQ(got, "second|synced");
}

// A read that fails inside the pull fails it: no pull from the start, no
// conflict check skipped. Nothing is written, the cursor stays where it was and
// the cycle reports the error. Each case puts a view in place of a table whose
// every read raises.
TEST(ShellStoreApply, FailedReadsFailThePullWithTheCursorUnmoved) {
  struct Case {
    const char* what;
    const char* table;
    const char* error_part;
  } cases[] = {
      {"the cursor", "sync_metadata", "cannot read the sync cursor: "},
      {"the pending queue rows", "sync_queue", "cannot read the pending sync queue: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TestHttpServer server;
    server.Handle("/api/v1/sync/status", [](const test::ServerRequest&) { return answer(200); });
    server.Handle("/api/v1/sync/pull", [](const test::ServerRequest&) {
      json item = {{"item_type", "collection"},
                   {"item_id", "c-new"},
                   {"operation", "upsert"},
                   {"payload",
                    {{"name", "pulled"},
                     {"is_folder", false},
                     {"sort_order", 0},
                     {"version", 1},
                     {"updated_at", 10}}}};
      return answer(200, json{{"items", {item}}, {"last_sync_timestamp", 77}}.dump());
    });
    test::TempDir dir;
    auto conn = store::Connection::open(dir.file("first.db"));
    ASSERT_TRUE(conn);
    auto local = std::make_shared<store::LocalStore>(std::move(*conn));
    std::string kept_cursor = "SELECT value FROM sync_metadata WHERE key = 'last_sync_timestamp'";
    {
      auto held = local->lock();
      ASSERT_TRUE(store::open_database(held, dir.file("shell.db")));
      ASSERT_TRUE(held.conn().execute_batch(
          "UPDATE sync_metadata SET value = '5' WHERE key = 'last_sync_timestamp';"
          "ALTER TABLE " +
          std::string(c.table) +
          " RENAME TO kept_table;"
          "CREATE VIEW " +
          c.table +
          " AS SELECT * FROM kept_table WHERE json('not json') "
          "IS NOT NULL;"));
    }
    if (std::string(c.table) == "sync_metadata") {
      kept_cursor = "SELECT value FROM kept_table WHERE key = 'last_sync_timestamp'";
    }
    auto one = [&](const std::string& sql) {
      auto held = local->lock();
      std::string out = "<none>";
      (void)held.conn().query(sql, {}, [&](const store::Row& row) -> base::Status {
        out = row.text(0).value_or("<not text>");
        return {};
      });
      return out;
    };

    auto service = new_sync_service(local, SyncConfig{server.URL(""), 60, 100});
    service.state->lock()->enabled = true;
    base::Status st;
    if (std::string(c.table) == "sync_metadata") {
      // The whole cycle, whose error the status shows.
      st = run_sync_cycle(service);
      auto state = service.state->lock();
      ASSERT_TRUE(state->last_error);
      EXPECT_NE(state->last_error->find(c.error_part), std::string::npos) << *state->last_error;
    } else {
      // The push would read the queue first; the pull alone meets the read in the apply.
      st = pull_remote_changes(service.state->lock()->client, *local);
    }
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find(c.error_part), std::string::npos) << st.error().text();
    EXPECT_EQ(one("SELECT COUNT(*) || '' FROM collections WHERE id = 'c-new'"), "0");
    EXPECT_EQ(one(kept_cursor), "5");
    for (const auto& r : server.Requests()) {
      EXPECT_EQ(r.target.find("since=0"), std::string::npos) << "pulled from the start";
    }
  }
}

// Texts from outside bytes: a queue row another program wrote with ill-formed
// UTF-8 goes out with its data and U+FFFD, and a team server's Latin-1 error
// page becomes an error text that is valid UTF-8.
TEST(SyncClientRules, IllFormedBytesBecomeReplacementCharacters) {
  store::SyncQueueItem row;
  row.item_type = "request";
  row.item_id = "r1";
  row.operation = "update";
  row.payload = "{\"name\":\"Caf\xe9\"}";
  auto items = collect_push_items({row});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].payload, Json({{"name", "Caf\xEF\xBF\xBD"}}));
  EXPECT_EQ(serialize_sync_push_body({items}),
            "{\"items\":[{\"item_type\":\"request\",\"item_id\":\"r1\",\"operation\":"
            "\"update\",\"payload\":{\"name\":\"Caf\xEF\xBF\xBD\"}}]}");

  test::TestHttpServer server;
  server.Handle("/api/v1/sync/push", [](const test::ServerRequest&) {
    test::ServerResponse r;
    r.status = 502;
    r.body =
        "Passerelle d\xe9"
        "faillante";
    return r;
  });
  auto client = new_sync_client(server.URL(""));
  auto pushed = client.push_items(items);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().text(),
            "Push sync failed: 502 Bad Gateway - Passerelle d\xEF\xBF\xBD"
            "faillante");
}

}  // namespace
}  // namespace velquin::sync
