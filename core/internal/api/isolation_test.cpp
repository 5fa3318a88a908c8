// Every route of a team server that names a record, in its path, query or
// body, keeps that record to those who may reach it. The case table is
// checked against the router's own route list: a route that is neither a
// case nor listed as naming no record fails the run, so a new route cannot
// slip past. Alice's records live in organization "one"; Bob (signed in,
// no organization) and an access key of organization "two" (Alice's own
// key, so only the organization differs) are refused them, nothing changes,
// and Alice still succeeds afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "internal/api/team_server_fixture.hpp"

namespace velquin::api {
namespace {

using namespace team;

// The plain token is sent as the bearer, while SetUp stores only its hash. The token_prefix
// written there repeats this token's first twelve characters, so a new value here needs a new
// prefix in that insert.
constexpr const char* kOtherKey =
    "atk_ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
// Stored as k3 in org-1 and never sent as a bearer. It gives the revoke case a key of its own to
// use up, apart from k1, which the access key deletion takes.
constexpr const char* kThirdKey =
    "atk_0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Routes that name no record: they act on the caller's own rows (or make
// new ones), serve no one in particular, or take a secret that is its own
// capability. "*" stands for every method.
const std::set<std::pair<std::string, std::string>>& namesNoRecord() {
  // Entries are compared as exact strings after routeOf has cut the prefix, so parameter names
  // such as ":session_id" must be spelled as the router has them. Built once, on the first call.
  static const std::set<std::pair<std::string, std::string>> routes = {
      // Open to all.
      {"GET", "/health"},
      {"GET", "/public/config"},
      {"GET", "/setup/check"},
      {"GET", "/sync/status"},
      {"POST", "/auth/login"},
      {"POST", "/auth/register"},
      {"POST", "/auth/exchange"},
      {"POST", "/auth/verify-key"},
      // A secret that is its own capability.
      {"GET", "/auth/exchange/:session_id"},
      {"GET", "/invitations/:token"},
      {"POST", "/invitations/:token/accept"},
      {"POST", "/invitations/:token/decline"},
      {"*", "/mock/:mock_id"},
      {"*", "/mock/:mock_id/*path"},
      // The caller's own rows, or new ones.
      {"GET", "/auth/me"},
      {"PUT", "/auth/profile"},
      {"POST", "/auth/onboarding/complete"},
      {"GET", "/collections"},
      {"GET", "/environments"},
      {"POST", "/environments"},
      {"GET", "/history"},
      {"DELETE", "/history"},
      {"POST", "/import/postman"},
      {"GET", "/workspaces"},
      {"GET", "/projects"},
      {"GET", "/notifications"},
      {"GET", "/notifications/stream"},
      {"PUT", "/notifications/read-all"},
      {"GET", "/mock-servers"},
      {"POST", "/request/execute"},
      {"POST", "/teams"},
      {"GET", "/organizations"},
      {"POST", "/organizations"},
      {"GET", "/invitations/pending"},
      {"GET", "/keys"},
      {"GET", "/sync/pull"},
      {"GET", "/sync/ws"},
      {"GET", "/system/diagnostics"},
      {"POST", "/ai/generate"},
      // The administrators' views of everyone.
      {"GET", "/admin/stats"},
      {"GET", "/admin/users"},
      {"GET", "/admin/organizations"},
      {"GET", "/admin/audit-logs"},
  };
  return routes;
}

// Where a caller may write: its own collection, project, task, document,
// request and mock server, in its organization when it has one.
struct Place {
  // An empty org means the records belong to no organization. The push cases test for that and
  // then leave organization_id out of the payload.
  std::string collection, project, task, doc, request, mock, org;
};

struct Call {
  // The prefix is added by the test loop, so one case can be sent under both prefixes.
  std::string path;  // after /api/v1 or /api
  // Stays null for calls that carry no body, which is what the at() helper in cases() produces.
  json body = nullptr;
};

// The trailing statuses may be left out. {"GET", "/projects/:id", at(P), 200} expects 200 for
// Alice and 404 for both intruders, while a case ending in 201, 404, 403 overrides the key's
// status alone.
struct Case {
  std::string method, route;  // the route as registered, after its prefix
  // Called afresh for each caller with that caller's own place, so a case can mix a record the
  // caller may write with one of Alice's. Cases that only touch Alice's records ignore the
  // argument.
  std::function<Call(const Place&)> make;
  int owner;          // Alice's status; 0: not called (a stream that stays open)
  int intruder = 404;  // Bob's
  int key = 404;       // the key of organization "two"
};

// SetUp fills the fields with the ids of real records, cases() turns those ids into calls, and
// fingerprint() tells whether a call changed the database. The order is fixed: cases() and
// fingerprint() both use values that exist only once SetUp has run.
class Isolation : public TeamServer {
 protected:
  void SetUp() override {
    TeamServer::SetUp();
    // A fatal failure in the base SetUp only returns from that function. Without this check the
    // inserts below would go on without the server and users they depend on.
    if (HasFatalFailure()) return;
    // The organization goes in before its member row, its key and its place, since all three refer
    // to org-2 by id.
    exec("INSERT INTO organizations (id, name, slug, owner_id) VALUES ('org-2', 'Two', 'two', $1)",
         {alice.id});
    exec(
        "INSERT INTO organization_members (id, organization_id, user_id, role, status) VALUES "
        "('m9', 'org-2', $1, 'owner', 'active')",
        {alice.id});
    // The table holds the hash of the token, so the test sends kOtherKey itself and the row is
    // looked up by what hashAccessToken makes of it.
    exec(
        "INSERT INTO organization_access_keys (id, organization_id, name, token, token_prefix, "
        "created_by) VALUES ('k2', 'org-2', 'two', $1, 'atk_ffeeddcc', $2)",
        {middleware::hashAccessToken(kOtherKey), alice.id});
    exec(
        "INSERT INTO organization_access_keys (id, organization_id, name, token, token_prefix, "
        "created_by) VALUES ('k3', 'org-1', 'three', $1, 'atk_0f1e2d3c', $2)",
        {middleware::hashAccessToken(kThirdKey), alice.id});
    // Two places in the same organization, because some cases join the caller's own record to one
    // in mine. With a single place Alice would put a collection under itself, or relate a task to
    // itself, and her success would prove nothing.
    mine = placeOf(alice, "org-1");
    ownersPlace = placeOf(alice, "org-1");
    bobs = placeOf(bob, "");
    // Created with Alice's own token rather than the key, but inside org-2, so these are the
    // records the second key may write to.
    keys2 = placeOf(alice, "org-2");

    // Alice's records in organization "one", beyond her place.
    const std::string p = "/api/v1";
    env = ok("POST", p + "/environments", alice, {{"name", "e"}, {"variables", {{"pw", "s"}}}},
             201)["id"];
    // The create call above names no organization, so the row is moved into org-1 directly. The
    // requests and collections in placeOf are handled the same way.
    exec("UPDATE environments SET organization_id = 'org-1' WHERE id = $1", {env});
    // The edit changes the method and the URL before the version list is read, because the next
    // statement takes entry 0 of that list and the revert case builds its path from it.
    ok("PUT", p + "/requests/" + mine.request, alice,
       {{"name", "r"}, {"method", "POST"}, {"url", "http://127.0.0.1:1/v2"}});
    version = ok("GET", p + "/requests/" + mine.request + "/versions", alice)[0]["id"];
    example = ok("POST", p + "/examples", alice,
                 {{"request_id", mine.request}, {"name", "x"}, {"status_code", 200}}, 201)["id"];
    // The id is chosen by the client here, which is what lets a later case post the same id again
    // as someone else.
    ok("POST", p + "/workspaces", alice, {{"id", "ws-a"}, {"name", "w"}, {"type", "personal"}});
    // A second task in the same project, so a relationship can have two different ends that are
    // both Alice's. SetUp links them with "blocks" and the case later adds "relates", so the two
    // links differ in type.
    otherTask = taskIn(alice, mine.project);
    comment = ok("POST", p + "/tasks/" + mine.task + "/comments", alice, {{"content", "c"}},
                 201)["id"];
    field = ok("POST", p + "/projects/" + mine.project + "/custom-fields", alice,
               {{"name", "f"}, {"field_type", "text"}}, 201)["id"];
    ok("PUT", p + "/tasks/" + mine.task + "/custom-field-values", alice,
       {{"field_id", field}, {"value", "v"}});
    view = ok("POST", p + "/projects/" + mine.project + "/saved-views", alice, {{"name", "v"}},
              201)["id"];
    rule = ok("POST", p + "/projects/" + mine.project + "/automations", alice,
              {{"name", "a"}, {"trigger_type", "status_changed"}, {"actions", "[]"}}, 201)["id"];
    form = ok("POST", p + "/projects/" + mine.project + "/forms", alice, {{"name", "f"}},
              201)["id"];
    entry = ok("POST", p + "/tasks/" + mine.task + "/time-entries", alice,
               {{"duration_seconds", 60}}, 201)["id"];
    relationship = ok("POST", p + "/tasks/" + mine.task + "/relationships", alice,
                      {{"related_task_id", otherTask}, {"relation_type", "blocks"}}, 201)["id"];
    // The fixed id n-a is repeated in the path of the case that marks a notification as read.
    exec(
        "INSERT INTO notifications (id, user_id, type, title) VALUES ('n-a', $1, 'mention', 't')",
        {alice.id});

    // Each entry is a method with its full pattern, so a route registered under both prefixes
    // appears twice.
    for (const auto& r : router->engine->Routes()) routes.insert({r.Method, r.Path});
    std::string sql;
    // The table list comes from the catalogue, so a new table joins the fingerprint without a
    // change here. The three tables named in the filter are not part of it, so a row changing
    // there does not fail a comparison. The fixed order keeps the text comparable from call to
    // call.
    auto tables = mgr.Query(
        "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() "
        "AND table_type = 'BASE TABLE' AND table_name NOT IN ('audit_logs', 'users', "
        "'organization_access_keys') ORDER BY 1");
    ASSERT_TRUE(tables) << tables.error().text();
    for (const auto& row : tables->rows) {
      const std::string t = row[0].AsText();
      if (!sql.empty()) sql += " || ";
      // Each table adds its name, row count and a hash of its rows, so an empty forms table gives
      // "forms:0:;". Without COALESCE the hash of no rows would be NULL and would turn the whole
      // concatenation into NULL. Sorting the rows by their text keeps the hash the same when only
      // their physical order differs.
      sql += "(SELECT '" + t + ":' || COUNT(*) || ':' || COALESCE(md5(string_agg(x::text, '|' "
             "ORDER BY x::text)), '') || ';' FROM " + t + " x)";
    }
    // Everything is read by one SELECT, so all tables are seen at the same moment rather than one
    // after another.
    fingerprintSQL = "SELECT " + sql;
  }

  // A collection with a request and a mock server over it, a project with
  // a task and a document, all in `org` when one is given.
  Place placeOf(const User& who, const std::string& org) {
    const std::string p = "/api/v1";
    Place pl;
    pl.org = org;
    pl.collection = ok("POST", p + "/collections", who, {{"name", "c"}}, 201)["id"];
    pl.request = ok("POST", p + "/requests", who,
                    {{"name", "r"}, {"method", "GET"}, {"url", "http://127.0.0.1:1/"},
                     {"collection_id", pl.collection}},
                    201)["id"];
    // The project takes its organization from the request body, unlike the collection and request,
    // whose rows are updated afterwards. For Bob the field is left out and the project is
    // personal.
    json project = {{"name", "p"}};
    if (!org.empty()) {
      project["organization_id"] = org;
      // Runs before the mock server is created, so the collection already belongs to the
      // organization when a server is set up over it.
      exec("UPDATE collections SET organization_id = $1 WHERE id = $2", {org, pl.collection});
      exec("UPDATE requests SET organization_id = $1 WHERE id = $2", {org, pl.request});
    }
    pl.mock = ok("POST", p + "/mock-servers", who, {{"collection_id", pl.collection}, {"name", "m"}},
                 201)["id"];
    pl.project = ok("POST", p + "/projects", who, project, 201)["id"];
    pl.task = taskIn(who, pl.project);
    // The document is linked to the place's own task, so project, task and document all belong
    // together from the start.
    pl.doc = ok("POST", p + "/projects/" + pl.project + "/docs", who,
                {{"title", "d"}, {"task_id", pl.task}}, 201)["id"];
    return pl;
  }
  std::string taskIn(const User& who, const std::string& project) {
    // Only the project is named. The task's organization is not sent, which is why the second test
    // can try to move a task between organizations by changing its project alone.
    return ok("POST", "/api/v1/tasks", who, {{"project_id", project}, {"title", "t"}}, 201)["id"];
  }

  std::string fingerprint() {
    // Runs the statement built at the end of SetUp. The result is only ever compared with another
    // one taken in the same test, so its exact text does not matter.
    auto r = mgr.QueryRow(fingerprintSQL);
    return r ? (*r)[0].AsText() : "<failed: " + r.error().text() + ">";
  }

  // The route of a registered pattern, after its prefix.
  static std::string routeOf(const std::string& path) {
    // The longer prefix has to be tried first, since "/api/" also matches "/api/v1/tasks" and
    // would leave "/v1/tasks".
    for (const char* prefix : {"/api/v1/", "/api/"}) {
      const std::string pre(prefix);
      // One less than the prefix length keeps the slash: "/api/v1/" has 8 characters, so
      // "/api/v1/tasks/:id" is cut at 7 and gives "/tasks/:id".
      if (path.starts_with(pre)) return path.substr(pre.size() - 1);
    }
    // A pattern without either prefix is returned whole and must then match a listed route as it
    // stands.
    return path;
  }

  std::vector<Case> cases();

  // Alice's records, and a place of hers apart from them; Bob's; the key's.
  Place mine, ownersPlace, bobs, keys2;
  std::string env, version, example, otherTask, comment, field, view, rule, form, entry,
      relationship;
  std::set<std::pair<std::string, std::string>> routes;  // method, full pattern
  std::string fingerprintSQL;
  // A member is constructed before SetUp runs, so the server started there already sees this
  // setting. The test that needs an administrator names one in its own ScopedEnv and starts the
  // server again.
  ScopedEnv admins{"ADMIN_USER_IDS", std::nullopt};
};

// Reads and writes first, deletions last, dependents before what they hang on.
std::vector<Case> Isolation::cases() {
  // For calls that are the same for every caller and carry no body. The path is captured by value
  // because the returned function outlives this parameter.
  auto at = [](std::string path) {
    return [path](const Place&) { return Call{path}; };
  };
  const json task = {{"project_id", mine.project}, {"title", "t2"}};
  const json named = {{"name", "n"}};
  const json req = {{"name", "r"}, {"method", "GET"}, {"url", "http://127.0.0.1:1/"}};
  // Takes the json by value, so the shared bodies named and req stay as they are for the other
  // cases.
  auto with = [](json j, const char* k, const std::string& v) {
    j[k] = v;
    return j;
  };
  // These paths are fixed when the table is built, while lambdas that read mine or env through
  // this do so when called. Either way the cases must not outlive the fixture.
  const std::string P = "/projects/" + mine.project, T = "/tasks/" + mine.task;
  const std::string C = "/collections/" + mine.collection, R = "/requests/" + mine.request;
  // The order matters because Alice really performs each case and the next one starts from what
  // she left. A case placed after the deletion of its record would find nothing and fail for her.
  return {
      // Projects and what hangs off them.
      {"POST", "/projects", [=](const Place&) {
         // The body names an organization and no existing record, so both intruders are expected
         // to get 403 instead of the default 404.
         return Call{"/projects", {{"name", "p"}, {"organization_id", "org-1"}}};
       }, 201, 403, 403},
      {"GET", "/projects/:id", at(P), 200},
      {"PUT", "/projects/:id", [=, this](const Place&) {
         // The body repeats organization_id because an update without it means taking the project
         // out of its organization, a move the second test expects to be refused to a key.
         return Call{P, {{"name", "p2"}, {"organization_id", "org-1"}}};
       }, 200},
      {"GET", "/projects/:id/members", at(P + "/members"), 200},
      {"GET", "/projects/:id/custom-fields", at(P + "/custom-fields"), 200},
      {"POST", "/projects/:id/custom-fields", [=, this](const Place&) {
         return Call{P + "/custom-fields", {{"name", "g"}, {"field_type", "text"}}};
       }, 201},
      {"GET", "/projects/:id/saved-views", at(P + "/saved-views"), 200},
      {"POST", "/projects/:id/saved-views", [=, this](const Place&) {
         return Call{P + "/saved-views", named};
       }, 201},
      {"GET", "/projects/:id/automations", at(P + "/automations"), 200},
      {"POST", "/projects/:id/automations", [=, this](const Place&) {
         // actions is sent as a string holding a JSON array, not as an array.
         return Call{P + "/automations",
                     {{"name", "a"}, {"trigger_type", "status_changed"}, {"actions", "[]"}}};
       }, 201},
      {"GET", "/projects/:id/dashboard", at(P + "/dashboard"), 200},
      {"GET", "/projects/:id/docs", at(P + "/docs"), 200},
      {"POST", "/projects/:id/docs", [=, this](const Place&) {
         return Call{P + "/docs", {{"title", "d"}}};
       }, 201},
      // A document in the caller's own project, linked to Alice's task.
      {"POST", "/projects/:id/docs", [=, this](const Place& own) {
         // The project in the path is one the intruder may write to, so a 404 here can only be
         // owed to the task named in the body.
         return Call{"/projects/" + own.project + "/docs", {{"title", "d"}, {"task_id", mine.task}}};
       }, 201},
      {"GET", "/projects/:id/forms", at(P + "/forms"), 200},
      {"POST", "/projects/:id/forms", [=, this](const Place&) { return Call{P + "/forms", named}; }, 201},
      {"GET", "/projects/:id/tasks", at(P + "/tasks"), 200},
      {"GET", "/projects/:id/tasks/stream", at(P + "/tasks/stream"), 0},
      {"PUT", "/custom-fields/:field_id", [=, this](const Place&) {
         return Call{"/custom-fields/" + field, {{"name", "f2"}, {"field_type", "text"}}};
       }, 200},
      {"PUT", "/saved-views/:view_id", [=, this](const Place&) {
         return Call{"/saved-views/" + view, named};
       }, 200},
      {"PUT", "/automations/:rule_id", [=, this](const Place&) {
         return Call{"/automations/" + rule,
                     {{"name", "a2"}, {"trigger_type", "status_changed"}, {"actions", "[]"}}};
       }, 200},
      {"PUT", "/docs/:doc_id", [=, this](const Place&) {
         return Call{"/docs/" + mine.doc, {{"title", "d2"}}};
       }, 200},
      // The caller's own document, linked to Alice's task.
      {"PUT", "/docs/:doc_id", [=, this](const Place& own) {
         return Call{"/docs/" + own.doc, {{"title", "d2"}, {"task_id", mine.task}}};
       }, 200},
      {"PUT", "/forms/:form_id", [=, this](const Place&) { return Call{"/forms/" + form, named}; }, 200},

      // Tasks.
      {"POST", "/tasks", [=, this](const Place&) { return Call{"/tasks", task}; }, 201, 404, 403},
      {"GET", "/tasks/:id", at(T), 200},
      {"PUT", "/tasks/:id", [=, this](const Place&) { return Call{T, task}; }, 200},
      // The caller's own task moved into Alice's project.
      {"PUT", "/tasks/:id", [=, this](const Place& own) {
         // For Alice this moves the task of ownersPlace, so mine.task stays where it is for the
         // cases and deletions that follow.
         return Call{"/tasks/" + own.task, {{"project_id", mine.project}, {"title", "t"}}};
       }, 200},
      {"GET", "/tasks/:id/comments", at(T + "/comments"), 200},
      {"POST", "/tasks/:id/comments", [=, this](const Place&) {
         return Call{T + "/comments", {{"content", "c2"}}};
       }, 201},
      {"GET", "/tasks/:id/activities", at(T + "/activities"), 200},
      {"GET", "/tasks/:id/custom-field-values", at(T + "/custom-field-values"), 200},
      {"PUT", "/tasks/:id/custom-field-values", [=, this](const Place&) {
         // SetUp stored "v" for this field, so "w" makes a write that slipped through visible in
         // the fingerprint.
         return Call{T + "/custom-field-values", {{"field_id", field}, {"value", "w"}}};
       }, 200},
      // A value of Alice's field on the caller's own task.
      {"PUT", "/tasks/:id/custom-field-values", [=, this](const Place& own) {
         // The earlier move has already put Alice's own task into mine.project, which owns this
         // field, so for her the field and the task share a project by now.
         return Call{"/tasks/" + own.task + "/custom-field-values",
                     {{"field_id", field}, {"value", "w"}}};
       }, 200},
      {"GET", "/tasks/:id/time-entries", at(T + "/time-entries"), 200},
      {"POST", "/tasks/:id/time-entries", [=, this](const Place&) {
         // Gives a start and an end one minute apart, where the entry made in SetUp gave
         // duration_seconds of 60, so both ways of logging time are used.
         return Call{T + "/time-entries", {{"started_at", "2020-01-01T00:00:00Z"},
                                           {"ended_at", "2020-01-01T00:01:00Z"}}};
       }, 201},
      {"GET", "/tasks/:id/relationships", at(T + "/relationships"), 200},
      {"POST", "/tasks/:id/relationships", [=, this](const Place&) {
         return Call{T + "/relationships",
                     {{"related_task_id", otherTask}, {"relation_type", "relates"}}};
       }, 201},
      // The caller's own task related to Alice's.
      {"POST", "/tasks/:id/relationships", [=, this](const Place& own) {
         // Here the intruder owns the task in the path and only the other end of the link is
         // Alice's.
         return Call{"/tasks/" + own.task + "/relationships",
                     {{"related_task_id", mine.task}, {"relation_type", "relates"}}};
       }, 201},

      // Collections, requests, environments, examples, exports.
      {"GET", "/collections/:id", at(C), 200},
      {"PUT", "/collections/:id", [=, this](const Place&) { return Call{C, named}; }, 200},
      // A new collection, and the caller's own one, put under Alice's.
      {"POST", "/collections", [=, this](const Place&) {
         return Call{"/collections", with(named, "parent_id", mine.collection)};
       }, 201, 404, 403},
      {"PUT", "/collections/:id", [=, this](const Place& own) {
         // The caller may rename this collection, so the refusal has to come from parent_id and
         // must also keep the new name from being stored.
         return Call{"/collections/" + own.collection, with(named, "parent_id", mine.collection)};
       }, 200},
      {"GET", "/requests/by-collection/:collection_id",
       at("/requests/by-collection/" + mine.collection), 200},
      {"GET", "/requests/:id", at(R), 200},
      {"PUT", "/requests/:id", [=, this](const Place&) { return Call{R, req}; }, 200},
      // A new request, and the caller's own one, naming Alice's collection.
      {"POST", "/requests", [=, this](const Place&) {
         return Call{"/requests", with(req, "collection_id", mine.collection)};
       }, 201, 404, 403},
      {"PUT", "/requests/:id", [=, this](const Place& own) {
         return Call{"/requests/" + own.request, with(req, "collection_id", mine.collection)};
       }, 200},
      {"GET", "/requests/:id/versions", at(R + "/versions"), 200},
      {"POST", "/requests/:id/revert/:version_id", at(R + "/revert/" + version), 200},
      {"PUT", "/environments/:id", [=, this](const Place&) {
         return Call{"/environments/" + env, named};
       }, 200},
      {"GET", "/export/collection/:id", at("/export/collection/" + mine.collection), 200},
      {"POST", "/examples", [=, this](const Place&) {
         return Call{"/examples", {{"request_id", mine.request}, {"name", "y"}, {"status_code", 201}}};
       }, 201, 404, 403},
      {"GET", "/examples/request/:request_id", at("/examples/request/" + mine.request), 200, 404,
       403},
      {"POST", "/workspaces", [=, this](const Place&) {
         // The id is the one Alice's workspace got in SetUp, so the call addresses an existing
         // record and she gets 200, not 201. If an intruder's call were applied, the name "taken"
         // would show in the fingerprint.
         return Call{"/workspaces", {{"id", "ws-a"}, {"name", "taken"}, {"type", "personal"}}};
       }, 200, 404, 403},
      {"POST", "/runner/run", [=, this](const Place&) {
         // The requests in this collection point at the loopback address, so Alice's run stays on
         // this machine.
         return Call{"/runner/run", {{"collection_id", mine.collection}}};
       }, 200, 404, 403},

      // Mock servers: over Alice's collection, with Alice's environment, or hers.
      {"POST", "/mock-servers", [=, this](const Place&) {
         return Call{"/mock-servers", {{"collection_id", mine.collection}, {"name", "m"}}};
       }, 201, 404, 403},
      {"POST", "/mock-servers", [=, this](const Place& own) {
         // The collection is the caller's own, so only the environment stands between the intruder
         // and a new mock server.
         return Call{"/mock-servers",
                     {{"collection_id", own.collection}, {"name", "m"}, {"environment_id", env}}};
       }, 201, 404, 403},
      {"GET", "/mock-servers/collection/:collection_id",
       at("/mock-servers/collection/" + mine.collection), 200},
      {"PUT", "/mock-servers/:id", [=, this](const Place&) {
         return Call{"/mock-servers/" + mine.mock, named};
       }, 200},
      {"PUT", "/mock-servers/:id", [=, this](const Place& own) {
         return Call{"/mock-servers/" + own.mock, with(named, "environment_id", env)};
       }, 200},

      // Notifications, sync, keys, administration, organizations.
      // The store answers another's notification as it does an unknown one.
      {"PUT", "/notifications/:notification_id/read", at("/notifications/n-a/read"), 200, 500,
       403},
      // A push over Alice's collection is skipped, not applied.
      {"POST", "/sync/push", [=, this](const Place&) {
         // The extra pair of braces makes items an array with one object in it. Every caller gets
         // 200, so the status says nothing about an intruder's push, and the unchanged fingerprint
         // is what proves that it was skipped.
         return Call{"/sync/push", {{"items", {{{"item_type", "collection"},
                                                {"item_id", mine.collection},
                                                {"operation", "update"},
                                                {"payload", {{"name", "taken"}}}}}}}};
       }, 200, 200, 200},
      // So is a new collection pushed under Alice's, in the caller's organization if any.
      {"POST", "/sync/push", [=, this](const Place& own) {
         json payload = with(named, "parent_id", mine.collection);
         // The key sends org-2 and Alice org-1, while Bob's payload has no organization at all.
         // Building item_id from the caller's own collection gives each caller a different id.
         if (!own.org.empty()) payload["organization_id"] = own.org;
         return Call{"/sync/push", {{"items", {{{"item_type", "collection"},
                                                {"item_id", "under-" + own.collection},
                                                {"operation", "create"},
                                                {"payload", payload}}}}}};
       }, 200, 200, 200},
      // And a new request pushed into Alice's collection.
      {"POST", "/sync/push", [=, this](const Place& own) {
         // The collection_id inside the payload is the only thing here that belongs to Alice. As
         // with the other pushes, the fingerprint decides the case for intruders.
         json payload = {{"name", "r"}, {"collection_id", mine.collection}, {"method", "GET"},
                         {"url", "/"}};
         if (!own.org.empty()) payload["organization_id"] = own.org;
         return Call{"/sync/push", {{"items", {{{"item_type", "request"},
                                                {"item_id", "in-" + own.collection},
                                                {"operation", "create"},
                                                {"payload", payload}}}}}};
       }, 200, 200, 200},
      {"POST", "/keys/generate", [=, this](const Place&) {
         // organization_id holds the slug "one" here, unlike the project bodies, which use the id
         // org-1.
         return Call{"/keys/generate", {{"name", "k"}, {"organization_id", "one"}}};
       }, 201, 403, 403},
      // Statistics are kept for no key, so every caller reads the same zeros.
      {"GET", "/keys/:id/stats", at("/keys/k1/stats"), 200, 200, 403},
      {"POST", "/admin/users/:id/status", [=, this](const Place&) {
         // Alice's success in this case and the next depends on ADMIN_USER_IDS naming her when the
         // server starts.
         return Call{"/admin/users/" + carol.id + "/status", {{"status", "active"}}};
       }, 200, 403, 403},
      {"POST", "/admin/organizations/:id/plan", [=, this](const Place&) {
         return Call{"/admin/organizations/org-1/plan", {{"plan", "pro"}}};
       }, 200, 403, 403},
      // The organization routes take ID tokens only: a key is refused at the door.
      {"GET", "/organizations/:slug", at("/organizations/one"), 200, 403, 401},
      {"PUT", "/organizations/:slug", [=, this](const Place&) {
         // Only the name changes, so the later cases still reach the organization by the slug
         // "one".
         return Call{"/organizations/one", {{"name", "Uno"}}};
       }, 200, 403, 401},
      {"GET", "/organizations/:slug/members", at("/organizations/one/members"), 200, 403, 401},
      {"POST", "/organizations/:slug/members/invite", [=, this](const Place&) {
         return Call{"/organizations/one/members/invite",
                     {{"email", "eve@example.test"}, {"role", "member"}}};
       }, 201, 403, 401},
      {"PUT", "/organizations/:slug/members/:user_id/role", [=, this](const Place&) {
         // Carol has to be a member still, so this comes before the deletion that removes her from
         // the organization.
         return Call{"/organizations/one/members/" + carol.id + "/role", {{"role", "admin"}}};
       }, 200, 403, 401},
      {"GET", "/organizations/:slug/access-keys", at("/organizations/one/access-keys"), 200, 403,
       401},
      {"POST", "/organizations/:slug/access-keys", [=, this](const Place&) {
         return Call{"/organizations/one/access-keys", named};
       }, 201, 403, 401},

      // Deletions.
      {"DELETE", "/tasks/:id/comments/:comment_id", at(T + "/comments/" + comment), 200},
      {"DELETE", "/time-entries/:entry_id", at("/time-entries/" + entry), 200},
      {"DELETE", "/task-relationships/:relationship_id",
       at("/task-relationships/" + relationship), 200},
      {"DELETE", "/custom-fields/:field_id", at("/custom-fields/" + field), 200},
      {"DELETE", "/saved-views/:view_id", at("/saved-views/" + view), 200},
      {"DELETE", "/automations/:rule_id", at("/automations/" + rule), 200},
      {"DELETE", "/docs/:doc_id", at("/docs/" + mine.doc), 200},
      {"DELETE", "/forms/:form_id", at("/forms/" + form), 200},
      {"DELETE", "/tasks/:id", at(T), 200},
      {"DELETE", "/projects/:id", at(P), 200},
      {"DELETE", "/examples/:id", at("/examples/" + example), 200, 404, 403},
      {"DELETE", "/mock-servers/:id", at("/mock-servers/" + mine.mock), 200},
      {"DELETE", "/requests/:id", at(R), 200},
      {"DELETE", "/collections/:id", at(C), 200},
      {"DELETE", "/environments/:id", at("/environments/" + env), 200},
      {"DELETE", "/workspaces/:id", at("/workspaces/ws-a"), 200, 404, 403},
      {"POST", "/keys/:id/revoke", at("/keys/k3/revoke"), 200, 400, 403},
      {"DELETE", "/organizations/:slug/access-keys/:id", at("/organizations/one/access-keys/k1"),
       200, 403, 401},
      {"DELETE", "/organizations/:slug/members/:user_id",
       at("/organizations/one/members/" + carol.id), 200, 403, 401},
      {"DELETE", "/organizations/:slug", at("/organizations/one"), 200, 403, 401},
  };
}

// First compares the case table with the router's list in both directions, then plays each case as
// Bob, as the key and finally as Alice. The checks are non-fatal, so one run reports every route
// and case that is wrong.
TEST_F(Isolation, EveryRouteThatNamesARecordKeepsItToThoseWhoMayReachIt) {
  // Has to stand before start(), and lasts to the end of the test.
  ScopedEnv admin("ADMIN_USER_IDS", alice.id);
  start();  // administrators are named at start-up
  const auto table = cases();

  // The table and the router agree: every route is a case or names no record.
  std::set<std::pair<std::string, std::string>> covered;
  for (const auto& c : table) {
    covered.insert({c.method, c.route});
    // One prefix is enough, since a route need not be registered under both.
    EXPECT_TRUE(routes.contains({c.method, "/api/v1" + c.route}) ||
                routes.contains({c.method, "/api" + c.route}))
        << "a case for a route the router does not have: " << c.method << " " << c.route;
  }
  const auto& none = namesNoRecord();
  for (const auto& [method, path] : routes) {
    // Both prefixed forms of a route come down to the same text here, so a single case or list
    // entry covers the two.
    const std::string route = routeOf(path);
    if (covered.contains({method, route}) || none.contains({method, route}) ||
        none.contains({"*", route}))
      continue;
    ADD_FAILURE() << "no isolation case for " << method << " " << path
                  << ": add one, or list it among the routes that name no record";
  }

  // Carries the key in the place of a token, so the key goes through the same call helper as a
  // signed-in user.
  const User key{kOtherKey, alice.id};
  for (const auto& c : table) {
    struct Intruder {
      const char* name;
      const User* who;
      const Place* own;
      int status;
    } intruders[] = {{"bob", &bob, &bobs, c.intruder}, {"key of two", &key, &keys2, c.key}};
    for (const auto& in : intruders) {
      // Built from the intruder's own place, so any record of its own that the call names is one
      // it may write to.
      const Call call = c.make(*in.own);
      for (const char* prefix : {"/api/v1", "/api"}) {
        // Skips a prefix the route is not registered under, which would otherwise answer for an
        // unknown route and could pass for a refusal.
        if (!routes.contains({c.method, prefix + c.route})) continue;
        // Taken anew before every call, so a change is charged to the call that made it and not to
        // an earlier one.
        const std::string before = fingerprint();
        auto r = this->call(c.method, prefix + call.path, in.who->token, call.body);
        EXPECT_EQ(r.status, in.status)
            << in.name << ": " << c.method << " " << prefix << call.path << ": " << r.body;
        // Checked whatever the status was, so a call that answers 404 but has already written
        // something still fails.
        EXPECT_EQ(fingerprint(), before)
            << in.name << " changed something: " << c.method << " " << prefix << call.path;
      }
    }
    // Placed after the intruders, so a stream is still checked for refusal. Only Alice's call is
    // left out, as it would not return.
    if (c.owner == 0) continue;
    // Alice comes last in each case. If she deleted a task first, the intruders' 404 would only
    // show that it was gone. She calls under one prefix alone, because a deletion can succeed just
    // once.
    const Call call = c.make(ownersPlace);
    auto r = this->call(c.method, "/api/v1" + call.path, alice.token, call.body);
    EXPECT_EQ(r.status, c.owner) << "alice: " << c.method << " " << call.path << ": " << r.body;
  }
  // The two numbers need not match: a route counts once per prefix, and several cases may share a
  // route.
  std::cout << routes.size() << " routes registered, " << table.size() << " isolation cases\n";
}

// Moves that take a record out of its organization: a key may not move an
// organization's task into its creator's own project, nor write a project
// out of its organization; a member may not move the organization's task
// into a project of her own.
TEST_F(Isolation, RecordsOfAnOrganizationStayInIt) {
  // Without organization_id the project is Alice's own. It is the target the key must not reach,
  // and later the source of a task she may move.
  const std::string personal =
      ok("POST", "/api/v1/projects", alice, {{"name", "own"}}, 201)["id"];
  const std::string carols = ok("POST", "/api/v1/projects", carol, {{"name", "own"}}, 201)["id"];
  // A second project in org-2, so the key has somewhere to move its task without leaving its
  // organization.
  const std::string otherOrgProject = ok("POST", "/api/v1/projects", alice,
                                         {{"name", "p"}, {"organization_id", "org-2"}}, 201)["id"];
  // The expected status depends on the caller: the key gets 404 for a target project outside its
  // organization, but 403 for changing its own project's organization. Carol and Alice each own
  // the project they name as target, and get 403.
  struct Move {
    const char* name;
    const std::string bearer;
    std::string method, path;
    json body;
    int status;
  } moves[] = {
      {"key: task into its creator's project", kOtherKey, "PUT", "/api/v1/tasks/" + keys2.task,
       {{"project_id", personal}, {"title", "t"}}, 404},
      {"key: task into another organization", kOtherKey, "PUT", "/api/v1/tasks/" + keys2.task,
       {{"project_id", mine.project}, {"title", "t"}}, 404},
      {"key: project out of its organization", kOtherKey, "PUT",
       "/api/v1/projects/" + keys2.project, {{"name", "p"}}, 403},
      {"key: project into another organization", kOtherKey, "PUT",
       "/api/v1/projects/" + keys2.project, {{"name", "p"}, {"organization_id", "org-1"}}, 403},
      {"member: the organization's task into her project", carol.token, "PUT",
       "/api/v1/tasks/" + mine.task, {{"project_id", carols}, {"title", "t"}}, 403},
      {"owner: the organization's task into another organization", alice.token, "PUT",
       "/api/v1/tasks/" + mine.task, {{"project_id", otherOrgProject}, {"title", "t"}}, 403},
  };
  // Every move is refused and leaves the database as it was, so each one starts from the same
  // records and their order does not matter.
  for (const auto& m : moves) {
    const std::string before = fingerprint();
    auto r = call(m.method, m.path, m.bearer, m.body);
    EXPECT_EQ(r.status, m.status) << m.name << ": " << r.body;
    EXPECT_EQ(fingerprint(), before) << m.name;
  }
  // Within the organization, and for her own records, the same moves succeed.
  ok("PUT", "/api/v1/tasks/" + keys2.task, User{kOtherKey, alice.id},
     {{"project_id", otherOrgProject}, {"title", "t"}});
  // Differs from the refused update above in naming org-2 and in the new name, so what was refused
  // there was leaving the organization and not the edit itself.
  ok("PUT", "/api/v1/projects/" + keys2.project, User{kOtherKey, alice.id},
     {{"name", "p2"}, {"organization_id", "org-2"}});
  // Starts outside any organization, so the next call moves a task into one, the direction that is
  // allowed.
  const std::string ownTask = taskIn(alice, personal);
  ok("PUT", "/api/v1/tasks/" + ownTask, alice, {{"project_id", mine.project}, {"title", "t"}});
  // Reads the row itself, so the move is confirmed as stored and not merely answered with success.
  EXPECT_EQ(scalar("SELECT project_id FROM tasks WHERE id = $1", {ownTask}), mine.project);
}

}  // namespace
}  // namespace velquin::api
