/*
 * Drives the collection, workspace, environment and example routes over real HTTP and compares
 * statuses, whole answer bodies and stored rows. Before each fixture test, a new database, one set
 * of handlers and a server are set up, with the routes mounted under /api/v1, /api and /ctx.
 * Requests go through call(), while exec() and the manager change or read rows behind the
 * handlers' backs to create states that the routes cannot. Steps within a test build on each
 * other, so their order matters. One fixture variant repeats the example routes on PostgreSQL, and
 * the last test checks time formatting without a server.
 */
#include <gtest/gtest.h>

#include <regex>

#include "base/json.hpp"
#include "base/log.hpp"
#include "internal/api/workbench/workbench_routes.hpp"
#include "internal/caller/caller.hpp"
#include "internal/database/test_database.hpp"
#include "internal/web/web_test_server.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/temp_dir.hpp"

namespace velquin::api {
namespace {

using base::ordered_json;

// Holds everything a route test needs. The two /api prefixes have no signed-in caller, so handlers
// there fall back to the query's user or a fixed one; requests under /ctx run as ctx-user.
class WorkbenchTest : public ::testing::Test {
 protected:
  // Read from SetUp and not from a constructor, where a derived class's override would not be
  // reached yet.
  virtual bool postgres() const { return false; }

  // The order is fixed by what each step uses: the handlers need the open database, the routes
  // need the handlers, and the server starts last, once every route is registered.
  void SetUp() override {
    auto st = database::testing::OpenFreshDatabase(
        mgr_, postgres() ? database::kPostgres : database::kSQLite, tmp_, "wb");
    ASSERT_TRUE(st) << st.error().text();
    // One set of handlers serves all three prefixes, so a record written under one can be read
    // under another.
    h_ = NewWorkbenchHandlers(mgr_);
    engine_.SetLogWriter([](std::string_view) {});
    registerWorkbenchRoutes(engine_.Group("/api/v1").Group(""), *h_);
    registerWorkbenchRoutes(engine_.Group("/api").Group(""), *h_);
    // A group whose middleware puts a user into the context, as authentication would.
    auto& ctx = engine_.Group("/ctx");
    // The caller is put into the context before Next lets the route's own handler run, so that
    // handler already sees ctx-user.
    ctx.Use([](web::Context& c) {
      caller::SetCaller(c, caller::SignedInCaller("ctx-user"));
      c.Next();
    });
    registerWorkbenchRoutes(ctx.Group(""), *h_);
    srv_ = std::make_unique<web::testing::TestServer>(engine_);
  }

  using Answer = test::JSONAnswer;
  Answer call(const std::string& method, const std::string& target, const std::string& body = "") {
    return test::CallJSON(srv_->port(), method, target, body);
  }

  // Returns nothing because ASSERT_TRUE needs a void function. A failed statement marks the test
  // as failed but leaves only this helper; the test body goes on.
  void exec(const std::string& q, const base::sql::Args& args = {}) {
    auto r = mgr_.Exec(q, args);
    ASSERT_TRUE(r) << r.error().text();
  }

  // Members are destroyed from the last to the first: the server goes before the engine, the
  // engine before the handlers whose raw pointers its routes hold, and the database manager before
  // the temporary directory. Keep this order when adding members.
  test::TempDir tmp_;
  database::Manager mgr_;
  std::unique_ptr<WorkbenchHandlers> h_;
  web::Engine engine_;
  std::unique_ptr<web::testing::TestServer> srv_;
};

// Expected bodies are written with the project's own JSON writer, so quotes and line breaks in a
// text are escaped just as in the answers and whole bodies can be compared as strings.
std::string error(const std::string& text) { return base::WriteJSON(base::json{{"error", text}}); }
std::string message(const std::string& text) {
  return base::WriteJSON(base::json{{"message", text}});
}

// The answer to the first POST serves as the expected text for the later reads, which pins list,
// single read and the /api prefix to the very same bytes.
TEST_F(WorkbenchTest, CollectionRoutes) {
  auto created = call("POST", "/api/v1/collections?user_id=u1",
                      R"({"name":"API","description":null,"sort_order":2})");
  ASSERT_EQ(created.status, 201) << created.body;
  const auto col = created.json();
  const std::string id = col["id"];
  EXPECT_EQ(col["user_id"], "u1");
  // A null description comes back as an object with a String and a Valid member, not as JSON null.
  EXPECT_EQ(col["description"], ordered_json::parse(R"({"String":"","Valid":false})"));
  EXPECT_EQ(col["version"], 1);

  // Rows run in order on the collection created above. The refused requests must leave it as it
  // is, since its version is checked again after the loop.
  struct Case {
    const char* name;
    std::string method, target, body;
    int status;
    std::string want;  // whole body; empty: not compared
  } cases[] = {
      {"list of the query's user", "GET", "/api/v1/collections?user_id=u1", "", 200,
       "[" + created.body + "]"},
      {"list of nobody", "GET", "/api/v1/collections?user_id=nobody", "", 200, "[]"},
      {"read", "GET", "/api/v1/collections/" + id, "", 200, created.body},
      {"legacy prefix", "GET", "/api/collections/" + id, "", 200, created.body},
      {"read missing", "GET", "/api/v1/collections/nope", "", 404, error("collection not found")},
      {"required name", "POST", "/api/v1/collections", R"({"description":"x"})", 400,
       error("Key: 'CollectionInput.Name' Error:Field validation for 'Name' failed on the "
             "'required' tag")},
      {"wrong type", "POST", "/api/v1/collections", R"({"name":"n","is_folder":"yes"})", 400,
       error("json: cannot unmarshal string into field CollectionInput.is_folder of type bool")},
      {"update missing", "PUT", "/api/v1/collections/nope", R"({"name":"n"})", 404,
       error("collection not found")},
      {"update into itself", "PUT", "/api/v1/collections/" + id,
       R"({"name":"n","parent_id":")" + id + "\"}", 400, error(repository::kCollectionCycleText)},
      {"unknown parent", "POST", "/api/v1/collections", R"({"name":"n","parent_id":"ghost"})", 500,
       error("failed to create collection: FOREIGN KEY constraint failed")},
      {"delete missing", "DELETE", "/api/v1/collections/nope", "", 404,
       error("collection not found")},
  };
  // The update that names the collection as its own parent is refused with 400, so it must not
  // raise the version: that stays 1 here and becomes 2 with the accepted update further down.
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.want.empty()) {
      EXPECT_EQ(r.body, c.want) << c.name;
    }
  }
  // Only the start of this text is compared, which leaves the rest of the JSON parser's wording
  // free to change.
  auto bad = call("POST", "/api/v1/collections", "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.json()["error"].get<std::string>().starts_with("parse error")) << bad.body;

  auto updated = call("PUT", "/api/v1/collections/" + id, R"({"name":"Renamed","is_folder":true})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json()["version"], 2);
  EXPECT_EQ(updated.json()["is_folder"], true);
  auto del = call("DELETE", "/api/v1/collections/" + id);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, message("collection deleted"));
}

// Shows whose records a route works on. Every user gets one record of each kind whose name carries
// the user's id, so a list with exactly one entry reveals by its name which user the handler
// settled on.
TEST_F(WorkbenchTest, UserIdRules) {
  for (const char* user :
       {"mock-user-id", "", "abc", "ctx-user", "00000000-0000-0000-0000-000000000001"}) {
    models::CollectionInput in;
    in.Name = std::string("c:") + user;
    // The records are created through the stores, which take the user as an argument, so the
    // routes' own choice of user plays no part in the preparation.
    ASSERT_TRUE(h_->collections->Create(user, in));
    ASSERT_TRUE(h_->workspaces->Upsert(
        user,
        {std::string("w:") + user, "", std::string("w:") + user, "personal", "{}", false, {}, {}}));
    ASSERT_TRUE(h_->environments->Create(user, {std::string("e:") + user, "", false}));
  }
  // Without user_id in the query the fixed mock-user-id is used, but a user_id that is present and
  // empty is taken as given and does not fall back to it.
  struct Case {
    std::string target;  // without the kind
    std::string owner;
  } collections_and_workspaces[] = {
      {"/api/v1/%s", "mock-user-id"},
      {"/api/v1/%s?user_id=", ""},
      {"/api/v1/%s?user_id=abc", "abc"},
      {"/ctx/%s?user_id=abc", "ctx-user"},  // the context wins over the query
  };
  // Each target is tried for both kinds: /ctx/%s?user_id=abc becomes /ctx/collections?user_id=abc
  // and must list only c:ctx-user, then /ctx/workspaces?user_id=abc, which must list only
  // w:ctx-user.
  for (const auto& c : collections_and_workspaces) {
    for (const auto& [kind, prefix] : {std::pair{"collections", "c:"}, {"workspaces", "w:"}}) {
      auto target = std::regex_replace(c.target, std::regex("%s"), kind);
      auto r = call("GET", target);
      ASSERT_EQ(r.status, 200) << target << ": " << r.body;
      ASSERT_EQ(r.json().size(), 1u) << target << ": " << r.body;
      EXPECT_EQ(r.json()[0]["name"], prefix + c.owner) << target;
    }
  }
  // Environments read the context alone, else the desktop's fixed user.
  struct EnvCase {
    std::string target, owner;
  } environments[] = {
      {"/api/v1/environments", "00000000-0000-0000-0000-000000000001"},
      {"/api/v1/environments?user_id=abc", "00000000-0000-0000-0000-000000000001"},
      {"/ctx/environments?user_id=abc", "ctx-user"},
  };
  // The middle row passes user_id=abc although a record of abc exists, so a handler that read the
  // query would answer e:abc and fail here.
  for (const auto& c : environments) {
    auto r = call("GET", c.target);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.json().size(), 1u) << c.target << ": " << r.body;
    EXPECT_EQ(r.json()[0]["name"], "e:" + c.owner) << c.target;
  }
  // Writing follows the same rules as listing: the environment ignores the query's abc and goes to
  // the fixed user, and the collection without a query goes to mock-user-id.
  auto created = call("POST", "/api/v1/environments?user_id=abc", R"({"name":"new"})");
  ASSERT_EQ(created.status, 201);
  EXPECT_EQ(created.json()["user_id"], "00000000-0000-0000-0000-000000000001");
  created = call("POST", "/api/v1/collections", R"({"name":"new"})");
  EXPECT_EQ(created.json()["user_id"], "mock-user-id");
}

// Takes one environment from creation through update to deletion. No user is given, so all
// requests work on the fixed user's list, which is empty at the start and must be empty again at
// the end.
TEST_F(WorkbenchTest, EnvironmentRoutes) {
  auto created = call("POST", "/api/v1/environments", R"({"name":"Dev"})");
  ASSERT_EQ(created.status, 201) << created.body;
  // Variables left out of the request are answered as an empty array and not as null.
  EXPECT_EQ(created.json()["variables"], ordered_json::array());
  const std::string id = created.json()["id"];

  auto updated = call(
      "PUT", "/api/v1/environments/" + id,
      R"({"name":"Dev","variables":[{"key":"a","value":"<1>","enabled":true}],"is_shared":true})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json()["variables"][0]["value"], "<1>");
  // The raw body is searched because parsing turns the escape back into the plain character: the
  // check before this one sees <1> whether or not the writer escaped it.
  EXPECT_NE(updated.body.find(R"("value":"\u003c1\u003e")"), std::string::npos) << updated.body;
  EXPECT_EQ(updated.json()["is_shared"], true);

  auto list = call("GET", "/api/v1/environments");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "[" + updated.body + "]");

  // The order of rows matters: the first DELETE removes the environment, the second finds nothing,
  // and the final list shows it is gone. A missing environment answers 500 here, unlike a missing
  // collection, which answers 404.
  struct Case {
    std::string method, target, body;
    int status;
    std::string want;
  } cases[] = {
      {"PUT", "/api/v1/environments/nope", R"({"name":"x"})", 500, error("environment not found")},
      {"PUT", "/api/v1/environments/" + id, R"({"variables":[]})", 400,
       error("Key: 'EnvironmentInput.Name' Error:Field validation for 'Name' failed on the "
             "'required' tag")},
      {"DELETE", "/api/v1/environments/" + id, "", 200, message("Environment deleted")},
      {"DELETE", "/api/v1/environments/" + id, "", 500, error("environment not found")},
      {"GET", "/api/v1/environments", "", 200, "[]"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    EXPECT_EQ(r.body, c.want) << c.method << " " << c.target;
  }
}

// Covers creation, listing, tolerant reading of damaged rows, refusals and deletion of examples on
// SQLite. No caller is signed in under /api/v1, so the ownership check lets every request through.
TEST_F(WorkbenchTest, ExampleRoutes) {
  models::CollectionInput col;
  col.Name = "C";
  auto c = h_->collections->Create("u", col);
  ASSERT_TRUE(c);
  // An example must refer to a stored request, and the request to a collection, so both have to
  // exist before the first POST. The request row is inserted directly, as the workbench routes
  // offer no way to create one.
  exec(
      "INSERT INTO requests (id, collection_id, user_id, name, method, url) VALUES ('r1', $1, 'u', "
      "'R', 'GET', '/')",
      {c->ID});

  auto bare =
      call("POST", "/api/v1/examples", R"({"request_id":"r1","name":"Plain","status_code":204})");
  ASSERT_EQ(bare.status, 201) << bare.body;
  EXPECT_TRUE(bare.json()["headers"].is_null());
  const std::string created_at = bare.json()["created_at"];
  auto at = base::Time::ParseRFC3339(created_at);
  ASSERT_TRUE(at) << created_at;
  // Five seconds of slack cover the time between the handler's clock reading and this one. Unix
  // seconds are compared, so the zone offset in the text makes no difference.
  EXPECT_LE(std::abs(at->Unix() - base::Time::Now().Unix()), 5);
  auto stored = mgr_.QueryRow("SELECT headers, CAST(created_at AS TEXT) FROM request_examples");
  ASSERT_TRUE(stored);
  // Missing headers are stored as the four-letter JSON text null and not as an SQL NULL.
  EXPECT_EQ((*stored)[0].text(), "null");
  // SQLite gives back the very text that was answered, zone offset included.
  EXPECT_EQ((*stored)[1].text(), created_at);

  auto full = call("POST", "/api/v1/examples",
                   R"({"request_id":"r1","name":"Full","status_code":200,"status_text":"OK",)"
                   R"("headers":{"X-B":"2","A":"1"},"body":"hi"})");
  ASSERT_EQ(full.status, 201) << full.body;
  // Sent as X-B then A, the headers come back as A then X-B, since the stored text has its keys
  // sorted. ordered_json keeps the order of keys, so this comparison notices it.
  EXPECT_EQ(full.json()["headers"], ordered_json::parse(R"({"A":"1","X-B":"2"})"));
  // Later creation times sort first; make the order independent of the clock's resolution.
  exec("UPDATE request_examples SET created_at = '2000-01-01T00:00:00Z' WHERE name = 'Plain'");

  // Full is now the newer example and stands at index 0, with Plain, moved back to the year 2000,
  // at index 1. The checks below rely on these positions.
  auto list = call("GET", "/api/v1/examples/request/r1");
  ASSERT_EQ(list.status, 200) << list.body;
  const auto items = list.json();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], full.json());
  EXPECT_TRUE(items[1]["headers"].is_null());
  EXPECT_EQ(items[1]["created_at"], "2000-01-01T00:00:00Z");
  // A request that does not exist gives an empty list with no error, because without a caller
  // nothing checks that the request is there.
  EXPECT_EQ(call("GET", "/api/v1/examples/request/none").body, "[]");

  // A stored headers text that is no object of texts keeps what decodes.
  exec("UPDATE request_examples SET headers = '{\"A\":\"1\",\"N\":2}' WHERE name = 'Full'");
  // The number under N is dropped when the headers are decoded, and the text under A stays.
  EXPECT_EQ(call("GET", "/api/v1/examples/request/r1").json()[0]["headers"],
            ordered_json::parse(R"({"A":"1"})"));
  // A row that cannot be read is left out.
  exec("UPDATE request_examples SET body = NULL WHERE name = 'Plain'");
  EXPECT_EQ(call("GET", "/api/v1/examples/request/r1").json().size(), 1u);

  // The rows with name n must all fail. The ghost row sends no status_code, so it carries 0,
  // passes the status check and is stopped only by the database's foreign key. Both fields missing
  // in the first row are reported together, joined by a line break. The two DELETE rows must stay
  // in this order: the first removes the example, the second finds none.
  struct Case {
    std::string method, target, body;
    int status;
    std::string want;
  } cases[] = {
      {"POST", "/api/v1/examples", R"({"status_code":200})", 400,
       error("Key: 'SaveExampleInput.RequestID' Error:Field validation for 'RequestID' failed on "
             "the 'required' tag\n"
             "Key: 'SaveExampleInput.Name' Error:Field validation for 'Name' failed on the "
             "'required' tag")},
      {"POST", "/api/v1/examples", R"({"request_id":"r1","name":"n","headers":{"A":1}})", 400,
       error("json: cannot unmarshal number into field SaveExampleInput.headers of type string")},
      {"POST", "/api/v1/examples", R"({"request_id":"ghost","name":"n"})", 500,
       error("FOREIGN KEY constraint failed")},
      // A status no mock may send as its answer is refused before it is stored.
      {"POST", "/api/v1/examples", R"({"request_id":"r1","name":"n","status_code":101})", 400,
       error("Invalid status_code 101: a 1xx status is never a final answer; an example's status "
             "is from 200 to 999, or 0 for 200")},
      {"POST", "/api/v1/examples", R"({"request_id":"r1","name":"n","status_code":100})", 400,
       error("Invalid status_code 100: a 1xx status is never a final answer; an example's status "
             "is from 200 to 999, or 0 for 200")},
      {"POST", "/api/v1/examples", R"({"request_id":"r1","name":"n","status_code":199})", 400,
       error("Invalid status_code 199: a 1xx status is never a final answer; an example's status "
             "is from 200 to 999, or 0 for 200")},
      {"POST", "/api/v1/examples", R"({"request_id":"r1","name":"n","status_code":-1})", 400,
       error("Invalid status_code -1: an example's status is from 200 to 999, or 0 for 200")},
      {"POST", "/api/v1/examples", R"({"request_id":"r1","name":"n","status_code":1000})", 400,
       error("Invalid status_code 1000: an example's status is from 200 to 999, or 0 for 200")},
      {"DELETE", "/api/v1/examples/" + full.json()["id"].get<std::string>(), "", 200,
       message("example deleted successfully")},
      {"DELETE", "/api/v1/examples/" + full.json()["id"].get<std::string>(), "", 404,
       error("example not found")},
  };
  // The statuses tried lie around the limits: 100 and 199 are the ends of the 1xx range and get
  // the longer text, while -1 and 1000 fall outside it and get the short one.
  for (const auto& k : cases) {
    auto r = call(k.method, k.target, k.body);
    EXPECT_EQ(r.status, k.status) << k.target << ": " << r.body;
    EXPECT_EQ(r.body, k.want) << k.method << " " << k.target;
  }
  // Counts rows instead of trusting the answers: a handler that stored the example first and then
  // reported an error would pass the loop above but leave a row named n.
  auto refused = mgr_.QueryRow("SELECT COUNT(*) FROM request_examples WHERE name = 'n'");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)[0].integer(), 0);
}

// Contrasts the two answer forms of a workspace: the POST returns the record as built, with config
// as a quoted string and zero times, while the list returns what is stored, with config as a JSON
// value and real times.
TEST_F(WorkbenchTest, WorkspaceRoutes) {
  auto up = call("POST", "/api/v1/workspaces",
                 R"({"id":"w1","name":"Mine","type":"personal","isActive":true})");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(
      up.body,
      R"({"id":"w1","user_id":"mock-user-id","name":"Mine","type":"personal","config":"{}","isActive":true,)"
      R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
  auto again = call("POST", "/api/v1/workspaces",
                    R"({"id":"w1","name":"Team","type":"team","config":{"z":1,"a":"<x>"}})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["config"], R"({"a":"\u003cx\u003e","z":1})");
  EXPECT_EQ(again.json()["created_at"], "0001-01-01T00:00:00Z");

  // Stored clock readings with an offset come out as the same instant in UTC.
  exec(
      "UPDATE workspaces SET created_at = '2024-01-02T03:04:05.9+02:00', updated_at = '2024-01-02 "
      "03:04:05'");
  auto list = call("GET", "/api/v1/workspaces");
  ASSERT_EQ(list.status, 200) << list.body;
  // 03:04:05.9 at +02:00 is 01:04:05 in UTC with the fraction cut off; the other time has no
  // offset and is read as UTC already. isActive is false because the second POST left it out, so
  // an update does not keep the old value.
  EXPECT_EQ(
      list.body,
      R"([{"id":"w1","user_id":"mock-user-id","name":"Team","type":"team","config":{"a":"\u003cx\u003e","z":1},)"
      R"("isActive":false,"created_at":"2024-01-02T01:04:05Z","updated_at":"2024-01-02T03:04:05Z"}])");

  // config may be any JSON value, not just an object: the number 5 is accepted and stored as the
  // text 5.
  ASSERT_EQ(
      call("POST", "/api/v1/workspaces", R"({"id":"w2","name":"N","type":"t","config":5})").status,
      200);
  auto stored = mgr_.QueryRow("SELECT config FROM workspaces WHERE id = 'w2'");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[0].text(), "5");

  // A stored text that is not JSON cannot fail the list: it answers null.
  exec("UPDATE workspaces SET config = 'not json' WHERE id = 'w2'");
  // The capture has to exist before the request that logs. The count of exactly one also shows
  // that w1, whose config is valid, causes no such entry.
  base::log::Capture cap;
  list = call("GET", "/api/v1/workspaces");
  ASSERT_EQ(list.status, 200);
  EXPECT_TRUE(list.json()[1]["config"].is_null());
  EXPECT_EQ(cap.Count("stored config of workspace w2 is not valid JSON; written as null"), 1u);

  // An empty name counts as missing, just like the absent type, and both are reported in one
  // answer. An array as the body fails as a whole before any field is looked at. The repeated
  // DELETE depends on the row before it.
  struct Case {
    std::string method, target, body;
    int status;
    std::string want;
  } cases[] = {
      {"POST", "/api/v1/workspaces", R"({"id":"w3","name":"","config":{}})", 400,
       error("Key: 'WorkspaceInput.Name' Error:Field validation for 'Name' failed on the "
             "'required' tag\n"
             "Key: 'WorkspaceInput.Type' Error:Field validation for 'Type' failed on the "
             "'required' tag")},
      {"POST", "/api/v1/workspaces", "[]", 400,
       error("json: cannot unmarshal array into WorkspaceInput")},
      {"DELETE", "/api/v1/workspaces/w1", "", 200, message("workspace deleted")},
      {"DELETE", "/api/v1/workspaces/w1", "", 404, error("workspace not found")},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    EXPECT_EQ(r.body, c.want) << c.method << " " << c.target;
  }
}

// The example handler runs statements of its own, so it is run once on PostgreSQL too.
class PostgresWorkbenchTest : public WorkbenchTest {
 protected:
  bool postgres() const override { return true; }
};

// Repeats the main steps with PostgreSQL behind the same handlers: creation, order of the list,
// time stamps, deletion and the foreign key.
TEST_F(PostgresWorkbenchTest, ExampleRoutes) {
  models::CollectionInput col;
  col.Name = "C";
  auto c = h_->collections->Create("u", col);
  ASSERT_TRUE(c) << c.error().text();
  exec(
      "INSERT INTO requests (id, collection_id, user_id, name, method, url) VALUES ('r1', $1, 'u', "
      "'R', 'GET', '/')",
      {c->ID});
  auto old =
      call("POST", "/api/v1/examples", R"({"request_id":"r1","name":"Old","status_code":404})");
  ASSERT_EQ(old.status, 201) << old.body;
  auto full =
      call("POST", "/api/v1/examples",
           R"({"request_id":"r1","name":"New","status_code":200,"headers":{"A":"1"},"body":"hi"})");
  ASSERT_EQ(full.status, 201) << full.body;
  // 02:00 at +02:00 is midnight UTC, which is the form expected from the list below. The early
  // date also puts Old behind New, whatever the clock gave at creation.
  exec("UPDATE request_examples SET created_at = '2000-01-01T02:00:00+02:00' WHERE name = 'Old'");

  auto list = call("GET", "/api/v1/examples/request/r1");
  ASSERT_EQ(list.status, 200) << list.body;
  const auto items = list.json();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["headers"], ordered_json::parse(R"({"A":"1"})"));
  EXPECT_EQ(items[0]["status_code"], 200);
  // The time stamp column gives the stored instant back, to PostgreSQL's microsecond.
  auto nanos = [](const ordered_json& text) {
    auto t = base::Time::ParseRFC3339(text.get<std::string>()).value_or(base::Time());
    return t.Unix() * 1'000'000'000 + t.Nanosecond();
  };
  // The creation answer still has the clock's full precision, while the column keeps microseconds.
  // A fraction of .123456789 may come back as .123456 or .123457, which is 789 or 211 nanoseconds
  // off, so a difference of up to 1000 is accepted.
  EXPECT_LE(std::abs(nanos(items[0]["created_at"]) - nanos(full.json()["created_at"])), 1000);
  EXPECT_EQ(items[1]["created_at"], "2000-01-01T00:00:00Z");
  EXPECT_TRUE(items[1]["headers"].is_null());

  const std::string id = full.json()["id"];
  EXPECT_EQ(call("DELETE", "/api/v1/examples/" + id).body, message("example deleted successfully"));
  auto again = call("DELETE", "/api/v1/examples/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, error("example not found"));
  // Only the status is compared, because the error text comes from the database and PostgreSQL
  // words it differently from SQLite.
  EXPECT_EQ(call("POST", "/api/v1/examples", R"({"request_id":"ghost","name":"n"})").status, 500);
}

// Needs no database or server, as the formatter depends on its argument alone.
TEST(WorkspaceTime, UTCWholeSeconds) {
  // A default time is the first instant of year 1, and the year must be padded to four digits.
  EXPECT_EQ(workspaceTime(base::Time()), "0001-01-01T00:00:00Z");
  // Half past midnight at one hour east of UTC is 23:30 of the day before, so day, month and year
  // all change. The .999 seconds are cut off and not rounded up to :01.
  EXPECT_EQ(workspaceTime(*base::Time::FromCivil({2024, 1, 1, 0, 30, 0, 999000000}, 3600)),
            "2023-12-31T23:30:00Z");
}

}  // namespace
}  // namespace velquin::api
