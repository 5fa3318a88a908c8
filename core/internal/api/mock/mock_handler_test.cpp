/*
 * Checks the reduction of saved URLs to paths directly, and the mock-server routes over HTTP
 * against a real database. The MockTest fixture opens a fresh database, registers the routes on an
 * engine, starts a server and seeds two collections and an environment. Tests then write rows with
 * SQL through the same Manager the handlers read, and look at the responses. Test bodies that must
 * hold on both databases are fixture methods, run a second time by a derived PostgreSQL fixture.
 * The last test builds its own engine and blocks a SQL statement on purpose, to see how cached
 * answers behave while the database is being switched.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <optional>
#include <thread>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "base/time.hpp"
#include "internal/api/mock/mock_routes.hpp"
#include "internal/caller/caller.hpp"
#include "internal/database/test_database.hpp"
#include "internal/web/web_test_server.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::api {
namespace {

using base::ordered_json;

// The owner the handlers fall back to when the context carries no caller, as on the /api and
// /api/v1 routes here; only the /ctx group sets one.
constexpr const char* kFixedUser = "00000000-0000-0000-0000-000000000001";

// The expected body of a failed call, for comparison with the whole response text.
std::string error(const std::string& text) { return base::WriteJSON(base::json{{"error", text}}); }

TEST(CleanRequestURLPath, Forms) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://api.test/users", "/users"},
      {"https://api.test/users/", "/users"},
      {"https://api.test", "/"},
      {"https://api.test/", "/"},
      {"https://api.test?x=/y", "/"},
      {"http://api.test/a/b?q=1#f", "/a/b"},
      {"http://api.test/a#frag", "/a#frag"},
      {"HTTP://api.test/a", "/HTTP://api.test/a"},  // the scheme is compared exactly
      {"{{base}}/users", "/users"},
      {"{{base}}", "/"},
      {"{{base}}users", "/users"},
      {"{{base}}api/users", "/users"},
      {"{{base", "/{{base"},
      {"/users/{{id}}/", "/users/{{id}}"},
      {"users", "/users"},
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"?only=query", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanRequestURLPath(c.url), c.want) << c.url;
}

class MockTest : public ::testing::Test {
 protected:
  // SetUp asks this, not a constructor, where a virtual call would not reach the derived fixture's
  // override.
  virtual bool postgres() const { return false; }

  void SetUp() override {
    auto st = database::testing::OpenFreshDatabase(
        mgr_, postgres() ? database::kPostgres : database::kSQLite, tmp_, "mock");
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a database
    // that did not open.
    ASSERT_TRUE(st) << st.error().text();
    h_ = NewMockHandlers(mgr_);
    engine_.SetLogWriter([](std::string_view) {});
    // A header set before the handler runs, as the security step sets its own;
    // afterwards, a mark when the handler left a header the wire would have to mend.
    engine_.Use([](web::Context& c) {
      c.Header("X-Frame-Options", "DENY");
      c.Next();
      if (c.ResponseHeader("X-Split").find_first_of("\r\n") != std::string::npos ||
          !c.ResponseHeader("Bad Name").empty()) {
        c.Header("X-Unsafe", "1");
      }
    });
    registerMockCallRoutes(engine_, *h_);
    answerCachedMockCallsInline(engine_, *h_);  // as the desktop serves them
    registerMockManagementRoutes(engine_.Group("/api/v1").Group(""), *h_);
    // The same management routes under a second prefix, which the "legacy prefix" case calls.
    // Neither this group nor /api/v1 sets a caller.
    registerMockManagementRoutes(engine_.Group("/api").Group(""), *h_);
    // A signed-in caller: the owner of the fixture's collection and environment.
    auto& ctx = engine_.Group("/ctx");
    ctx.Use([](web::Context& c) {
      // Set before Next(), so the handler finds "u" in the context and uses it as the owner of
      // what it creates and lists.
      caller::SetCaller(c, caller::SignedInCaller("u"));
      c.Next();
    });
    registerMockManagementRoutes(ctx.Group(""), *h_);
    // Started only after the routes are registered, so the engine is not being changed while
    // requests run.
    srv_ = std::make_unique<web::testing::TestServer>(engine_);

    // c2 names c1 as its parent, so c1 goes in first. The child is there to show that a mock
    // server does not reach into subcollections.
    exec("INSERT INTO collections (id, user_id, name) VALUES ('c1', 'u', 'API')");
    exec("INSERT INTO collections (id, user_id, name, parent_id) VALUES ('c2', 'u', 'Sub', 'c1')");
    // Starts with no variables; a test that needs some updates this row.
    exec("INSERT INTO environments (id, user_id, name, variables) VALUES ('e1', 'u', 'Dev', '[]')");
  }

  // The content type is sent only along with a body, so calls without one carry no headers from
  // here.
  test::HttpResponse call(const std::string& method, const std::string& target,
                          const std::string& body = "") {
    test::HeaderList headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return test::Request(srv_->port(), method, target, headers, body);
  }

  // A failed ASSERT returns from this helper only: the test is marked as failed but goes on with
  // its next statement. Arguments bind to $1, $2 and so on.
  void exec(const std::string& q, const base::sql::Args& args = {}) {
    auto r = mgr_.Exec(q, args);
    ASSERT_TRUE(r) << q << ": " << r.error().text();
  }

  // Takes an environment id, or nullptr to store NULL for a server without an environment. The
  // server is always tied to collection c1 and owner u.
  void addMock(const std::string& id, const base::sql::Value& environment) {
    exec(
        "INSERT INTO mock_servers (id, collection_id, name, environment_id, user_id) "
        "VALUES ($1, 'c1', 'Mock', $2, 'u')",
        {id, environment});
  }
  // The id serves as the name too, through the repeated $1. Method and URL are stored exactly as
  // given, so tests can use mixed case and unreduced URLs.
  void addRequest(const std::string& id, const std::string& collection, const std::string& method,
                  const std::string& url) {
    exec(
        "INSERT INTO requests (id, collection_id, user_id, name, method, url) "
        "VALUES ($1, $2, 'u', $1, $3, $4)",
        {id, collection, method, url});
  }
  // `headers` is the stored JSON text, unchecked, so tests can also store broken text. The default
  // time is the same for each call; a test that compares the age of two examples has to pass its
  // own times.
  void addExample(const std::string& id, const std::string& request, int status,
                  const std::string& headers, const std::string& body,
                  const std::string& created_at = "2024-01-01T00:00:00Z") {
    exec(
        "INSERT INTO request_examples (id, request_id, name, status_code, status_text, headers, "
        "body, created_at) VALUES ($1, $2, $1, $3, '', $4, $5, $6)",
        {id, request, status, headers, body, created_at});
  }

  void managementRoutes();
  void newestExampleWins();

  // Members are destroyed in reverse order, so the server goes before the engine, handlers and
  // database that its requests use, and the directory holding the database file goes last. Keep
  // that order when adding members.
  test::TempDir tmp_;
  database::Manager mgr_;
  std::unique_ptr<MockHandlers> h_;
  web::Engine engine_;
  std::unique_ptr<web::testing::TestServer> srv_;
};

class PostgresMockTest : public MockTest {
 protected:
  bool postgres() const override { return true; }
};

// The local zone for one test, so written times carry an offset.
class ScopedTZ {
 public:
  // tzset() must follow the change: the handlers stamp times through localtime_r, which is not
  // required to reread TZ by itself. The environment belongs to the whole process, so this affects
  // the server's threads as well.
  explicit ScopedTZ(const char* tz) {
    // Copied before setenv runs, since that may invalidate the text getenv points to. old_ stays
    // empty when TZ was not set at all.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // An absent TZ is removed again instead of being set to "": an empty value means UTC, while an
  // absent one means the system's zone.
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Takes one server through creation, listing, refused calls, renaming, loss of its environment and
// deletion. Later steps rely on the rows that earlier ones left.
void MockTest::managementRoutes() {
  ScopedTZ tz("VQT-05:30");  // POSIX form: five and a half hours east of UTC
  auto plain =
      call("POST", "/api/v1/mock-servers?user_id=abc", R"({"collection_id":"c1","name":"First"})");
  ASSERT_EQ(plain.status, 201) << plain.body;
  auto first = ordered_json::parse(plain.body);
  const std::string id = first["id"];
  // ordered_json keeps the order of the response, so this checks the order of the keys as well as
  // their presence. environment_id is missing because ToJSON leaves it out when empty.
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "collection_id", "name", "user_id", "created_at",
                                            "updated_at"}));
  EXPECT_EQ(first["user_id"], kFixedUser);  // the query is not consulted
  // Create reads the clock once and uses that text for both fields.
  EXPECT_EQ(first["created_at"], first["updated_at"]);
  // localNow() takes the offset from tm_gmtoff, here 5.5 * 3600 = 19800 seconds, which is written
  // as +05:30.
  EXPECT_TRUE(first["created_at"].get<std::string>().ends_with("+05:30")) << first["created_at"];
  auto at = base::Time::ParseRFC3339(first["created_at"].get<std::string>());
  ASSERT_TRUE(at) << first["created_at"];
  // Compares instants, not texts, so a time written with the wrong offset would be off by far more
  // than the five seconds allowed between the two clock readings.
  EXPECT_LE(std::abs(at->Unix() - base::Time::Now().Unix()), 5);

  // A second server on the same collection but with another owner, so that the lists by owner and
  // by collection differ below.
  auto withEnv = call("POST", "/ctx/mock-servers",
                      R"({"collection_id":"c1","name":"Second","environment_id":"e1"})");
  ASSERT_EQ(withEnv.status, 201) << withEnv.body;
  auto second = ordered_json::parse(withEnv.body);
  EXPECT_EQ(second["environment_id"], "e1");
  EXPECT_EQ(second["user_id"], "u");

  if (!postgres()) {
    // Rows written here come back as the stored text, offset and fraction included.
    auto back = ordered_json::parse(call("GET", "/ctx/mock-servers").body);
    // Only the server created through /ctx; the first one belongs to the fixed user.
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], second);
  }
  // Fixed times: newest first, whatever the clock's resolution.
  exec(
      "UPDATE mock_servers SET created_at = '2000-01-01T00:00:00Z', "
      "updated_at = '2000-01-02T00:00:00Z' WHERE id = $1",
      {id});
  // The only other row is the second server, which this makes the newer one.
  exec(
      "UPDATE mock_servers SET created_at = '2001-01-01T00:00:00Z', "
      "updated_at = '2001-01-01T00:00:00Z' WHERE id <> $1",
      {id});
  // Repeats the SQL changes in the expected objects, which the cases below serialize whole. The
  // first server has two different times, so mixing up the columns would show.
  first["created_at"] = "2000-01-01T00:00:00Z";
  first["updated_at"] = "2000-01-02T00:00:00Z";
  second["created_at"] = second["updated_at"] = "2001-01-01T00:00:00Z";

  // Both servers appear in the list by collection, newest first, but just one in each owner's
  // list. The refused calls must leave nothing behind: the list read after the rename still has to
  // hold a single entry.
  struct Case {
    const char* name;
    std::string method, target, body;
    int status;
    std::string want;  // whole body; empty: not compared
  } cases[] = {
      {"by collection", "GET", "/api/v1/mock-servers/collection/c1", "", 200,
       "[" + base::WriteJSON(second) + "," + base::WriteJSON(first) + "]"},
      {"owner's list", "GET", "/api/v1/mock-servers", "", 200, "[" + base::WriteJSON(first) + "]"},
      {"context owner's list", "GET", "/ctx/mock-servers", "", 200,
       "[" + base::WriteJSON(second) + "]"},
      {"legacy prefix", "GET", "/api/mock-servers", "", 200, "[" + base::WriteJSON(first) + "]"},
      {"other collection", "GET", "/api/v1/mock-servers/collection/c2", "", 200, "[]"},
      {"required fields", "POST", "/api/v1/mock-servers", R"({"environment_id":"e1"})", 400,
       error("Key: 'CreateMockServerInput.CollectionID' Error:Field validation for "
             "'CollectionID' failed on the 'required' tag\n"
             "Key: 'CreateMockServerInput.Name' Error:Field validation for 'Name' failed on "
             "the 'required' tag")},
      {"unknown collection", "POST", "/api/v1/mock-servers",
       R"({"collection_id":"ghost","name":"n"})", 500, ""},
      {"unknown environment", "POST", "/api/v1/mock-servers",
       R"({"collection_id":"c1","name":"n","environment_id":"ghost"})", 500, ""},
      {"update needs a name", "PUT", "/api/v1/mock-servers/" + id, R"({"environment_id":"e1"})",
       400,
       error("Key: 'UpdateMockServerInput.Name' Error:Field validation for 'Name' failed on the "
             "'required' tag")},
      {"update missing", "PUT", "/api/v1/mock-servers/nope", R"({"name":"n"})", 404,
       error("Mock server not found")},
      {"update to unknown environment", "PUT", "/api/v1/mock-servers/" + id,
       R"({"name":"n","environment_id":"ghost"})", 500, ""},
      {"delete missing", "DELETE", "/api/v1/mock-servers/nope", "", 404,
       error("Mock server not found")},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.want.empty()) {
      EXPECT_EQ(r.body, c.want) << c.name;
    } else {
      EXPECT_TRUE(ordered_json::parse(r.body).contains("error")) << c.name << ": " << r.body;
    }
  }

  auto updated =
      call("PUT", "/api/v1/mock-servers/" + id, R"({"name":"Renamed","environment_id":"e1"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  auto u = ordered_json::parse(updated.body);
  // updated_at is copied from the response because the test cannot know it beforehand; the
  // comparison covers the rest of the body, and the next check makes sure the time parses.
  EXPECT_EQ(updated.body, base::WriteJSON(base::json{{"environment_id", "e1"},
                                                     {"id", id},
                                                     {"name", "Renamed"},
                                                     {"updated_at", u["updated_at"]}}));
  EXPECT_TRUE(base::Time::ParseRFC3339(u["updated_at"].get<std::string>()));
  // An update replaces both fields, so leaving out environment_id clears the stored one. The
  // response then shows "", while the list omits the key.
  auto cleared = call("PUT", "/api/v1/mock-servers/" + id, R"({"name":"Renamed"})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(ordered_json::parse(cleared.body)["environment_id"], "");
  auto mine = ordered_json::parse(call("GET", "/api/v1/mock-servers").body);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["name"], "Renamed");
  EXPECT_FALSE(mine[0].contains("environment_id"));  // stored as NULL

  auto del = call("DELETE", "/api/v1/mock-servers/" + id);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, R"({"message":"Mock server deleted successfully"})");
  // Empty although the second server still exists, because that one belongs to u.
  EXPECT_EQ(call("GET", "/api/v1/mock-servers").body, "[]");
}

TEST_F(MockTest, ManagementRoutes) { managementRoutes(); }
TEST_F(PostgresMockTest, ManagementRoutes) { managementRoutes(); }

TEST_F(MockTest, PathFormsAndMethods) {
  addMock("m1", nullptr);
  // Nothing follows the variable, so the path becomes "/", the same one mockPath() makes of a call
  // to /mock/m1 with no rest.
  addRequest("root", "c1", "GET", "{{base}}");
  // Reduced in steps: the query goes, then scheme and host, which leaves "/users/", then the
  // trailing slash. The stored "get" matches GET because methods are compared without regard to
  // case.
  addRequest("users", "c1", "get", "https://api.test/users/?page=2");
  addRequest("create", "c1", "pOsT", "http://api.test/users");
  // cleanRequestURLPath() removes a variable only at the start of a URL, so this one stays in the
  // path as text. A call has to send the braces, escaped as %7B and %7D, to match it.
  addRequest("item", "c1", "PUT", "/users/{{id}}");
  addRequest("nested", "c2", "GET", "/nested");
  // The example's body is the id of its request, so a response tells which request was matched.
  for (const char* r : {"root", "users", "create", "item", "nested"})
    addExample(r, r, 200, "{}", r);

  // The handler adds path before method, yet the texts agree: base::json writes its keys sorted,
  // unlike ordered_json.
  const std::string users404 =
      base::WriteJSON(base::json{{"error", "No matching request found in mock collection"},
                                 {"method", "DELETE"},
                                 {"mock_id", "m1"},
                                 {"path", "/users"}});
  struct Case {
    std::string method, target;
    int status;
    // Empty means that only the status is checked.
    std::string body;
  } cases[] = {
      {"GET", "/mock/m1", 200, "root"},
      {"GET", "/mock/m1/", 200, "root"},
      {"GET", "/mock/m1/users", 200, "users"},
      {"GET", "/mock/m1/users/", 200, "users"},
      {"GET", "/mock/m1/users?page=9", 200, "users"},
      {"GET", "/api/v1/mock/m1/users", 200, "users"},
      {"GET", "/api/v1/mock/m1", 200, "root"},
      {"POST", "/mock/m1/users", 200, "create"},
      {"PUT", "/mock/m1/users/%7B%7Bid%7D%7D", 200, "item"},  // only the literal text matches
      {"PUT", "/mock/m1/users/7", 404, ""},
      {"GET", "/mock/m1/nested", 404, ""},  // a child collection's requests are not served
      {"GET", "/mock/m1/users/x", 404, ""},
      {"DELETE", "/mock/m1/users/", 404, users404},
      {"GET", "/mock/ghost/users", 404, error("Mock server not found")},
      {"GET", "/api/v1/mock/ghost", 404, error("Mock server not found")},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
  }
}

void MockTest::newestExampleWins() {
  addMock("m1", nullptr);
  addRequest("r", "c1", "GET", "/news");
  // Explicit times a year apart, as the helper's default would give both examples the same one.
  addExample("old", "r", 200, "{}", "old", "2000-01-01T00:00:00Z");
  addExample("new", "r", 200, "{}", "new", "2001-01-01T00:00:00Z");
  EXPECT_EQ(call("GET", "/mock/m1/news").body, "new");

  // An unreadable row is passed over for the next newest.
  exec("UPDATE request_examples SET body = NULL WHERE id = 'new'");
  EXPECT_EQ(call("GET", "/mock/m1/news").body, "old");
  // Each step repairs the column the previous one spoiled, so only one is unreadable at a time and
  // a single cause is tested.
  exec("UPDATE request_examples SET body = 'new', headers = NULL WHERE id = 'new'");
  EXPECT_EQ(call("GET", "/mock/m1/news").body, "old");
  if (!postgres()) {
    // A status no integer can be read from; only SQLite can hold one.
    exec("UPDATE request_examples SET headers = '{}', status_code = 'abc' WHERE id = 'new'");
    EXPECT_EQ(call("GET", "/mock/m1/news").body, "old");
  }

  // Removes the older example too. The request itself remains, so the call still matches and gets
  // a 200 with a hint, not the 404 of an unknown path.
  exec("DELETE FROM request_examples");
  auto none = call("GET", "/mock/m1/news");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body,
            base::WriteJSON(base::json{
                {"message",
                 "Request matched, but no mock examples are defined for this request. Please save "
                 "a response as an example in Velquin first."},
                {"request_id", "r"}}));
}

TEST_F(MockTest, NewestExampleWins) { newestExampleWins(); }
TEST_F(PostgresMockTest, NewestExampleWins) { newestExampleWins(); }

// Answers are reused while the file is unchanged, so every change must show
// at once: the sidecar's own writes, and those of another program sharing
// the file (here a second connection, as the desktop shell holds one).
TEST_F(MockTest, AnswersFollowEveryChangeToTheFile) {
  addMock("m1", "e1");
  addRequest("r", "c1", "GET", "/news");
  addExample("ex", "r", 200, R"({"X-Env":"{{stage}}"})", "v1 {{stage}}");
  exec(R"(UPDATE environments SET variables = '[{"key":"stage","value":"dev","enabled":true}]')");
  // The first call reads the database and stores the answer; the repeats can then be served from
  // the cache, so the changes below meet a filled one.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("GET", "/mock/m1/news").body, "v1 dev");

  // Writes on this connection bypass mgr_, so the handler can notice them only through a changed
  // data version.
  auto other = base::sqlite::Connection::open(tmp_.file("velquin.db"));
  ASSERT_TRUE(other) << other.error().text();
  const struct {
    const char* change;
    // Null where the change leaves no matching request and a 404 is expected.
    const char* body;
    const char* header;
  } steps[] = {
      {"UPDATE request_examples SET body = 'v2 {{stage}}'", "v2 dev", "dev"},
      {R"(UPDATE environments SET variables = '[{"key":"stage","value":"prod","enabled":true}]')",
       "v2 prod", "prod"},
      {"UPDATE requests SET url = '/elsewhere'", nullptr, nullptr},
  };
  // The changes add up: the second step touches only the variable, so its body still has the text
  // of the first, giving "v2 prod".
  for (const auto& st : steps) {
    ASSERT_TRUE((*other)->run(st.change)) << st.change;
    auto a = call("GET", "/mock/m1/news");
    if (!st.body) {
      EXPECT_EQ(a.status, 404) << st.change;
      continue;
    }
    EXPECT_EQ(a.body, st.body) << st.change;
    EXPECT_EQ(a.Header("X-Env"), st.header) << st.change;
  }
  // The 404 for an unmatched path is cached like other answers, so this change, made through mgr_
  // this time, has to displace it.
  exec("UPDATE requests SET url = '/news'");
  EXPECT_EQ(call("GET", "/mock/m1/news").body, "v2 prod");
}

TEST_F(MockTest, SubstitutionAndHeaders) {
  addMock("m1", "e1");
  addRequest("r", "c1", "GET", "/hello");
  // Of two enabled entries with the same key the later one wins, so name becomes Grace. An entry
  // without "enabled" counts as disabled, and the placeholders of disabled variables stay in the
  // text as written. The raw string hands \r\n to the JSON parser as escapes, so the stored value
  // decodes to real line breaks.
  exec("UPDATE environments SET variables = $1", {R"([
      {"key":"name","value":"Ada","enabled":true},
      {"key":"off","value":"x","enabled":false},
      {"key":"implicit","value":"y"},
      {"key":"name","value":"Grace","enabled":true},
      {"key":"break","value":"a\r\nInjected: 1","enabled":true}])"});
  // The lower-case content-type still replaces the JSON default, because readAnswer() ignores case
  // for that name. Values are substituted, names are not.
  addExample("ex", "r", 201, R"({
      "X-Greeting":"hi {{name}}",
      "X-{{name}}":"braces are no header token",
      "content-type":"text/plain; who={{name}}",
      "X-Frame-Options":"",
      "X-Split":"{{break}}",
      "Bad Name":"x",
      "X-Off":"{{off}}"})",
             "Hello {{name}} {{off}} {{implicit}}");

  auto r = call("GET", "/mock/m1/hello");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "Hello Grace {{off}} {{implicit}}");
  EXPECT_EQ(r.Header("X-Greeting"), "hi Grace");
  EXPECT_FALSE(r.HasHeader("X-{{name}}"));
  EXPECT_FALSE(r.HasHeader("X-Grace"));  // names are never substituted
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; who=Grace");
  EXPECT_FALSE(r.HasHeader("X-Frame-Options"));  // an empty value removes the middleware's
  // Two spaces, because CR and LF are each replaced by one.
  EXPECT_EQ(r.Header("X-Split"), "a  Injected: 1");
  EXPECT_FALSE(r.HasHeader("Injected"));
  EXPECT_FALSE(r.HasHeader("Bad Name"));
  // The fixture's middleware sets this mark if it finds a line break in X-Split or a "Bad Name"
  // header after the handler, so its absence shows the handler itself dealt with both.
  EXPECT_FALSE(r.HasHeader("X-Unsafe"));
  EXPECT_EQ(r.Header("X-Off"), "{{off}}");

  // A broken environment or header text only leaves its part out.
  struct Case {
    const char* name;
    const char* variables;
    const char* headers;
  } broken[] = {
      {"variables not a list", R"({"name":"x"})", "not json"},
      {"a variable of the wrong shape", R"([{"key":"name","value":"x","enabled":true},{"key":1}])",
       R"({"X-Greeting":"hi","X-Number":2})"},
      {"variables not JSON", "", "null"},
  };
  // Variables and headers are spoiled together in each round. In the second, one bad element
  // discards the valid "name" before it, and the number in X-Number discards X-Greeting with it.
  for (const auto& c : broken) {
    exec("UPDATE environments SET variables = $1", {c.variables});
    exec("UPDATE request_examples SET headers = $1", {c.headers});
    auto b = call("GET", "/mock/m1/hello");
    EXPECT_EQ(b.status, 201) << c.name;
    EXPECT_EQ(b.body, "Hello {{name}} {{off}} {{implicit}}") << c.name;
    EXPECT_EQ(b.Header("Content-Type"), "application/json; charset=utf-8") << c.name;
    // It was the example's empty X-Frame-Options that removed this header; with the example's
    // headers dropped, the middleware's value remains.
    EXPECT_EQ(b.Header("X-Frame-Options"), "DENY") << c.name;
    EXPECT_FALSE(b.HasHeader("X-Greeting")) << c.name;
  }
  // A deleted environment leaves the mock server without one.
  exec("DELETE FROM environments");
  EXPECT_EQ(call("GET", "/mock/m1/hello").body, "Hello {{name}} {{off}} {{implicit}}");
}

// A stored 0 stands for no status and becomes 200. 99 and 1000 lie just outside the first check;
// 100 to 199 pass it and are refused by the second, with a longer message. 200 is the lowest
// stored status sent as it is. 204 arrives without the stored body, since HTTP allows none there.
TEST_F(MockTest, StatusCodes) {
  addMock("m1", nullptr);
  addRequest("r", "c1", "GET", "/s");
  addExample("ex", "r", 0, "{}", "body");
  struct Case {
    int stored, status;
    std::string body;
  } cases[] = {
      {0, 200, "body"},
      {404, 404, "body"},
      {204, 204, ""},
      {999, 999, "body"},
      {1000, 500, error("Invalid status code in mock example: 1000")},
      {99, 500, error("Invalid status code in mock example: 99")},
      {-1, 500, error("Invalid status code in mock example: -1")},
      // Stored before saving refused them: an informational status is never
      // sent as the final answer, which a pipelining client would pair with
      // its next request.
      {100, 500,
       error("Invalid status code in mock example: 100 (a 1xx status is never a final answer)")},
      {101, 500,
       error("Invalid status code in mock example: 101 (a 1xx status is never a final answer)")},
      {103, 500,
       error("Invalid status code in mock example: 103 (a 1xx status is never a final answer)")},
      {199, 500,
       error("Invalid status code in mock example: 199 (a 1xx status is never a final answer)")},
      {200, 200, "body"},
  };
  for (const auto& c : cases) {
    // There is just one example, so no WHERE is needed. The write also changes the data version,
    // which keeps the previous round's cached answer from being used.
    exec("UPDATE request_examples SET status_code = $1", {c.stored});
    auto r = call("GET", "/mock/m1/s");
    EXPECT_EQ(r.status, c.status) << c.stored;
    EXPECT_EQ(r.body, c.body) << c.stored;
  }
}

// Every SQLite connection opened while one is alive knows hold_database(),
// which keeps its statement, and so the database, until the test opens
// `release`; `holding` opens once a statement waits there.
class DatabaseHold {
 public:
  // SQLite calls install() with nothing that leads back to this object, so it is published in a
  // static first, before a new connection can pick up the function. That allows one DatabaseHold
  // at a time.
  DatabaseHold() {
    current_ = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
  }
  // Releases a waiting statement first. Cancelling affects only connections opened later; those
  // already open keep the function, which returns NULL once current_ is null.
  ~DatabaseHold() {
    release.Open();
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install));
    current_ = nullptr;
  }
  DatabaseHold(const DatabaseHold&) = delete;
  DatabaseHold& operator=(const DatabaseHold&) = delete;

  test::Gate holding, release;

 private:
  // SQLite runs this for each new connection, and an error returned here makes opening that
  // connection fail. The 0 after the name means that the function takes no arguments.
  static int install(sqlite3* db, const char**, const sqlite3_api_routines*) {
    return sqlite3_create_function_v2(db, "hold_database", 0, SQLITE_UTF8, nullptr, &hold, nullptr,
                                      nullptr, nullptr);
  }
  // Runs on the thread executing the statement and blocks it there. `holding` is opened before the
  // wait, so a test that sees it open knows the statement has started. The result is 1 or 0, as
  // Wait() reports.
  static void hold(sqlite3_context* ctx, int, sqlite3_value**) {
    DatabaseHold* h = current_;
    if (h == nullptr) return sqlite3_result_null(ctx);
    h->holding.Open();
    sqlite3_result_int(ctx, h->release.Wait() ? 1 : 0);
  }
  // Atomic because the test's thread sets it while the threads running statements read it.
  static inline std::atomic<DatabaseHold*> current_{nullptr};
};

// A cached answer is served on the I/O thread, but a database switch waiting
// for the lock must not hold that thread: the call goes to a worker, and the
// loop keeps serving. Here a held statement keeps the database while a switch
// waits behind it; a route that only the blocked loop could answer still
// answers.
TEST(MockInlineTest, SwitchWaitingForTheDatabaseNeverHoldsTheIOThread) {
  // Has to exist before the database is opened below, or that connection would not know the
  // function.
  DatabaseHold hold;
  test::TempDir tmp, other;
  database::Manager mgr;
  ASSERT_TRUE(database::testing::OpenFreshDatabase(mgr, database::kSQLite, tmp, "mock"));
  for (const char* q :
       {"INSERT INTO collections (id, user_id, name) VALUES ('c1', 'u', 'API')",
        "INSERT INTO mock_servers (id, collection_id, name, user_id) VALUES ('m1', 'c1', 'M', 'u')",
        "INSERT INTO requests (id, collection_id, user_id, name, method, url) "
        "VALUES ('r', 'c1', 'u', 'r', 'GET', '/x')",
        "INSERT INTO request_examples (id, request_id, name, status_code, status_text, headers, "
        "body, created_at) VALUES ('ex', 'r', 'ex', 200, '', '{}', 'cached', "
        "'2024-01-01T00:00:00Z')"}) {
    ASSERT_TRUE(mgr.Exec(q)) << q;
  }
  auto h = NewMockHandlers(mgr);
  web::Engine engine;
  engine.SetLogWriter([](std::string_view) {});
  test::Gate callIn;  // the mock call is past routing and in its chain
  engine.Use([&](web::Context& c) {
    if (c.Path().starts_with("/mock/")) callIn.Open();
    c.Next();
  });
  engine.GET("/ping", [](web::Context& c) { c.String(200, "pong"); });
  // Answered on the I/O thread itself, so a reply proves that this thread is free.
  engine.RunInline("GET", "/ping");
  registerMockCallRoutes(engine, *h);
  answerCachedMockCallsInline(engine, *h);
  web::ServerOptions opts;
  // With a second I/O thread, /ping could be answered there and hide that the first one is held.
  opts.io_threads = 1;
  web::testing::TestServer srv(engine, opts);
  // The first call fills the cache and the second finds its answer there, so the later call has an
  // entry to hit.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(test::Request(srv.port(), "GET", "/mock/m1/x").body, "cached");

  // Futures from std::async wait for their task when destroyed. They are declared before letGo so
  // that it is destroyed first and opens the gate; in the opposite order an early failure would
  // leave the test hanging.
  std::future<base::Result<base::sql::Rows>> slow;
  std::future<void> swap;
  std::future<test::HttpResponse> call, ping;
  struct OpenOnExit {
    test::Gate& gate;
    ~OpenOnExit() { gate.Open(); }
  } letGo{hold.release};  // before the futures wait, whatever failed

  // Needs a thread of its own, since the query does not return until the gate opens.
  slow = std::async(std::launch::async, [&] { return mgr.Query("SELECT hold_database()"); });
  ASSERT_TRUE(hold.holding.Wait());
  // The held statement alone does not stop the version from being read, so a refusal later on must
  // come from the waiting switch.
  ASSERT_TRUE(mgr.TryDataVersion()) << "no version to read even without a switch";
  swap = std::async(std::launch::async, [&] {
    database::Config cfg{std::string(database::kSQLite), other.file("velquin.db"), "", true};
    auto db = database::InitDatabase(cfg);
    if (db) mgr.SetDB(*db, cfg);
  });
  // The version is refused while a switch waits for the lock, the held
  // statement keeping it from going further.
  ASSERT_TRUE(test::WaitUntil([&] { return !mgr.TryDataVersion(); }))
      << "the switch never came to wait";

  call = std::async(std::launch::async,
                    [&] { return test::Request(srv.port(), "GET", "/mock/m1/x"); });
  ASSERT_TRUE(callIn.Wait());
  ping = std::async(std::launch::async, [&] { return test::Request(srv.port(), "GET", "/ping"); });
  // Checked before get(), which would otherwise block the test for as long as the reply is
  // missing.
  ASSERT_TRUE(web::testing::Ready(ping)) << "the I/O thread is held";
  EXPECT_EQ(ping.get().body, "pong");
  // Nothing could answer the call yet: it waits behind the switch.
  EXPECT_FALSE(web::testing::Ready(call, std::chrono::milliseconds(0)));

  // From here things resolve in a chain: the statement ends and frees the database, the switch
  // goes through, and the waiting call gets its answer.
  hold.release.Open();
  ASSERT_TRUE(web::testing::Ready(slow));
  auto held = slow.get();
  ASSERT_TRUE(held) << held.error().text();
  ASSERT_TRUE(web::testing::Ready(swap));
  ASSERT_TRUE(web::testing::Ready(call));
  // The old file's cached answer, or the new, empty file's: either side of the switch.
  const int status = call.get().status;
  // The new file has no server m1, which gives the 404.
  EXPECT_TRUE(status == 200 || status == 404) << status;
}

}  // namespace
}  // namespace velquin::api
