// A team's work between its members' desktops, as a team signs in: two
// desktops (each a real sidecar on its own SQLite file, written through the
// sidecar's API, with the shell's own sync service on that file) and the real
// team server (`velquin serve` over the run's PostgreSQL). Each desktop signs
// in with an access key of its member of one organization, or both with the
// server's development token as one user on two machines.
#include <gtest/gtest.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/src/sync/cycle.hpp"
#include "desktop/src/sync/service.hpp"
#include "desktop/src/testing/desktop_peer.hpp"
#include "desktop/src/testing/team_server.hpp"

namespace velquin::sync {
namespace {

using nlohmann::json;
using testing::Desktop;
using testing::kTeamOrg;
using testing::kUser;
using testing::q;
using testing::TeamServer;
using testing::wait_for_the_next_second;

struct SignIn {
  const char* name;
  bool access_keys;  // one member each; else the development user on both
};

class TeamSync : public ::testing::TestWithParam<SignIn> {
 protected:
  void SetUp() override {
    if (GetParam().access_keys) {
      token_a_ = server_.add_member("alice");
      token_b_ = server_.add_member("bob");
    }
    a_ = std::make_unique<Desktop>(server_.url(), token_a_);
    b_ = std::make_unique<Desktop>(server_.url(), token_b_);
  }
  void TearDown() override {
    if (HasFailure()) std::cout << server_.output();
  }

  // The same values in both files, and some value at all.
  void expect_same(const std::string& table, const std::string& id,
                   const std::vector<const char*>& columns) {
    for (const char* column : columns) {
      const std::string sql =
          std::string("SELECT ") + column + " FROM " + table + " WHERE id = " + q(id);
      EXPECT_NE(a_->scalar(sql), "<none>") << table << "." << column;
      EXPECT_EQ(b_->scalar(sql), a_->scalar(sql)) << table << "." << column;
    }
  }
  std::string count_in_log(const std::string& text) {
    const std::string out = server_.output();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return std::to_string(n);
  }

  TeamServer server_;
  std::string token_a_ = TeamServer::token();
  std::string token_b_ = TeamServer::token();
  std::unique_ptr<Desktop> a_, b_;
};

TEST_P(TeamSync, WorkMadeOnOneDesktopReachesTheOtherAndEditsComeBack) {
  Desktop& a = *a_;
  Desktop& b = *b_;
  const std::string col = a.create("/api/v1/collections" + kUser,
                                   {{"name", "Shop"}, {"description", "the shop's API"}});
  const std::string folder =
      a.create("/api/v1/collections" + kUser,
               {{"name", "Orders"}, {"parent_id", col}, {"is_folder", true}, {"sort_order", 3}});
  const std::string req =
      a.create("/api/v1/requests" + kUser,
               {{"collection_id", folder},
                {"name", "Place order"},
                {"description", "one order"},
                {"method", "POST"},
                {"url", "http://127.0.0.1:9/orders?x=1"},
                {"headers", json::array({{{"key", "X-Trace"}, {"value", "7"}}})},
                {"body_type", "json"},
                {"body_content", "{\"qty\":2}"},
                {"body_form_data", json::array({{{"key", "part"}, {"value", "a"}}})},
                {"auth_type", "bearer"},
                {"auth_config", {{"token", "order-token"}}},
                {"pre_request_script", "pm.environment.set('n', 1);"},
                {"post_request_script", "pm.test('ok', () => {});"},
                {"timeout_ms", 4321},
                {"follow_redirects", false}});
  const std::string env =
      a.create("/api/v1/environments" + kUser,
               {{"name", "Staging"},
                {"variables", json::array({{{"key", "host"}, {"value", "staging.local"}}})},
                {"is_shared", true}});
  const std::string proj = a.create("/api/v1/projects" + kUser, {{"name", "Launch"},
                                                                 {"description", "go live"},
                                                                 {"key", "LN"},
                                                                 {"organization_id", kTeamOrg}});
  const std::string task = a.create("/api/v1/tasks" + kUser, {{"project_id", proj},
                                                              {"title", "Ship it"},
                                                              {"description", "all of it"},
                                                              {"priority", "high"}});
  const std::string comment =
      a.create("/api/v1/tasks/" + task + "/comments" + kUser, {{"content", "soon"}});

  ASSERT_TRUE(a.cycle());
  EXPECT_EQ(a.scalar("SELECT COUNT(*) FROM sync_queue WHERE status <> 'synced'"), "0");
  auto status = read_sync_status(a.service());
  EXPECT_EQ(status.status, "idle") << status.message.value_or("");
  EXPECT_EQ(status.pending_count, 0);
  ASSERT_TRUE(b.cycle());

  const std::vector<std::pair<std::string, std::vector<const char*>>> records = {
      {"collections/" + col, {"name", "description", "parent_id", "is_folder"}},
      {"collections/" + folder, {"name", "parent_id", "is_folder", "sort_order"}},
      {"requests/" + req,
       {"collection_id", "name", "description", "method", "url", "headers", "body_type",
        "body_content", "body_form_data", "auth_type", "auth_config", "pre_request_script",
        "post_request_script", "timeout_ms", "follow_redirects"}},
      {"environments/" + env, {"name", "variables", "is_shared"}},
      {"projects/" + proj, {"name", "description", "key", "organization_id"}},
      {"tasks/" + task, {"project_id", "title", "description", "priority", "status"}},
      {"task_comments/" + comment, {"task_id", "user_id", "content"}},
  };
  auto expect_all_same = [&] {
    for (const auto& [record, columns] : records) {
      SCOPED_TRACE(record);
      const auto slash = record.find('/');
      expect_same(record.substr(0, slash), record.substr(slash + 1), columns);
    }
  };
  expect_all_same();

  // An edit in B comes back to A, the record keeping its owner.
  b.api("PUT", "/api/v1/collections/" + col + kUser, {{"name", "Shop v2"}});
  b.api("PUT", "/api/v1/requests/" + req + kUser,
        {{"collection_id", folder},
         {"name", "Place order"},
         {"method", "PUT"},
         {"url", "http://127.0.0.1:9/orders/2"},
         {"body_type", "json"},
         {"body_content", "{\"qty\":3}"},
         {"auth_type", "bearer"},
         {"auth_config", {{"token", "new-token"}}}});
  b.api("PUT", "/api/v1/tasks/" + task + kUser, {{"project_id", proj}, {"title", "Ship it today"}});
  ASSERT_TRUE(b.cycle());
  EXPECT_EQ(b.scalar("SELECT COUNT(*) FROM sync_queue WHERE status <> 'synced'"), "0");
  ASSERT_TRUE(a.cycle());
  EXPECT_EQ(a.scalar("SELECT name FROM collections WHERE id = " + q(col)), "Shop v2");
  EXPECT_EQ(a.scalar("SELECT body_content FROM requests WHERE id = " + q(req)), "{\"qty\":3}");
  EXPECT_EQ(a.scalar("SELECT title FROM tasks WHERE id = " + q(task)), "Ship it today");
  expect_all_same();
  const std::string owner = GetParam().access_keys ? "u-alice" : testing::kTeamUser;
  EXPECT_EQ(server_.exec("SELECT user_id FROM collections WHERE id = " + q(col)), owner);

  // The newer edit wins wherever it was made: A's edit reaches the server
  // first, B's comes a second later, and every copy ends with B's.
  a.api("PUT", "/api/v1/collections/" + col + kUser, {{"name", "older, by A"}});
  ASSERT_TRUE(a.cycle());
  wait_for_the_next_second();
  b.api("PUT", "/api/v1/collections/" + col + kUser, {{"name", "newer, by B"}});
  ASSERT_TRUE(b.cycle());
  ASSERT_TRUE(a.cycle());
  const std::string name = "SELECT name FROM collections WHERE id = " + q(col);
  EXPECT_EQ(server_.exec(name), "newer, by B");
  EXPECT_EQ(a.scalar(name), "newer, by B");
  EXPECT_EQ(b.scalar(name), "newer, by B");
}

// A change the server will not store (a request filed under a collection of
// another organization) is never marked synced: it is counted in the status
// with the server's reason, is not pushed again, and an older pulled version
// of the record does not overwrite it; a newer one does, and then it no
// longer counts.
TEST_P(TeamSync, ARefusedChangeIsCountedWithItsReasonAndNeverMarkedSynced) {
  Desktop& a = *a_;
  server_.exec(
      "INSERT INTO users (id, email, name) VALUES ('u-other', 'o@example.com', 'O');"
      "INSERT INTO organizations (id, name, slug, owner_id) VALUES ('org-other', 'Other', "
      "'other', 'u-other');"
      "INSERT INTO collections (id, user_id, organization_id, name) VALUES ('c-other', "
      "'u-other', 'org-other', 'theirs')");
  const std::string team_col = a.create("/api/v1/collections" + kUser, {{"name", "Ours"}});
  ASSERT_TRUE(a.cycle());
  // The other organization's collection, as a copy of it would sit in A's file.
  a.exec("INSERT INTO collections (id, user_id, name) VALUES ('c-other', 'x', 'theirs')");
  const std::string req = a.create("/api/v1/requests" + kUser, {{"collection_id", "c-other"},
                                                                {"name", "Misfiled"},
                                                                {"method", "GET"},
                                                                {"url", "http://127.0.0.1:9/"}});
  ASSERT_TRUE(a.cycle());
  const std::string row = "SELECT status FROM sync_queue WHERE item_id = " + q(req);
  EXPECT_EQ(a.scalar(row), "failed");
  EXPECT_NE(
      a.scalar("SELECT error_message FROM sync_queue WHERE item_id = " + q(req)).find("c-other"),
      std::string::npos);
  EXPECT_EQ(server_.exec("SELECT COUNT(*) FROM requests WHERE id = " + q(req)), "0");
  auto status = read_sync_status(a.service());
  EXPECT_EQ(status.status, "error");
  EXPECT_EQ(status.pending_count, 1);
  ASSERT_TRUE(status.message);
  EXPECT_NE(status.message->find("request " + req), std::string::npos) << *status.message;
  EXPECT_NE(status.message->find("c-other"), std::string::npos) << *status.message;

  // Not pushed again.
  const std::string skipped = "Skipping request (" + req + ")";
  EXPECT_EQ(count_in_log(skipped), "1");
  ASSERT_TRUE(a.cycle());
  EXPECT_EQ(count_in_log(skipped), "1");
  EXPECT_EQ(a.scalar(row), "failed");

  // The record as the team has it, first older than the refused change, then
  // newer. The cursor goes back so the pull brings it.
  const std::string queued =
      a.scalar("SELECT created_at FROM sync_queue WHERE item_id = " + q(req));
  auto server_version = [&](const std::string& name, int64_t at) {
    server_.exec(
        "INSERT INTO requests (id, collection_id, user_id, organization_id, name, method, "
        "url, updated_at) VALUES (" +
        q(req) + ", " + q(team_col) + ", 'u-x', " + q(kTeamOrg) + ", " + q(name) +
        ", 'GET', 'http://127.0.0.1:9/', to_timestamp(" + std::to_string(at) +
        ")) ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, updated_at = "
        "EXCLUDED.updated_at");
    a.exec("UPDATE sync_metadata SET value = '" + std::to_string(at - 1) +
           "' WHERE key = 'last_sync_timestamp'");
  };
  const std::string local_name = "SELECT name FROM requests WHERE id = " + q(req);
  server_version("older on the server", std::stoll(queued) - 5);
  ASSERT_TRUE(a.cycle());
  EXPECT_EQ(a.scalar(local_name), "Misfiled");
  EXPECT_EQ(a.scalar(row), "failed");

  server_version("newer on the server", std::stoll(queued) + 5);
  ASSERT_TRUE(a.cycle());
  EXPECT_EQ(a.scalar(local_name), "newer on the server");
  EXPECT_EQ(a.scalar(row), "superseded");
  status = read_sync_status(a.service());
  EXPECT_EQ(status.status, "idle") << status.message.value_or("");
  EXPECT_EQ(status.pending_count, 0);
}

// A push the server cannot store for now (its database met conflicts on
// every try) is answered 503: the desktop keeps every row pending and sends
// them with the next cycle, which stores them. The test holds the conflicts
// on: while its row is there, each write of a collection fails as a
// serialization failure would.
TEST_P(TeamSync, APushAnsweredBusyStaysPendingAndIsStoredByTheNextCycle) {
  Desktop& a = *a_;
  Desktop& b = *b_;
  server_.exec(
      "CREATE TABLE conflicts_held (held int);"
      "INSERT INTO conflicts_held VALUES (1);"
      "CREATE FUNCTION conflict() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF EXISTS (SELECT 1 FROM conflicts_held) THEN RAISE EXCEPTION 'held by the test' USING "
      "ERRCODE = '40001'; END IF; RETURN NEW; END $$;"
      "CREATE TRIGGER conflict BEFORE INSERT OR UPDATE ON collections FOR EACH ROW EXECUTE "
      "FUNCTION conflict();");
  const std::string col = a.create("/api/v1/collections" + kUser, {{"name", "Held"}});

  auto first = a.cycle();
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().text().find("503"), std::string::npos) << first.error().text();
  EXPECT_NE(first.error().text().find("Database busy"), std::string::npos) << first.error().text();
  EXPECT_EQ(a.scalar("SELECT status FROM sync_queue WHERE item_id = " + q(col)), "pending");
  EXPECT_EQ(server_.exec("SELECT COUNT(*) FROM collections WHERE id = " + q(col)), "0");
  EXPECT_NE(count_in_log("met a passing conflict on each of its"), "0");

  server_.exec("DELETE FROM conflicts_held");
  ASSERT_TRUE(a.cycle());
  EXPECT_EQ(a.scalar("SELECT status FROM sync_queue WHERE item_id = " + q(col)), "synced");
  EXPECT_EQ(server_.exec("SELECT name FROM collections WHERE id = " + q(col)), "Held");
  ASSERT_TRUE(b.cycle());
  EXPECT_EQ(b.scalar("SELECT name FROM collections WHERE id = " + q(col)), "Held");
}

INSTANTIATE_TEST_SUITE_P(SignIns, TeamSync,
                         ::testing::Values(SignIn{"AccessKeysOfTwoMembers", true},
                                           SignIn{"OneUsersDevelopmentToken", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velquin::sync
