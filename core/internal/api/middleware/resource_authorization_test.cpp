/*
 * Checks the project access rule and the route gate against stored rows, on SQLite and again on
 * PostgreSQL. One fixture stores users, projects and records under known ids; a second builds on
 * it, placing the gate before stub handlers on a live HTTP server and sending requests as a chosen
 * user. Tables of cases then compare each decision with the expected one. Failure cases close the
 * database, so whatever needs a working query has to come before that step.
 */
#include "internal/api/middleware/resource_authorization.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "base/json.hpp"
#include "internal/caller/caller.hpp"
#include "internal/repository/work/work_store_fixture.hpp"
#include "internal/web/web_test_server.hpp"
#include "tests/harness/http_client.hpp"

namespace velquin::middleware {
namespace {

using repository::testing::engineName;

std::string upper(std::string s) {
  // std::toupper is undefined for negative values, hence the cast to unsigned char first.
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// Owner, an organization member and a stranger (a member of another
// organization); a private project and one shared with the organization,
// with one record of every kind the route table checks.
class Ownership : public repository::testing::WorkStoreTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, since the rows below are written to the database it prepares.
    WorkStoreTest::SetUp();
    for (const char* u : {"owner", "member", "stranger"})
      addUser(u, std::string(u) + "@example.com");
    addOrganization("org", "owner");
    addMember("org", "member");
    addOrganization("other-org", "stranger");
    addMember("other-org", "stranger");
    // own_ carries no organization, so only its creator gets in; shared_ carries org, which also
    // admits member. Comparing the two shows that membership counts only through the project's
    // organization.
    own_ = project("owner").ID;
    shared_ = project("owner", "org").ID;
    task_ = task(shared_).ID;
    // Needed only as the far end of the relationship row, which names two tasks.
    const std::string other = task(shared_).ID;

    // Fixed ids such as 'field' let the cases write paths as literals, while the project id is
    // generated and has to be bound. These rows name owner as their user where they have one, yet
    // member may still change them: the gate looks at the project of the row, not at its user_id.
    exec(
        "INSERT INTO custom_fields (id, project_id, name, field_type) VALUES ('field', $1, 'f', "
        "'text')",
        {shared_});
    exec(
        "INSERT INTO saved_views (id, project_id, user_id, name) VALUES ('view', $1, 'owner', "
        "'v')",
        {shared_});
    exec(
        "INSERT INTO automation_rules (id, project_id, user_id, name, trigger_type, actions) "
        "VALUES ('rule', $1, 'owner', 'r', 'task_created', '[]')",
        {shared_});
    exec(
        "INSERT INTO project_docs (id, project_id, user_id, title) VALUES ('doc', $1, 'owner', "
        "'d')",
        {shared_});
    exec(
        "INSERT INTO project_forms (id, project_id, user_id, name) VALUES ('form', $1, 'owner', "
        "'f')",
        {shared_});
    // The entry knows only its task, so a decision takes two hops: entry to task_, then task_ to
    // shared_. The relationship below is resolved the same way through its task_id.
    exec(
        "INSERT INTO time_entries (id, task_id, user_id, started_at) VALUES ('entry', $1, "
        "'owner', $2)",
        {task_, "2024-05-01 10:00:00+00:00"});
    exec(
        "INSERT INTO task_relationships (id, task_id, related_task_id, relation_type, "
        "created_by_user_id) VALUES ('rel', $1, $2, 'blocks', 'owner')",
        {task_, other});
    // Collections, requests and environments are judged by user_id alone. With owner on all three
    // rows, member is refused although the two share an organization.
    exec("INSERT INTO collections (id, user_id, name) VALUES ('col', 'owner', 'c')");
    exec(
        "INSERT INTO requests (id, collection_id, user_id, name, method, url) VALUES ('req', "
        "'col', 'owner', 'r', 'GET', 'http://x')");
    exec("INSERT INTO environments (id, user_id, name) VALUES ('env', 'owner', 'e')");
  }

  // Makes later queries through mgr_ fail, which is how the tests tell a failed check from a
  // refused one.
  void closeDatabase() { mgr_.GetDB().value()->Close(); }

  std::string own_, shared_, task_;
};

TEST_P(Ownership, CanAccessProjectDecisions) {
  addUser("invitee", "invitee@example.com");
  addMember("org", "invitee");
  // Neither role nor status narrows a membership.
  exec(sqlite() ? "UPDATE team_members SET role = 'viewer' WHERE user_id = 'invitee'"
                : "UPDATE organization_members SET role = 'viewer', status = 'invited' WHERE "
                  "user_id = 'invitee'");
  // Each refusal has its own cause: own_ has no organization for member to share, stranger belongs
  // only to other-org, and nobody has no user row at all. The last case expects ids to be compared
  // exactly; it depends on the generated id holding a letter, as upper() would otherwise return it
  // unchanged.
  struct Case {
    const char* name;
    std::string user, project;
    bool allowed;
  } cases[] = {
      {"owner, private project", "owner", own_, true},
      {"owner, shared project", "owner", shared_, true},
      {"member of the project's organization", "member", shared_, true},
      {"inactive viewer membership", "invitee", shared_, true},
      {"member, project without organization", "member", own_, false},
      {"member of another organization", "stranger", shared_, false},
      {"unknown user", "nobody", shared_, false},
      {"empty user", "", own_, false},
      {"missing project", "owner", "missing", false},
      {"project id in other letter case", "owner", upper(own_), false},
  };
  for (const auto& c : cases) {
    auto ok = CanAccessProject(mgr_, c.project, c.user);
    // A refusal is a successful result holding false, so the query's success is asserted before
    // the decision is read.
    ASSERT_TRUE(ok) << c.name << ": " << ok.error().text();
    EXPECT_EQ(*ok, c.allowed) << c.name;
  }

  // Comes last because the cases above need the database. The owner would be allowed here, so the
  // call has to report an error rather than a plain false.
  closeDatabase();
  auto failed = CanAccessProject(mgr_, shared_, "owner");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "sql: database is closed");
}

// The gate in front of stand-in handlers that answer "passed", under both
// prefixes; a test header sets the context user as AuthMiddleware would.
class Gate : public Ownership {
 protected:
  void SetUp() override {
    Ownership::SetUp();
    engine_.SetLogWriter([](std::string_view) {});
    auto passed = [](web::Context& c) { c.String(200, "passed"); };
    // The same routes are registered under both prefixes, because the gate strips either one
    // before it looks up the pattern.
    for (const char* prefix : {"/api/v1", "/api"}) {
      auto& g = engine_.Group(prefix).Group("");
      // Has to be added before the gate, which reads the caller this step sets. Without the header
      // no caller is set, and the gate answers 401.
      g.Use([](web::Context& c) {
        if (auto u = c.GetHeader("X-Test-User"); !u.empty())
          caller::SetCaller(c, caller::SignedInCaller(u));
        c.Next();
      });
      g.Use(ResourceAuthorization(mgr_));
      // Reads and writes are both registered here since /projects/:id treats them differently: GET
      // asks for project access, PUT and DELETE for ownership.
      for (const char* path : {"/projects/:id", "/tasks/:id", "/collections/:id"}) {
        g.GET(path, passed);
        g.PUT(path, passed);
        g.DELETE(path, passed);
      }
      // /projects and /notifications/stream have no entry in the gate's table, so a signed-in user
      // passes them without a record check. The others each lead to one.
      for (const char* path : {"/projects", "/projects/:id/members", "/projects/:id/dashboard",
                               "/projects/:id/tasks/stream", "/tasks/:id/activities",
                               "/requests/:id", "/requests/by-collection/:collection_id",
                               "/export/collection/:id", "/notifications/stream"}) {
        g.GET(path, passed);
      }
      // /workspaces/:id and /examples/:id carry an id but have no table entry, so they pass for
      // any signed-in user whatever the id.
      for (const char* path :
           {"/custom-fields/:field_id", "/saved-views/:view_id", "/automations/:rule_id",
            "/docs/:doc_id", "/forms/:form_id", "/time-entries/:entry_id",
            "/task-relationships/:relationship_id", "/tasks/:id/comments/:comment_id",
            "/environments/:id", "/workspaces/:id", "/examples/:id"}) {
        g.PUT(path, passed);
        g.DELETE(path, passed);
      }
      g.POST("/tasks", passed);
      g.POST("/requests/:id/revert/:version_id", passed);
    }
    // Started once the routes and middleware are in place, so no request can meet a half-built
    // engine.
    srv_ = std::make_unique<web::testing::TestServer>(engine_);
  }

  struct Answer {
    int status;
    std::string body;
  };
  // An empty user sends no header at all, which stands for a request without a caller.
  Answer call(const std::string& method, const std::string& target, const std::string& user) {
    test::HeaderList headers;
    if (!user.empty()) headers.emplace_back("X-Test-User", user);
    auto r = test::Request(srv_->port(), method, target, headers);
    return {r.status, r.body};
  }

  // Ties each status to one exact body. A 404 with other text, such as one for a path that was
  // never registered, therefore does not count as the gate's refusal. The default branch serves
  // the 500 cases.
  static std::string bodyFor(int status) {
    switch (status) {
      case 200:
        return "passed";
      case 401:
        return R"({"error":"authentication required"})";
      case 404:
        return R"({"error":"resource not found"})";
      default:
        return R"({"error":"failed to authorize resource"})";
    }
  }

  web::Engine engine_;
  // Declared after engine_ so that it is destroyed first, while the engine it serves still exists.
  std::unique_ptr<web::testing::TestServer> srv_;
};

TEST_P(Gate, RouteTableDecisions) {
  const std::string v = "/api/v1", p = v + "/projects/" + shared_, t = v + "/tasks/" + task_;
  // A missing record and a foreign one both expect 404, so the answer does not reveal which ids
  // exist. Member gets 200 for GET on the shared project but 404 for PUT, as writes need the
  // owner. The id "whatever" passes for member because only the task in that path is looked up.
  // The export route names its parameter id while its table entry says collection_id, so "export
  // by owner" also covers the fallback from one to the other.
  struct Case {
    const char* name;
    std::string method, target, user;
    int status;
  } cases[] = {
      {"no caller", "GET", t, "", 401},
      {"no caller on a route without a check", "GET", v + "/projects", "", 401},

      {"project read by owner", "GET", p, "owner", 200},
      {"project read by member", "GET", p, "member", 200},
      {"project read by stranger", "GET", p, "stranger", 404},
      {"missing project", "GET", v + "/projects/missing", "owner", 404},
      {"project update by owner", "PUT", p, "owner", 200},
      {"project update by member", "PUT", p, "member", 404},
      {"project delete by member", "DELETE", p, "member", 404},
      {"private project read by member", "GET", v + "/projects/" + own_, "member", 404},
      {"members by member", "GET", p + "/members", "member", 200},
      {"dashboard by stranger", "GET", p + "/dashboard", "stranger", 404},
      {"task stream by stranger", "GET", p + "/tasks/stream", "stranger", 404},
      {"task stream by member", "GET", p + "/tasks/stream", "member", 200},

      {"field by member", "PUT", v + "/custom-fields/field", "member", 200},
      {"field by stranger", "DELETE", v + "/custom-fields/field", "stranger", 404},
      {"missing field", "PUT", v + "/custom-fields/missing", "owner", 404},
      {"view by stranger", "PUT", v + "/saved-views/view", "stranger", 404},
      {"rule by member", "DELETE", v + "/automations/rule", "member", 200},
      {"doc by stranger", "PUT", v + "/docs/doc", "stranger", 404},
      {"form by member", "DELETE", v + "/forms/form", "member", 200},

      {"task by member", "GET", t, "member", 200},
      {"task by stranger", "GET", t, "stranger", 404},
      {"missing task", "GET", v + "/tasks/missing", "member", 404},
      {"legacy task by stranger", "GET", "/api/tasks/" + task_, "stranger", 404},
      {"legacy task by member", "DELETE", "/api/tasks/" + task_, "member", 200},
      {"activities by stranger", "GET", t + "/activities", "stranger", 404},
      {"any comment id of an allowed task", "DELETE", t + "/comments/whatever", "member", 200},
      {"comment of a foreign task", "DELETE", t + "/comments/whatever", "stranger", 404},
      {"time entry by member", "DELETE", v + "/time-entries/entry", "member", 200},
      {"time entry by stranger", "DELETE", v + "/time-entries/entry", "stranger", 404},
      {"relationship by member", "DELETE", v + "/task-relationships/rel", "member", 200},
      {"relationship by stranger", "DELETE", v + "/task-relationships/rel", "stranger", 404},
      {"missing relationship", "DELETE", v + "/task-relationships/missing", "owner", 404},

      {"collection by owner", "GET", v + "/collections/col", "owner", 200},
      {"collection by organization member", "GET", v + "/collections/col", "member", 404},
      {"request by owner", "GET", v + "/requests/req", "owner", 200},
      {"request by member", "GET", v + "/requests/req", "member", 404},
      {"revert by owner", "POST", v + "/requests/req/revert/any", "owner", 200},
      {"revert by member", "POST", v + "/requests/req/revert/any", "member", 404},
      {"requests of a collection by member", "GET", v + "/requests/by-collection/col", "member",
       404},
      {"export by owner", "GET", v + "/export/collection/col", "owner", 200},
      {"export by stranger", "GET", v + "/export/collection/col", "stranger", 404},
      {"environment by owner", "PUT", v + "/environments/env", "owner", 200},
      {"environment by member", "DELETE", v + "/environments/env", "member", 404},

      {"workspace", "DELETE", v + "/workspaces/anything", "stranger", 200},
      {"example", "DELETE", v + "/examples/anything", "stranger", 200},
      {"task creation", "POST", v + "/tasks", "stranger", 200},
      {"notification stream", "GET", v + "/notifications/stream", "stranger", 200},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.user);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // The body is compared too: "passed" proves that the stub handler ran, and the error texts
    // prove that the gate stopped the request.
    EXPECT_EQ(r.body, bodyFor(c.status)) << c.name;
  }
}

TEST_P(Gate, DatabaseFailureIs500AndUncheckedRoutesRunNoQuery) {
  // Closed after SetUp has stored its rows and started the server, so only the gate's own queries
  // can fail.
  closeDatabase();
  // GET and PUT on a project fail in different checks, access and ownership, and the custom field
  // already fails while its project is being looked up. The two 200 rows have no table entry; they
  // pass with the database closed, which shows that the gate asks it nothing for them.
  struct Case {
    std::string method, target;
    int status;
  } cases[] = {
      {"GET", "/api/v1/tasks/" + task_, 500},
      {"GET", "/api/projects/" + shared_, 500},
      {"PUT", "/api/v1/projects/" + shared_, 500},
      {"PUT", "/api/v1/custom-fields/field", 500},
      {"GET", "/api/v1/collections/col", 500},
      {"DELETE", "/api/v1/workspaces/anything", 200},
      {"POST", "/api/v1/tasks", 200},
  };
  for (const auto& c : cases) {
    // The caller is owner, who would pass each of these checks on a working database, so a 500 can
    // come only from the failed query.
    auto r = call(c.method, c.target, "owner");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    EXPECT_EQ(r.body, bodyFor(c.status)) << c.target;
  }
}

// The string is the engine a test runs on, so each test body runs once per engine. Gate is a suite
// of its own and needs its own line, although it derives from Ownership.
INSTANTIATE_TEST_SUITE_P(Engines, Ownership, ::testing::Values("sqlite", "postgres"), engineName);
INSTANTIATE_TEST_SUITE_P(Engines, Gate, ::testing::Values("sqlite", "postgres"), engineName);

}  // namespace
}  // namespace velquin::middleware
