// A team server keeps its users apart: the real router in server mode with
// authentication on, over the run's PostgreSQL, signed-in users with ID
// tokens from a key server on loopback and an organization access key.
// Every case pairs the user a record belongs to with one it does not.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/api/sync/sync.hpp"
#include "internal/api/team_server_fixture.hpp"
#include "tests/harness/test_servers.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::api {
namespace {

using namespace std::chrono_literals;
using namespace team;

TEST_F(TeamServer, NoOneSwitchesTheServersDatabase) {
  test::TempDir tmp;
  for (const char* path : {"/api/v1/system/connect", "/api/system/connect"}) {
    for (const User* who : {&alice, &bob}) {
      auto r =
          call("POST", path, who->token, {{"type", "sqlite"}, {"sqlitePath", tmp.file("x.db")}});
      EXPECT_EQ(r.status, 404) << path << ": " << r.body;
    }
  }
  EXPECT_TRUE(mgr.IsPostgres());
  ok("GET", "/api/v1/collections", bob);
}

TEST_F(TeamServer, TheRunnerRunsOnlyCollectionsTheCallerMayUse) {
  const std::string own = collectionOf(alice, "mine");
  requestOf(alice, own, "http://127.0.0.1:1/secret");
  const std::string shared = collectionOf(alice, "team");
  requestOf(alice, shared, "http://127.0.0.1:1/team");
  exec("UPDATE collections SET organization_id = 'org-1' WHERE id = $1", {shared});
  struct Case {
    std::string collection;
    const User* who;
    int status;
  } cases[] = {
      {own, &alice, 200},    {own, &bob, 404},     {own, &carol, 404},
      {shared, &carol, 200}, {shared, &dave, 404}, {"missing", &alice, 404},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/v1/runner/run", c.who->token, {{"collection_id", c.collection}});
    EXPECT_EQ(r.status, c.status) << c.collection << " " << c.who->id << ": " << r.body;
    if (c.status == 404) {
      EXPECT_EQ(r.body, R"({"error":"resource not found"})");
    } else {
      EXPECT_EQ(json::parse(r.body)["total"], 1);
    }
  }
}

TEST_F(TeamServer, ARevertTakesOnlyAVersionOfTheNamedRequest) {
  const std::string theirs = requestOf(alice, collectionOf(alice, "c"), "http://127.0.0.1:1/alice");
  ok("PUT", "/api/v1/requests/" + theirs, alice,
     {{"name", "r"}, {"method", "POST"}, {"url", "http://127.0.0.1:1/alice?token=hunter2"}});
  const std::string mine = requestOf(bob, collectionOf(bob, "c"), "http://127.0.0.1:1/bob");
  ok("PUT", "/api/v1/requests/" + mine, bob,
     {{"name", "r2"}, {"method", "GET"}, {"url", "http://127.0.0.1:1/bob2"}});
  const std::string theirVersion =
      ok("GET", "/api/v1/requests/" + theirs + "/versions", alice)[0]["id"];
  const std::string myVersion = ok("GET", "/api/v1/requests/" + mine + "/versions", bob)[0]["id"];

  auto r = call("POST", "/api/v1/requests/" + mine + "/revert/" + theirVersion, bob.token);
  EXPECT_NE(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find("alice"), std::string::npos) << r.body;
  EXPECT_EQ(scalar("SELECT url FROM requests WHERE id = $1", {theirs}),
            "http://127.0.0.1:1/alice?token=hunter2");
  EXPECT_EQ(scalar("SELECT url FROM requests WHERE id = $1", {mine}), "http://127.0.0.1:1/bob2");
  // Through another user's request id the ownership check answers first.
  EXPECT_EQ(
      call("POST", "/api/v1/requests/" + theirs + "/revert/" + theirVersion, bob.token).status,
      404);
  auto back = ok("POST", "/api/v1/requests/" + mine + "/revert/" + myVersion, bob);
  EXPECT_EQ(back["url"], "http://127.0.0.1:1/bob");
}

TEST_F(TeamServer, AnAccessKeyReachesOnlyItsOrganization) {
  const std::string personal = collectionOf(carol, "personal");
  const std::string team = collectionOf(carol, "team");
  exec("UPDATE collections SET organization_id = 'org-1' WHERE id = $1", {team});
  ok("POST", "/api/v1/environments", carol,
     {{"name", "secrets"}, {"variables", {{"pw", "hunter2"}}}}, 201);
  const std::string ownProject =
      ok("POST", "/api/v1/projects", carol, {{"name", "mine"}}, 201)["id"];
  const std::string orgProject = ok("POST", "/api/v1/projects", carol,
                                    {{"name", "ours"}, {"organization_id", "org-1"}}, 201)["id"];
  const std::string v = "/api/v1";
  struct Case {
    std::string method, path;
    int key, creator;  // the status with the key, and with the creator's own token
  } cases[] = {
      {"GET", v + "/collections", 403, 200},
      {"GET", v + "/environments", 403, 200},
      {"GET", v + "/history", 403, 200},
      {"GET", v + "/workspaces", 403, 200},
      {"GET", v + "/projects", 403, 200},
      {"GET", "/api/environments", 403, 200},
      {"GET", v + "/collections/" + personal, 404, 200},
      {"GET", v + "/export/collection/" + personal, 404, 200},
      {"GET", v + "/projects/" + ownProject, 404, 200},
      {"GET", v + "/collections/" + team, 200, 200},
      {"GET", v + "/projects/" + orgProject, 200, 200},
      {"GET", v + "/projects/" + orgProject + "/tasks", 200, 200},
      {"GET", v + "/system/diagnostics", 403, 200},
      {"GET", v + "/keys", 403, 200},
      {"GET", v + "/sync/status", 200, 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.method, c.path, kKey).status, c.key) << "key: " << c.method << " " << c.path;
    EXPECT_EQ(call(c.method, c.path, carol.token).status, c.creator) << c.method << " " << c.path;
  }

  // The pull holds the organization's records only; a push outside it is skipped.
  auto pulled = json::parse(call("GET", v + "/sync/pull?since=0", kKey).body);
  std::vector<std::string> ids;
  for (const auto& item : pulled["items"]) ids.push_back(item["item_id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{team, orgProject}));
  auto pushed =
      call("POST", v + "/sync/push", kKey,
           {{"items",
             {{{"item_type", "collection"},
               {"item_id", "c-org"},
               {"operation", "create"},
               {"payload", {{"name", "n"}, {"organization_id", "org-1"}}}},
              {{"item_type", "collection"},
               {"item_id", personal},
               {"operation", "update"},
               {"payload", {{"name", "taken"}, {"organization_id", "org-1"}}}},
              {{"item_type", "collection"},
               {"item_id", "c-own"},
               {"operation", "create"},
               {"payload", {{"name", "n"}}}},
              {{"item_type", "collection"}, {"item_id", personal}, {"operation", "delete"}},
              {{"item_type", "clipboard_item"},
               {"item_id", "clip"},
               {"operation", "create"},
               {"payload", {{"content_text", "x"}}}}}}});
  // A record that names no organization is filed under the key's; the answer
  // names every item it did not store.
  auto answer = json::parse(pushed.body);
  EXPECT_EQ(answer["processed"], 2) << pushed.body;
  EXPECT_EQ(answer["skipped"], 3) << pushed.body;
  std::vector<json> skipped;
  for (const auto& s : answer["skipped_items"]) skipped.push_back({s["index"], s["item_id"]});
  EXPECT_EQ(skipped, (std::vector<json>{{1, personal}, {3, personal}, {4, "clip"}})) << pushed.body;
  EXPECT_EQ(scalar("SELECT name FROM collections WHERE id = $1", {personal}), "personal");
  EXPECT_EQ(scalar("SELECT organization_id FROM collections WHERE id = 'c-org'"), "org-1");
  EXPECT_EQ(scalar("SELECT organization_id FROM collections WHERE id = 'c-own'"), "org-1");
}

TEST_F(TeamServer, WorkspacesStayWithTheirOwner) {
  const json ws = {{"id", "ws-1"}, {"name", "Alice's"}, {"type", "personal"}};
  ok("POST", "/api/v1/workspaces", alice, ws);
  json taken = ws;
  taken["name"] = "Bob's now";
  EXPECT_EQ(call("POST", "/api/v1/workspaces", bob.token, taken).status, 404);
  EXPECT_EQ(call("DELETE", "/api/v1/workspaces/ws-1", bob.token).status, 404);
  EXPECT_EQ(scalar("SELECT name || ' ' || user_id FROM workspaces WHERE id = 'ws-1'"),
            "Alice's " + alice.id);
  EXPECT_TRUE(ok("GET", "/api/v1/workspaces", bob).empty());
  ok("POST", "/api/v1/workspaces", alice, taken);
  ok("DELETE", "/api/v1/workspaces/ws-1", alice);
}

TEST_F(TeamServer, ExamplesFollowTheirRequestsOwner) {
  const std::string req = requestOf(alice, collectionOf(alice, "c"), "http://127.0.0.1:1/");
  const json example = {{"request_id", req}, {"name", "ok"}, {"status_code", 200}};
  EXPECT_EQ(call("POST", "/api/v1/examples", bob.token, example).status, 404);
  const std::string id = ok("POST", "/api/v1/examples", alice, example, 201)["id"];
  struct Case {
    std::string method, path;
  } cases[] = {{"GET", "/api/v1/examples/request/" + req}, {"DELETE", "/api/v1/examples/" + id}};
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, bob.token);
    EXPECT_EQ(r.status, 404) << c.path;
    EXPECT_EQ(r.body, R"({"error":"resource not found"})");
  }
  EXPECT_EQ(ok("GET", "/api/v1/examples/request/" + req, alice).size(), 1u);
  ok("DELETE", "/api/v1/examples/" + id, alice);
}

TEST_F(TeamServer, TheExecutorKeepsOutOfTheServersNetwork) {
  test::TestHttpServer inside;  // a service on the server's own loopback
  // The desktop's all-or-nothing switch does not open a team server.
  ScopedEnv allowAll("ALLOW_PRIVATE_REQUEST_TARGETS", "true");
  start();
  const std::string collection = collectionOf(alice, "probe");
  requestOf(alice, collection, inside.URL("/echo"));
  auto execute = [&](const std::string& url) {
    return ok("POST", "/api/v1/request/execute", alice, {{"method", "GET"}, {"url", url}});
  };
  // Loopback targets only: the guard's other ranges are its own tests' business.
  const std::string v6 = "http://[::1]:" + std::to_string(inside.port()) + "/echo";
  for (const std::string& url :
       {inside.URL("/echo"), "http://localhost:" + std::to_string(inside.port()) + "/echo", v6}) {
    auto r = execute(url);
    EXPECT_EQ(r["status_code"], 0) << url;
    EXPECT_NE(r.dump().find("private or reserved network targets are blocked"), std::string::npos)
        << url << ": " << r.dump();
  }
  auto run = ok("POST", "/api/v1/runner/run", alice, {{"collection_id", collection}});
  EXPECT_NE(run["results"][0]["error"].get<std::string>().find("private or reserved"),
            std::string::npos);
  EXPECT_EQ(inside.RequestCount(), 0u);

  // The setting lets listed ranges through, and only those.
  ScopedEnv allow(config::kAllowPrivateRequestRanges, " 127.0.0.0/8 , not-a-range");
  start();
  EXPECT_EQ(execute(inside.URL("/echo"))["status_code"], 200);
  EXPECT_EQ(ok("POST", "/api/v1/runner/run", alice, {{"collection_id", collection}})["passed"], 1);
  EXPECT_NE(execute(v6).dump().find("private or reserved"), std::string::npos);
  EXPECT_EQ(inside.RequestCount(), 2u);
}

TEST_F(TeamServer, ASuspendedUserIsRefusedAtOnce) {
  ScopedEnv admins("ADMIN_USER_IDS", alice.id);
  start();  // administrators are named at start-up
  ok("GET", "/api/v1/collections", bob);  // signed in and cached
  ok("GET", "/api/v1/collections", carol);
  const std::string inactive = R"({"error":"User account is not active"})";
  for (const User* who : {&bob, &carol}) {
    ok("POST", "/api/v1/admin/users/" + who->id + "/status", alice, {{"status", "suspended"}});
  }
  struct Case {
    std::string path, bearer;
  } cases[] = {{"/api/v1/collections", bob.token},
               {"/api/v1/auth/me", bob.token},
               {"/api/v1/system/diagnostics", bob.token},
               {"/api/v1/sync/status", kKey}};  // the key of a suspended creator
  for (const auto& c : cases) {
    auto r = call("GET", c.path, c.bearer);
    EXPECT_EQ(r.status, 403) << c.path << ": " << r.body;
    EXPECT_EQ(r.body, inactive) << c.path;
  }
  ok("GET", "/api/v1/collections", alice);
  ok("POST", "/api/v1/admin/users/" + bob.id + "/status", alice, {{"status", "active"}});
  ok("GET", "/api/v1/collections", bob);
}

TEST_F(TeamServer, ARemovedMemberHearsNoMoreNotices) {
  exec(
      "INSERT INTO organization_members (id, organization_id, user_id, role, status) VALUES "
      "('m3', 'org-1', $1, 'member', 'active')",
      {dave.id});
  test::WebSocketClient carolWs(srv->port(), "/api/v1/sync/ws?token=" + carol.token);
  test::WebSocketClient daveWs(srv->port(), "/api/v1/sync/ws?token=" + dave.token);
  auto push = [&](const User& who, const std::string& id) {
    auto r = call("POST", "/api/v1/sync/push", who.token,
                  {{"items",
                    {{{"item_type", "collection"},
                      {"item_id", id},
                      {"operation", "create"},
                      {"payload", {{"name", "n"}, {"organization_id", "org-1"}}}}}}});
    EXPECT_EQ(r.status, 200) << r.body;
  };
  auto notice = [](const User& sender) {
    return R"({"sender_id":")" + sender.id +
           R"(","organization_id":"org-1","event":"sync_update"})";
  };
  // Registration completes in the hub loop after the handshake.
  const auto deadline = std::chrono::steady_clock::now() + test::kSafetyNet;
  while (router->sync->hub->ClientCount() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(router->sync->hub->ClientCount(), 2u);
  push(alice, "c-1");
  EXPECT_EQ(carolWs.Read(), notice(alice));
  EXPECT_EQ(daveWs.Read(), notice(alice));

  ok("DELETE", "/api/v1/organizations/one/members/" + carol.id, alice);
  push(alice, "c-2");
  EXPECT_EQ(daveWs.Read(), notice(alice));
  // Back in the organization, Carol hears the next push; had she heard the
  // one before, it would come first (the hub keeps the order of pushes).
  exec(
      "INSERT INTO organization_members (id, organization_id, user_id, role, status) VALUES "
      "('m2b', 'org-1', $1, 'member', 'active')",
      {carol.id});
  push(dave, "c-3");
  EXPECT_EQ(carolWs.Read(), notice(dave));
}

TEST_F(TeamServer, ProjectsJoinOnlyTheCallersOrganizations) {
  const json attached = {{"name", "p"}, {"organization_id", "org-1"}};
  auto r = call("POST", "/api/v1/projects", bob.token, attached);
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(r.body, R"({"error":"not a member of this organization"})");
  ok("POST", "/api/v1/projects", carol, attached, 201);
  const std::string own = ok("POST", "/api/v1/projects", bob, {{"name", "mine"}}, 201)["id"];
  EXPECT_EQ(call("PUT", "/api/v1/projects/" + own, bob.token, attached).status, 403);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM projects WHERE organization_id = 'org-1'"), "1");
}

TEST_F(TeamServer, MentionsInAPersonalProjectReachNoOtherUser) {
  const std::string project = ok("POST", "/api/v1/projects", alice, {{"name", "solo"}}, 201)["id"];
  const std::string task =
      ok("POST", "/api/v1/tasks", alice, {{"project_id", project}, {"title", "t"}}, 201)["id"];
  ok("POST", "/api/v1/tasks/" + task + "/comments", alice,
     {{"content", "@all and @fb-bob@example.test and @bob"}}, 201);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notifications"), "0");
  EXPECT_TRUE(ok("GET", "/api/v1/notifications", bob).empty());
  // The organization's members are reached as before.
  const std::string shared = ok("POST", "/api/v1/projects", alice,
                                {{"name", "team"}, {"organization_id", "org-1"}}, 201)["id"];
  const std::string teamTask =
      ok("POST", "/api/v1/tasks", alice, {{"project_id", shared}, {"title", "t"}}, 201)["id"];
  ok("POST", "/api/v1/tasks/" + teamTask + "/comments", alice, {{"content", "@all"}}, 201);
  EXPECT_EQ(scalar("SELECT string_agg(user_id, ',') FROM notifications"), carol.id);
}

TEST_F(TeamServer, APushCountsAnOverwriteItDidNotApplyAsSkipped) {
  auto push = [&](const User& who, const char* name) {
    return call("POST", "/api/v1/sync/push", who.token,
                {{"items",
                  {{{"item_type", "collection"},
                    {"item_id", "c-1"},
                    {"operation", "update"},
                    {"payload", {{"name", name}}}},
                   {{"item_type", "environment"},
                    {"item_id", "e-1"},
                    {"operation", "update"},
                    {"payload", {{"name", name}}}}}}})
        .body;
  };
  EXPECT_EQ(push(alice, "alice's"),
            R"({"success":true,"processed":2,"skipped":0,"skipped_items":[]})");
  EXPECT_EQ(push(bob, "bob's"),
            R"({"success":true,"processed":0,"skipped":2,"skipped_items":[)"
            R"({"index":0,"item_type":"collection","item_id":"c-1","reason":"the stored row )"
            R"(belongs to another user"},{"index":1,"item_type":"environment","item_id":"e-1",)"
            R"("reason":"the stored row belongs to another user"}]})");
  EXPECT_EQ(scalar("SELECT name FROM collections WHERE id = 'c-1'"), "alice's");
  EXPECT_EQ(scalar("SELECT name FROM environments WHERE id = 'e-1'"), "alice's");
}

}  // namespace
}  // namespace velquin::api
