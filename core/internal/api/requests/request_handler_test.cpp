// Saved-request, history and execution routes, sending to a loopback target
// server. The store-facing cases run on SQLite and on PostgreSQL.
#include "internal/api/requests/request_handler.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/api/requests/requests_test_fixture.hpp"
#include "internal/repository/example_repo.hpp"
#include "internal/repository/history_repo.hpp"
#include "internal/repository/request_repo.hpp"
#include "internal/requestprep/url.hpp"

namespace velquin::api {
namespace {

using base::ordered_json;

// Builds the exact body of a refused call, so a test can compare whole answers byte for byte.
// dump() escapes the text, so the line break between two validation messages becomes \n inside the
// JSON string.
std::string error(const std::string& text) { return ordered_json{{"error", text}}.dump(); }

// A loopback port that refuses connections: bound, never listening, for as
// long as the object lives.
struct ClosedPort {
  // If the socket cannot be made, fd is -1, the bind below fails, port stays 0 and the
  // constructor's check reports it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  // sin_port is left 0, which asks the kernel for a free port; getsockname then tells which one it
  // gave, in network byte order. Holding the bound socket keeps other programs off the port, so a
  // connect during the test is refused and not answered by a stranger.
  ClosedPort() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    // EXPECT and not ASSERT, because an ASSERT returns from the function and GoogleTest does not
    // allow that in a constructor.
    EXPECT_NE(port, 0);
  }
  ~ClosedPort() { ::close(fd); }
  // The object owns the descriptor. A copy would close the same number twice, and the second close
  // could hit a descriptor opened since.
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
};

// Each TEST_P on this fixture runs once per engine listed here; the TEST_F cases of this file are
// outside this list and run once.
INSTANTIATE_TEST_SUITE_P(Engines, RequestsEngineTest,
                         ::testing::Values(database::kSQLite, database::kPostgres), engineName);

// Refused calls come first, while the saved request is still in its first state. Then one request
// goes through list, update, versions, revert and delete. The second half must keep its order,
// since the expected version numbers and names build on the step before.
TEST_P(RequestsEngineTest, SavedRequestRoutes) {
  const std::string col = newCollection();
  const std::string empty = newCollection();
  const std::string id =
      newRequest(col, {{"name", "first"}, {"url", "http://a/1"}, {"pre_request_script", "x"}});
  // The paths below are built from this id; with an empty one they would reach other routes and
  // the failures would mislead.
  ASSERT_FALSE(id.empty());
  const std::string required =
      "Key: 'RequestInput.CollectionID' Error:Field validation for 'CollectionID' failed on the "
      "'required' tag";

  // Some bodies are wrong in two ways to fix which check comes first: the one with an empty user
  // also lacks its collection, and the answer names only the user. The update without a method
  // lacks a collection too, yet only Method is reported, so an update does not require one. Two
  // missing fields are joined by a line break. An empty list is answered as null, and a missing
  // version gives 404 where a missing request gives 500.
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    std::string want;  // whole body; empty: not compared
  } cases[] = {
      {"create without user", "POST", "/api/v1/requests",
       R"({"collection_id":"x","name":"n","method":"GET"})", 400, error("user_id is required")},
      {"create with empty user", "POST", "/api/v1/requests?user_id=",
       R"({"name":"n","method":"GET"})", 400, error("user_id is required")},
      {"create without collection", "POST", "/api/v1/requests?user_id=u1",
       R"({"name":"n","method":"GET"})", 400, error(required)},
      {"create without name and method", "POST", "/api/v1/requests?user_id=u1",
       R"({"collection_id":"x"})", 400,
       error("Key: 'RequestInput.Name' Error:Field validation for 'Name' failed on the 'required' "
             "tag\n"
             "Key: 'RequestInput.Method' Error:Field validation for 'Method' failed on the "
             "'required' tag")},
      {"create malformed", "POST", "/api/v1/requests?user_id=u1", "{", 400, ""},
      {"create in a missing collection", "POST", "/api/v1/requests?user_id=u1",
       R"({"collection_id":"nope","name":"n","method":"GET"})", 500, ""},
      {"read missing", "GET", "/api/v1/requests/nope", "", 500, error("request not found")},
      {"empty collection", "GET", "/api/v1/requests/by-collection/" + empty, "", 200, "null"},
      {"no versions yet", "GET", "/api/v1/requests/" + id + "/versions", "", 200, "null"},
      {"update without method", "PUT", "/api/v1/requests/" + id, R"({"name":"n"})", 400,
       error("Key: 'RequestInput.Method' Error:Field validation for 'Method' failed on the "
             "'required' tag")},
      {"update missing", "PUT", "/api/v1/requests/nope", R"({"name":"n","method":"GET"})", 500, ""},
      {"delete missing", "DELETE", "/api/v1/requests/nope", "", 500, error("request not found")},
      {"revert missing version", "POST", "/api/v1/requests/" + id + "/revert/nope", "", 404,
       error("version not found: sql: no rows in result set")},
  };
  for (const auto& c : cases) {
    auto a = call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (!c.want.empty()) {
      EXPECT_EQ(a.body, c.want) << c.name;
    }
  }

  // The name is still "first", so the refused update in the table above left the row alone.
  auto listed = call("GET", "/api/v1/requests/by-collection/" + col);
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.json().size(), 1u);
  EXPECT_EQ(listed.json()[0]["name"], "first");
  EXPECT_EQ(call("GET", "/api/v1/requests/" + id).json()["url"], "http://a/1");

  // The update sends no collection_id and raises the version from 1 to 2.
  auto updated = call("PUT", "/api/v1/requests/" + id,
                      ordered_json{{"name", "second"}, {"method", "POST"}, {"url", "http://a/2"}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json()["name"], "second");
  EXPECT_EQ(updated.json()["version"], 2);

  // An update saves the state it replaces. After one update there is one version, and it holds the
  // old name, not the new one.
  auto versions = call("GET", "/api/v1/requests/" + id + "/versions");
  ASSERT_EQ(versions.status, 200);
  ASSERT_EQ(versions.json().size(), 1u);
  const std::string versionID = versions.json()[0]["id"];
  EXPECT_EQ(versions.json()[0]["name"], "first");

  // The version names its request; the path's id does not matter.
  auto reverted = call("POST", "/api/v1/requests/anything/revert/" + versionID);
  ASSERT_EQ(reverted.status, 200) << reverted.body;
  EXPECT_EQ(reverted.json()["name"], "first");
  EXPECT_EQ(reverted.json()["url"], "http://a/1");
  // A revert is a further change and not a step back in the count: 1 when created, 2 after the
  // update, 3 after the revert, with the contents of the first state.
  EXPECT_EQ(reverted.json()["version"], 3);

  auto deleted = call("DELETE", "/api/v1/requests/" + id);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"message":"Request deleted successfully"})");
  // The deleted request is answered like an id that was not there at all.
  EXPECT_EQ(call("GET", "/api/v1/requests/" + id).status, 500);
}

// auth_config is taken as an object or as the JSON text of one, the form GET
// gives it back in: either way it is stored once, as the object, and a run
// of the collection sends the request with its authentication.
TEST_P(RequestsEngineTest, AuthConfigAsObjectOrTextIsStoredOnceAndSent) {
  const std::string col = newCollection();
  // Reads the column past the handlers, so the test sees the stored text itself and not the form
  // GET wraps it in. SQL NULL comes back as the word NULL, which keeps it apart from an empty
  // text.
  const auto stored = [&](const std::string& id) {
    auto row = mgr_.QueryRow("SELECT auth_config FROM requests WHERE id = $1", {id});
    EXPECT_TRUE(row) << (row ? "" : row.error().text());
    return row && !(*row)[0].is_null() ? (*row)[0].text() : std::string("NULL");
  };
  // Runs the whole collection and returns the Authorization header of the last request the target
  // received. The collection must hold just this one request, or the last one received could
  // belong to another; the checks on the result count and the id guard that. A request without the
  // header gives an empty string.
  const auto sentAuthorization = [&](const std::string& id) {
    auto a = call("POST", "/api/v1/runner/run", ordered_json{{"collection_id", col}});
    EXPECT_EQ(a.status, 200) << a.body;
    const auto results = a.json()["results"];
    EXPECT_EQ(results.size(), 1u) << a.body;
    EXPECT_EQ(results[0]["request_id"], id) << a.body;
    EXPECT_EQ(results[0]["status_code"], 200) << a.body;
    return target().Requests().back().Header("Authorization");
  };
  // Holds all fields but auth_config. Each call below copies it and adds its own value, so no case
  // inherits one from the case before.
  const ordered_json base = {{"collection_id", col},
                             {"name", "r"},
                             {"method", "GET"},
                             {"url", target().URL("/echo")},
                             {"auth_type", "bearer"}};

  // Created with the text form.
  ordered_json create = base;
  // The raw literal becomes a JSON string, so the payload carries the object as quoted text and
  // not as a nested object.
  create["auth_config"] = R"({"token":"t1"})";
  auto created = call("POST", "/api/v1/requests?user_id=u1", create);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.json()["id"];
  EXPECT_EQ(stored(id), R"({"token":"t1"})");
  EXPECT_EQ(sentAuthorization(id), "Bearer t1");

  // Text is parsed and written again before it is stored, so the blanks in the t4 case are gone
  // from the column. The String and Valid wrapper that GET returns is opened and only its inner
  // text kept. An empty text and null both clear the column, and the request then goes out without
  // Authorization although auth_type is still bearer.
  struct Case {
    const char* name;
    ordered_json auth_config;
    std::string want_stored;
    std::string want_sent;
  } cases[] = {
      {"an object", {{"token", "t2"}}, R"({"token":"t2"})", "Bearer t2"},
      {"the JSON text of an object", R"({"token":"t3","type":"bearer"})",
       R"({"token":"t3","type":"bearer"})", "Bearer t3"},
      {"the text with blanks around it", " {\"token\": \"t4\"}\n", R"({"token":"t4"})",
       "Bearer t4"},
      {"the whole value GET gives",
       {{"String", R"({"token":"t5"})"}, {"Valid", true}},
       R"({"token":"t5"})",
       "Bearer t5"},
      {"an empty text", "", "NULL", ""},
      {"null", nullptr, "NULL", ""},
  };
  // The cases update the same request in turn. Each has its own token, so a value left over from
  // the case before shows up in the stored text and in the header sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json update = base;
    update["auth_config"] = c.auth_config;
    auto a = call("PUT", "/api/v1/requests/" + id, update);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(stored(id), c.want_stored);
    EXPECT_EQ(sentAuthorization(id), c.want_sent);
  }

  // The round trip: what GET gives back, sent again as it is, changes nothing.
  ordered_json first = base;
  first["auth_config"] = {{"token", "t6"}};
  ASSERT_EQ(call("PUT", "/api/v1/requests/" + id, first).status, 200);
  // The second turn sends back what the first one stored. If saving added a layer of quoting, the
  // stored text would differ from the plain object already after one turn, and further after two.
  for (int i = 0; i < 2; ++i) {
    const auto got = call("GET", "/api/v1/requests/" + id).json();
    ASSERT_EQ(got["auth_config"]["Valid"], true) << got;
    ordered_json again = base;
    again["auth_config"] = got["auth_config"]["String"];
    ASSERT_EQ(call("PUT", "/api/v1/requests/" + id, again).status, 200);
    EXPECT_EQ(stored(id), R"({"token":"t6"})");
  }
  EXPECT_EQ(sentAuthorization(id), "Bearer t6");

  // Anything else would be stored as a value no request is ever sent with.
  const std::string refused = "auth_config must be a JSON object or the JSON text of one";
  // The first three are JSON strings: text that does not parse, text of an array and text of a
  // string. The last two are a bare number and a bare array. Parsing alone is thus not enough; the
  // result must be an object.
  for (const ordered_json& bad :
       {ordered_json("not json"), ordered_json("[1]"), ordered_json(R"("text")"), ordered_json(5),
        ordered_json::array({1})}) {
    ordered_json update = base;
    update["auth_config"] = bad;
    auto a = call("PUT", "/api/v1/requests/" + id, update);
    EXPECT_EQ(a.status, 400) << bad.dump() << ": " << a.body;
    EXPECT_EQ(a.body, error(refused)) << bad.dump();
    ordered_json create = base;
    create["auth_config"] = bad;
    EXPECT_EQ(call("POST", "/api/v1/requests?user_id=u1", create).status, 400) << bad.dump();
  }
  // Five refused updates later, the last accepted value is still in the column.
  EXPECT_EQ(stored(id), R"({"token":"t6"})");
}

// Follows one request with a placeholder in each place that takes one: URL, header value, body and
// auth token. It is checked three times, in the answer to the caller, in what the target received
// and in the history row, because the three hold different forms of the same request.
TEST_P(RequestsEngineTest, ExecuteSendsPreparedRequestAndStoresHistory) {
  // An empty history is answered as an empty array, unlike an empty collection, which gives null.
  EXPECT_EQ(call("GET", "/api/v1/history").body, "[]");
  const size_t before = target().RequestCount();

  // The double slash appears twice inside a string and once as a real comment. Removing comments
  // by searching for slashes alone would cut the link.
  const std::string body = "{\n  \"link\": \"http://{{host}}/a//b\", // note\n  \"n\": 1\n}";
  ordered_json payload = {
      {"method", "POST"},
      {"url", target().URL("/echo?v={{v}}")},
      {"headers", {{"  X-Trim  ", "{{v}}"}, {"   ", "dropped"}}},
      {"body", body},
      {"body_type", "raw"},
      {"env", {{"v", "42"}, {"host", "h"}}},
      {"auth", {{"type", "bearer"}, {"token", "{{v}}-tok"}}},
  };
  auto a = call("POST", "/api/v1/request/execute", payload);
  ASSERT_EQ(a.status, 200) << a.body;
  const auto ans = a.json();
  // Collects the field names in the order the answer has them; ordered_json keeps that order when
  // it parses. A field added, dropped or moved in the answer fails the comparison below.
  std::vector<std::string> keys;
  for (const auto& [k, _] : ans.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"body", "error", "headers", "new_env", "response_time",
                                            "script_error", "size", "status_code", "status_text",
                                            "test_results"}));
  EXPECT_EQ(ans["status_code"], 200);
  EXPECT_EQ(ans["status_text"], "200 OK");
  EXPECT_EQ(ans["error"], "");
  EXPECT_TRUE(ans["new_env"].is_null());
  EXPECT_TRUE(ans["test_results"].is_null());
  EXPECT_EQ(ans["headers"]["Content-Type"], "application/json");
  // The size is the length of the body in bytes.
  EXPECT_EQ(ans["size"], ans["body"].get<std::string>().size());

  ASSERT_EQ(target().RequestCount(), before + 1);
  const auto sent = target().Requests().back();
  EXPECT_EQ(sent.target, "/echo?v=42");
  EXPECT_EQ(sent.Header("Authorization"), "Bearer 42-tok");
  EXPECT_EQ(sent.Header("X-Trim"), "42");  // header values are substituted
  // The payload names no Content-Type, so the single one seen is the default that a raw body gets.
  EXPECT_EQ(sent.HeaderCount("Content-Type"), 1u);
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  // The comment is gone; the slashes inside the string survive.
  EXPECT_EQ(sent.body, "{\n  \"link\": \"http://h/a//b\", \n  \"n\": 1\n}");

  const auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  // The row mixes forms. The URL is stored with its variables filled in, while the body keeps its
  // comment and placeholders. X-Trim has its name trimmed but its value still reads {{v}},
  // although 42 was sent. The Authorization header built from the auth settings is stored as sent,
  // and the header with a blank name is left out.
  const auto row = rows[0];
  EXPECT_EQ(row["method"], "POST");
  EXPECT_EQ(row["url"], target().URL("/echo?v=42"));
  EXPECT_EQ(row["body"], body);  // as received
  EXPECT_EQ(row["response_status"], 200);
  EXPECT_EQ(row["headers"]["X-Trim"], "{{v}}");
  EXPECT_EQ(row["headers"]["Authorization"], "Bearer 42-tok");
  EXPECT_FALSE(row["headers"].contains("   "));

  auto cleared = call("DELETE", "/api/v1/history");
  EXPECT_EQ(cleared.body, R"({"message":"History cleared"})");
  EXPECT_EQ(call("GET", "/api/v1/history").body, "[]");
}

// The default type depends on body_type and not on whether there is a body: raw gets
// application/json even when the payload has no body. The user's own header is matched without
// regard to case, so content-type in lower case keeps the default from being added as a second
// header. The types json and text get no default.
TEST_F(RequestsTest, ExecuteContentTypeDefault) {
  struct Case {
    const char* name;
    std::string bodyType;
    ordered_json headers;
    std::string want;  // Content-Type the target saw
    size_t count;
  } cases[] = {
      {"raw, empty body", "raw", ordered_json::object(), "application/json", 1},
      {"raw with lower-case header", "raw", {{"content-type", "text/plain"}}, "text/plain", 1},
      {"json gets none", "json", ordered_json::object(), "", 0},
      {"text gets none", "text", ordered_json::object(), "", 0},
  };
  for (const auto& c : cases) {
    auto a = call("POST", "/api/v1/request/execute",
                  ordered_json{{"method", "POST"},
                               {"url", target().URL("/echo")},
                               {"body_type", c.bodyType},
                               {"headers", c.headers}});
    ASSERT_EQ(a.status, 200) << c.name;
    const auto sent = target().Requests().back();
    // The count is needed beside the value, since a missing header and an empty one both read as
    // an empty string.
    EXPECT_EQ(sent.HeaderCount("Content-Type"), c.count) << c.name;
    EXPECT_EQ(sent.Header("Content-Type"), c.want) << c.name;
  }
}

// A failing script or send is still a 200 answer, with the reason in error or script_error; only a
// payload that does not validate gives 400. Each case also states whether the target was reached
// and whether a history row was written, because the two can differ.
TEST_P(RequestsEngineTest, ExecuteScriptsAndFailures) {
  const std::string url = target().URL("/status/201");
  // Must live as long as the cases run: once it is destroyed, another program could take the port
  // and answer.
  const ClosedPort closed;
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed.port) + "/x";
  // Sends counts what the loopback target received, so a refused connection is false there yet
  // true for stores. A pre-request script that throws ends the call before both. The check runs on
  // the parsed answer, for cases where the error text is too variable to compare as a whole.
  struct Case {
    const char* name;
    ordered_json payload;
    int status;
    std::string want;  // whole answer when given
    std::function<void(const ordered_json&)> check;
    bool sends, stores;
  } cases[] = {
      {"missing method and url", ordered_json::object(), 400,
       error("Key: 'ExecuteRequestPayload.Method' Error:Field validation for 'Method' failed on "
             "the 'required' "
             "tag\nKey: 'ExecuteRequestPayload.URL' Error:Field validation for 'URL' failed on the "
             "'required' tag"),
       nullptr, false, false},
      {"wrong type",
       {{"method", "GET"}, {"url", url}, {"timeout_ms", "x"}},
       400,
       "",
       nullptr,
       false,
       false},
      {"pre-request script throws",
       {{"method", "GET"}, {"url", url}, {"pre_request_script", "throw new Error('no')"}},
       200,
       "",
       [](const ordered_json& a) {
         EXPECT_EQ(a["error"], "Pre-request script failed");
         EXPECT_TRUE(a["script_error"].get<std::string>().starts_with(
             "Pre-request script error: script execution failed: "))
             << a["script_error"];
         // This early answer has an empty array and an empty object here, where a failed send
         // gives null headers and a call without tests gives null results. Clients can see the
         // difference, so the forms are fixed.
         EXPECT_EQ(a["test_results"], ordered_json::array());
         EXPECT_EQ(a["headers"], ordered_json::object());
         EXPECT_TRUE(a["new_env"].is_null());
         EXPECT_EQ(a["status_code"], 0);
       },
       false,
       false},
      {"pre-request script sets a variable",
       {{"method", "GET"},
        {"url", target().URL("/status/{{code}}")},
        {"env", {{"keep", "1"}}},
        {"pre_request_script", "pm.environment.set('code', '204')"}},
       200,
       "",
       [](const ordered_json& a) {
         // The URL was /status/{{code}} and the payload's env has no code. Reaching 204 shows that
         // the script ran before the variables were filled in.
         EXPECT_EQ(a["status_code"], 204);
         // A changed environment is returned whole: the variable the script set together with the
         // one the caller sent.
         EXPECT_EQ(a["new_env"], (ordered_json{{"code", "204"}, {"keep", "1"}}));
         EXPECT_TRUE(a["test_results"].is_null());
       },
       true,
       true},
      {"test script passes and sets",
       {{"method", "GET"},
        {"url", url},
        {"post_request_script",
         "pm.test('created', () => pm.expect(pm.response.code).to.equal(201));"
         "pm.environment.set('seen', String(pm.response.code));"}},
       200,
       "",
       [](const ordered_json& a) {
         // ASSERT protects the index below. It leaves only this lambda when it fails, so the loop
         // still checks the counts and goes on with the next case.
         ASSERT_EQ(a["test_results"].size(), 1u);
         EXPECT_EQ(a["test_results"][0]["name"], "created");
         EXPECT_EQ(a["test_results"][0]["passed"], true);
         EXPECT_EQ(a["new_env"], (ordered_json{{"seen", "201"}}));
         EXPECT_EQ(a["script_error"], "");
       },
       true,
       true},
      {"test script syntax error",
       {{"method", "GET"}, {"url", url}, {"post_request_script", "pm.test('x', () => {"}},
       200,
       "",
       [](const ordered_json& a) {
         // An error of the test script has no prefix of its own, while one of the pre-request
         // script starts with "Pre-request script error: " before the same text.
         EXPECT_TRUE(a["script_error"].get<std::string>().starts_with("script execution failed: "));
         // The send succeeded: its error stays empty, the answer stays.
         EXPECT_EQ(a["error"], "");
         EXPECT_TRUE(a["test_results"].is_null());
         EXPECT_TRUE(a["new_env"].is_null());
         EXPECT_EQ(a["status_code"], 201);
       },
       true,
       true},
      {"test script throws after a test",
       {{"method", "GET"},
        {"url", url},
        {"post_request_script", "pm.test('ran', () => {}); throw new Error('late');"}},
       200,
       "",
       [](const ordered_json& a) {
         EXPECT_TRUE(a["script_error"].get<std::string>().starts_with("script execution failed: "));
         EXPECT_NE(a["script_error"].get<std::string>().find("late"), std::string::npos);
         EXPECT_EQ(a["error"], "");
         // The test named ran had passed before the throw, but a script that fails gives no
         // results at all, so a partial list is not mistaken for a full one.
         EXPECT_TRUE(a["test_results"].is_null());
         EXPECT_EQ(a["status_code"], 201);
       },
       true,
       true},
      {"failed send and failed test script",
       {{"method", "GET"}, {"url", refused}, {"post_request_script", "throw new Error('x')"}},
       200,
       "",
       [](const ordered_json& a) {
         // The test script runs after a failed send too, and the two failures are reported in
         // separate fields, so neither hides the other.
         EXPECT_TRUE(a["error"].get<std::string>().starts_with("Request failed: ")) << a["error"];
         EXPECT_TRUE(a["script_error"].get<std::string>().starts_with("script execution failed: "));
       },
       false,
       true},
      {"connection refused",
       {{"method", "GET"}, {"url", refused}},
       200,
       "",
       [](const ordered_json& a) {
         EXPECT_EQ(a["status_code"], 0);
         EXPECT_EQ(a["status_text"], "");
         EXPECT_TRUE(a["error"].get<std::string>().starts_with("Request failed: ")) << a["error"];
         EXPECT_TRUE(a["headers"].is_null());
       },
       false,
       true},
      {"ftp send fails, test script sees 0",
       {{"method", "GET"},
        {"url", "ftp://127.0.0.1/file"},
        {"post_request_script", "pm.test('zero', () => pm.expect(pm.response.code).to.equal(0));"}},
       200,
       "",
       [](const ordered_json& a) {
         EXPECT_EQ(a["status_code"], 0);
         // The scheme is refused with a message of its own, without the "Request failed: " that a
         // failed connection gets. The test script still runs and sees the code 0.
         EXPECT_EQ(a["error"], "only http and https URLs are allowed");
         EXPECT_TRUE(a["headers"].is_null());
         ASSERT_EQ(a["test_results"].size(), 1u);
         EXPECT_EQ(a["test_results"][0]["passed"], true);
       },
       false,
       true},
  };
  // Both counts are taken anew before each case, so a case is judged by what it adds and not by
  // its place in the table.
  for (const auto& c : cases) {
    const size_t sentBefore = target().RequestCount();
    const size_t rowsBefore = history().size();
    auto a = call("POST", "/api/v1/request/execute", c.payload);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (!c.want.empty()) {
      EXPECT_EQ(a.body, c.want) << c.name;
    }
    if (c.check) {
      SCOPED_TRACE(c.name);
      c.check(a.json());
    }
    EXPECT_EQ(target().RequestCount(), sentBefore + (c.sends ? 1 : 0)) << c.name;
    EXPECT_EQ(history().size(), rowsBefore + (c.stores ? 1 : 0)) << c.name;
  }
  // Newest first: both failed sends are stored with status 0.
  const auto rows = history();
  // The two rows below belong to the last two cases, ftp after the refused connection. A storing
  // case added at the end of the table would shift them.
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0]["url"], "ftp://127.0.0.1/file");
  EXPECT_EQ(rows[0]["response_status"], 0);
  EXPECT_EQ(rows[1]["url"], refused);
  EXPECT_EQ(rows[1]["response_status"], 0);
}

TEST_P(RequestsEngineTest, HistoryPerUserWithinDates) {
  // The status code serves as the mark of a row: /status/201 leaves a row with response_status
  // 201, so the lists below can be compared as plain numbers. User a gets 201 and then 202, user b
  // gets 203.
  for (const auto& [user, code] : {std::pair{"a", 201}, {"a", 202}, {"b", 203}}) {
    auto a = call(
        "POST", std::string("/api/v1/request/execute?user_id=") + user,
        ordered_json{{"method", "GET"}, {"url", target().URL("/status/" + std::to_string(code))}});
    ASSERT_EQ(a.status, 200) << a.body;
  }
  auto statuses = [&](const std::string& query) {
    auto a = call("GET", "/api/v1/history?" + query);
    EXPECT_EQ(a.status, 200) << query << ": " << a.body;
    std::vector<int> out;
    for (const auto& row : ordered_json::parse(a.body)) out.push_back(row["response_status"]);
    return out;
  };
  // The list waits for the rows; then the first one is moved to a known day
  // (noon UTC, so the day is the same in every time zone of the server).
  ASSERT_EQ(statuses("user_id=a").size(), 2u);
  ASSERT_EQ(statuses("user_id=b").size(), 1u);
  // Only the 201 row moves to 2024-03-10; the 202 row keeps the time of the test run. From here a
  // date range can tell the two rows of user a apart.
  auto moved = mgr_.Exec(
      "UPDATE request_history SET executed_at = '2024-03-10 12:00:00+00:00' "
      "WHERE response_status = 201",
      {});
  ASSERT_TRUE(moved) << moved.error().text();

  using V = std::vector<int>;
  // Row 201 lies on 2024-03-10 and row 202 at the present. A start on the 10th keeps both, a start
  // on the 11th keeps 202 alone. An end on the 10th keeps 201, since its noon is still within that
  // day, and an end on the 9th keeps nothing.
  struct Case {
    std::string query;
    V want;  // response statuses, newest first
  } cases[] = {
      {"user_id=a", V{202, 201}},
      {"user_id=b", V{203}},
      {"user_id=nobody", V{}},
      {"user_id=a&start_date=2024-03-10", V{202, 201}},
      {"user_id=a&start_date=2024-03-11", V{202}},
      {"user_id=a&end_date=2024-03-10", V{201}},  // the end day is included
      {"user_id=a&end_date=2024-03-09", V{}},
      {"user_id=a&start_date=2024-03-10&end_date=2024-03-10", V{201}},
  };
  for (const auto& c : cases) EXPECT_EQ(statuses(c.query), c.want) << c.query;

  // Clearing is bound to the user in the query: the list of a is empty afterwards and the row of b
  // stays.
  EXPECT_EQ(call("DELETE", "/api/v1/history?user_id=a").status, 200);
  EXPECT_EQ(statuses("user_id=a"), V{});
  EXPECT_EQ(statuses("user_id=b"), V{203});
}

// Texts that every writer must treat alike: HTML characters, quotes and
// controls, a line separator and non-ASCII letters.
const std::string kOdd = "<a href=\"x\">&amp;</a>\t\n\x01 \xE2\x80\xA8 caf\xC3\xA9";

// The history and the requests of a collection are written while they are
// read, in pieces: the answer is the one the stores' lists give, written as
// a document, in the same order, also where a batch or a piece ends.
TEST_P(RequestsEngineTest, LongListsAnswerWhatTheStoresListsGive) {
  repository::HistoryRepository history(mgr_);
  // This is 2024-06-10 06:13:20 UTC. Row i lies i / 10 days later, so the rows reach to June 22,
  // and the range of June 12 to 14 asked for below covers rows 20 to 49 in UTC. Multiples of 7 get
  // no extra seconds: rows 70 and 77, both of user a, share one moment, so the order among equal
  // times is compared too.
  const base::Time t0 = base::Time::FromUnix(1'718'000'000);
  for (int i = 0; i < 130; ++i) {
    models::RequestHistory h;
    h.ID = "h" + std::to_string(i);
    // Every fourth row goes to b, which gives b 33 of the 130 rows and a 97.
    h.UserID = i % 4 ? "a" : "b";
    h.Method = "GET";
    h.URL = "http://x/" + std::to_string(i) + "?q=<" + kOdd;
    // Rows with and without headers alternate, here and for the response headers below, where an
    // empty map also occurs. The written form of each must match the store's.
    if (i % 3) h.Headers = models::HeaderMap{{"A" + kOdd, kOdd}, {"b", ""}};
    h.Body = i % 2 ? kOdd : "";
    h.ResponseBody = std::string(3000, 'r') + kOdd + std::to_string(i);
    if (i % 5) h.ResponseHeaders = models::HeaderMap{};
    h.ResponseSize = i * 1000;
    // Days apart, some at the same moment.
    h.ExecutedAt = t0.AddSeconds(86400 * (i / 10) + (i % 7 == 0 ? 0 : i));
    h.ResponseStatus = 200 + i;
    h.DurationMs = i;
    ASSERT_TRUE(history.Create(h));
  }
  // The expected text is made from the store's whole list, turned into one JSON document. The
  // route must give the same bytes although it writes row by row.
  auto historyOf = [&](const std::string& user, const std::string& from, const std::string& to) {
    auto list = history.GetAll(user, from, to);
    EXPECT_TRUE(list) << list.error().text();
    return list ? base::WriteJSON(models::ToJSON(*list)) : "";
  };

  repository::RequestRepository requests(mgr_);
  repository::ExampleRepository examples(mgr_);
  const std::string col = newCollection(), empty = newCollection();
  for (int i = 0; i < 300; ++i) {
    models::RequestInput in;
    in.CollectionID = col;
    in.Name = "r" + std::to_string(i) + kOdd;
    in.Method = "POST";
    in.URL = "http://x/" + std::to_string(i);
    // Requests 3, 53, 103 and so on hold headers that are not JSON. They must not stop the list,
    // and must be written just as the list from the store writes them.
    in.Headers = i % 50 == 3 ? "[{\"not json" : R"([{"key":"<k>","value":"1 & 2","enabled":true}])";
    in.BodyType = "raw";
    // Every seventh body has 20000 letters and the others 500, so the ends of pieces fall at
    // uneven places among the rows.
    in.BodyContent = std::string(i % 7 ? 500 : 20000, 'b') + kOdd;
    if (i % 2) in.AuthConfig = R"({"token":"<t>"})";
    in.TimeoutMs = 1000 + i;
    in.SortOrder = (300 - i) / 4;  // backwards, in runs of ties
    auto r = requests.Create("u1", in);
    ASSERT_TRUE(r) << r.error().text();
    // The condition on i sits in the loop test, so only requests 1, 41, 81 and so on up to 281 get
    // examples, three each. The last of the three has headers that are not JSON.
    for (int e = 0; i % 40 == 1 && e < 3; ++e) {
      models::Example x;
      x.ID = r->ID + "-x" + std::to_string(e);
      x.RequestID = r->ID;
      x.Name = "e" + kOdd;
      x.StatusCode = 200 + e;
      x.Headers = e == 2 ? "{oops" : R"({"A":"<b>"})";
      x.Body = kOdd + std::to_string(e);
      x.CreatedAt = t0.AddSeconds(e == 1 ? -e : e);  // newest first is not their order
      ASSERT_TRUE(examples.Create(x));
    }
  }
  // The store gives an empty list for an empty collection while the route answers null, so that
  // case is translated here.
  auto requestsOf = [&](const std::string& id) {
    auto list = requests.GetByCollection(id);
    EXPECT_TRUE(list) << list.error().text();
    if (!list) return std::string();
    return list->empty() ? std::string("null") : base::WriteJSON(models::ToJSON(*list));
  };

  // The expected texts are computed as the table is built. The rows must all be stored before this
  // point and stay unchanged until the loop is done.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/api/v1/history?user_id=a", historyOf("a", "", "")},
      {"/api/v1/history?user_id=b", historyOf("b", "", "")},
      {"/api/v1/history?user_id=a&start_date=2024-06-12&end_date=2024-06-14",
       historyOf("a", "2024-06-12", "2024-06-14")},
      {"/api/v1/history?user_id=nobody", "[]"},
      {"/api/v1/requests/by-collection/" + col, requestsOf(col)},
      {"/api/v1/requests/by-collection/" + empty, "null"},
  };
  base::log::Capture quiet;  // the stored texts that are not JSON are logged
  for (const auto& c : cases) {
    auto r = test::Request(srv_->port(), "GET", c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    // Finds the first byte that differs, so a failure prints about 200 bytes on each side of it
    // instead of two very long bodies. The test for at < 200 keeps the unsigned subtraction from
    // wrapping round.
    size_t at = 0;
    while (at < r.body.size() && at < c.want.size() && r.body[at] == c.want[at]) ++at;
    EXPECT_TRUE(r.body == c.want) << c.path << " differs at " << at << ": "
                                  << r.body.substr(at < 200 ? 0 : at - 200, 400) << "\nwanted "
                                  << c.want.substr(at < 200 ? 0 : at - 200, 400);
    // The long ones left in pieces.
    EXPECT_EQ(r.HasHeader("Content-Length"), c.want.size() < web::BodyWriter::kPieceBytes)
        << c.path << " (" << c.want.size() << " bytes)";
  }
  // Guards the test data itself: user a has 97 rows, and a much shorter list would no longer test
  // the writing in pieces.
  EXPECT_GT(ordered_json::parse(cases[0].want).size(), 90u);
}

// A row that cannot be read fails the list as before when it comes first;
// once pieces of the list have left, the connection is cut instead, so the
// client never takes what it got for the whole list.
TEST_F(RequestsTest, ListsFailingAfterPiecesLeftAreCut) {
  repository::HistoryRepository history(mgr_);
  repository::RequestRepository requests(mgr_);
  const std::string col = newCollection();
  const base::Time t0 = base::Time::FromUnix(1'718'000'000);
  // Forty rows of 10000 letters make each list about 400000 bytes long. Row h39 is the newest and
  // comes first in the history, while r0 has the lowest sort order and comes first in its
  // collection.
  for (int i = 0; i < 40; ++i) {
    models::RequestHistory h;
    h.ID = "h" + std::to_string(i);
    // The history calls below name no user, and this is the user they are answered for.
    h.UserID = "mock-user-id";
    h.Method = "GET";
    h.URL = "http://x";
    h.ResponseBody = std::string(10000, 'r');
    h.ExecutedAt = t0.AddSeconds(i);
    ASSERT_TRUE(history.Create(h));
    models::RequestInput in;
    in.CollectionID = col;
    in.Name = "r" + std::to_string(i);
    in.Method = "GET";
    in.BodyContent = std::string(10000, 'b');
    in.SortOrder = i;
    ASSERT_TRUE(requests.Create("u1", in));
  }
  // Each list is broken once at its first row and once at its last. With the first, nothing has
  // left yet; with the last, 39 rows came before it.
  struct Case {
    const char* name;
    std::string unreadable, path;
    bool cut;
  } cases[] = {
      {"history, the newest row",
       "UPDATE request_history SET response_status = NULL WHERE id = 'h39'", "/api/v1/history",
       false},
      {"history, the oldest row",
       "UPDATE request_history SET response_status = NULL WHERE id = 'h0'", "/api/v1/history",
       true},
      {"requests, the first", "UPDATE requests SET timeout_ms = 'abc' WHERE name = 'r0'",
       "/api/v1/requests/by-collection/" + col, false},
      {"requests, the last", "UPDATE requests SET timeout_ms = 'abc' WHERE name = 'r39'",
       "/api/v1/requests/by-collection/" + col, true},
  };
  for (const auto& c : cases) {
    auto tx = mgr_.GetDB();
    ASSERT_TRUE(tx);
    auto broken = (*tx)->Begin();
    ASSERT_TRUE(broken);
    ASSERT_TRUE((*broken)->Exec(c.unreadable, {})) << c.name;
    ASSERT_TRUE((*broken)->Commit());
    // What the store's list says of the row.
    const std::string failure = c.path.starts_with("/api/v1/history")
                                    ? history.GetAll("mock-user-id", "", "").error().text()
                                    : requests.GetByCollection(col).error().text();
    // No byte has gone out when the first row fails, so the status can still be 500 and the body
    // can carry the store's own error text.
    if (!c.cut) {
      auto r = test::Request(srv_->port(), "GET", c.path);
      EXPECT_EQ(r.status, 500) << c.name;
      EXPECT_EQ(r.body, error(failure)) << c.name;
    } else {
      // Reads the raw bytes until the server closes, because the proof lies in the chunk framing
      // and not in a decoded body.
      test::HttpConnection conn(srv_->port());
      conn.WriteRaw("GET " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      const std::string got = conn.ReadUntilClosed();
      // The status line left with the first piece, so it says 200 even though the list fails
      // later.
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << c.name << ": " << got.substr(0, 200);
      EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << c.name;
      // A complete chunked body ends with a chunk of length 0. Without it, an HTTP client can tell
      // that the answer is incomplete.
      EXPECT_FALSE(got.ends_with("\r\n0\r\n\r\n")) << c.name << ": the list was ended";
    }
    // The row is made readable again for the next case.
    ASSERT_TRUE(mgr_.Exec("UPDATE request_history SET response_status = 0", {}));
    // Both tables are reset whichever one was broken, so the next case has exactly one unreadable
    // row.
    ASSERT_TRUE(mgr_.Exec("UPDATE requests SET timeout_ms = 0", {}));
  }
}

// The parts of a multipart body in order, after checking its framing.
struct Part {
  std::string headers;  // lines joined by CRLF, without the blank line
  std::string data;
};
// Splits a body at its boundary. With the boundary B, the body "--B\r\nH\r\n\r\nhi\r\n--B--\r\n"
// gives one part with the headers "H" and the data "hi". A framing error is recorded as a test
// failure and the parts found so far are returned; ADD_FAILURE is used because an ASSERT cannot
// leave a function that returns a value.
std::vector<Part> multipartParts(const std::string& body, const std::string& boundary) {
  std::vector<Part> out;
  const std::string first = "--" + boundary + "\r\n";
  // The line break before a boundary belongs to the boundary and not to the data. Only the very
  // first boundary has none, hence the two separate strings.
  const std::string delim = "\r\n--" + boundary;
  if (!body.starts_with(first)) {
    ADD_FAILURE() << "body does not open with the boundary: " << body;
    return out;
  }
  size_t pos = first.size();
  while (true) {
    const size_t end = body.find(delim, pos);
    if (end == std::string::npos) {
      ADD_FAILURE() << "part without a closing boundary: " << body.substr(pos);
      return out;
    }
    const std::string part = body.substr(pos, end - pos);
    // Only the first blank line separates headers from data, so blank lines within the data are
    // kept.
    const size_t blank = part.find("\r\n\r\n");
    if (blank == std::string::npos) {
      ADD_FAILURE() << "part without a blank line after its headers: " << part;
      return out;
    }
    out.push_back({part.substr(0, blank), part.substr(blank + 4)});
    pos = end + delim.size();
    // Two dashes after the boundary mark the end of the body, and only one line break may follow
    // them. Otherwise a line break leads to the next part.
    if (body.compare(pos, 2, "--") == 0) {
      EXPECT_EQ(body.substr(pos), "--\r\n") << "text after the closing boundary";
      return out;
    }
    if (body.compare(pos, 2, "\r\n") != 0) {
      ADD_FAILURE() << "boundary not followed by a line break";
      return out;
    }
    pos += 2;
  }
}

TEST_F(RequestsTest, ExecuteSendsFormDataAsMultipart) {
  // The length is given because the text contains a zero byte, at which a plain C string would
  // end. The bytes also hold a line starting with two dashes, which must pass through as data and
  // not be taken for a boundary.
  const std::string fileBytes("PNG\x00\x01\r\n--not-a-boundary\xff", 24);
  // Four of the five items are sent. The disabled one is left out, the note without a type counts
  // as text, and the blob without a MIME type is sent as application/octet-stream. The plain body
  // field has no effect for form-data.
  ordered_json payload = {
      {"method", "POST"},
      {"url", target().URL("/echo")},
      {"body_type", "form-data"},
      {"body", "ignored"},
      {"headers", {{"content-type", "application/json"}, {"X-Keep", "1"}}},
      {"form_data",
       ordered_json::array({
           {{"key", "title"}, {"value", "Hello, world"}, {"type", "text"}, {"enabled", true}},
           {{"key", "off"}, {"value", "x"}, {"type", "text"}, {"enabled", false}},
           {{"key", "note"}, {"value", "two\r\nlines"}, {"enabled", true}},
           {{"key", "avatar"},
            {"type", "file"},
            {"enabled", true},
            {"fileName", "a.png"},
            {"fileContent", requestprep::Base64Encode(fileBytes)},
            {"fileMimeType", "image/png"}},
           {{"key", "blob"},
            {"type", "file"},
            {"enabled", true},
            {"fileName", "b.bin"},
            {"fileContent", requestprep::Base64Encode("hi")}},
       })},
  };
  const size_t before = target().RequestCount();
  auto a = call("POST", "/api/v1/request/execute", payload);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["status_code"], 200) << a.body;
  ASSERT_EQ(target().RequestCount(), before + 1);

  const auto sent = target().Requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.Header("X-Keep"), "1");
  // The form's own type replaces the user's.
  ASSERT_EQ(sent.HeaderCount("Content-Type"), 1u);
  const std::string type = sent.Header("Content-Type");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  const std::string boundary = type.substr(prefix.size());
  ASSERT_FALSE(boundary.empty());
  // The length has to cover the whole multipart body, framing included.
  EXPECT_EQ(sent.Header("Content-Length"), std::to_string(sent.body.size()));

  const auto parts = multipartParts(sent.body, boundary);
  struct Want {
    std::string headers, data;
  } wants[] = {
      {"Content-Disposition: form-data; name=\"title\"", "Hello, world"},
      {"Content-Disposition: form-data; name=\"note\"", "two\r\nlines"},
      {"Content-Disposition: form-data; name=\"avatar\"; filename=\"a.png\"\r\n"
       "Content-Type: image/png",
       fileBytes},
      {"Content-Disposition: form-data; name=\"blob\"; filename=\"b.bin\"\r\n"
       "Content-Type: application/octet-stream",
       "hi"},
  };
  // Must stop the test on a mismatch, since the loop indexes wants by the number of parts.
  ASSERT_EQ(parts.size(), std::size(wants)) << sent.body;
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].headers, wants[i].headers) << "part " << i;
    EXPECT_EQ(parts[i].data, wants[i].data) << "part " << i;
  }

  // A file that is not base64 stops the call before anything is sent.
  payload["form_data"] = ordered_json::array(
      {{{"key", "f"}, {"type", "file"}, {"enabled", true}, {"fileContent", "not base64!"}}});
  // Undecodable file content is found while the request is prepared. The answer is therefore a 200
  // with status_code 0 and an error text, like other failures of an execution, and not a 400.
  auto bad = call("POST", "/api/v1/request/execute", payload);
  ASSERT_EQ(bad.status, 200) << bad.body;
  EXPECT_EQ(bad.json()["status_code"], 0);
  EXPECT_TRUE(bad.json()["error"].get<std::string>().starts_with("Failed to decode file content: "))
      << bad.body;
  EXPECT_EQ(target().RequestCount(), before + 1);

  // A form item of the wrong shape is the caller's mistake.
  payload["form_data"] = ordered_json::array({{{"key", "k"}, {"enabled", "yes"}}});
  EXPECT_EQ(call("POST", "/api/v1/request/execute", payload).status, 400);
  // Here form_data is a single object instead of an array, which is refused just like the item
  // above whose enabled is a text.
  payload["form_data"] = ordered_json{{"key", "k"}};
  EXPECT_EQ(call("POST", "/api/v1/request/execute", payload).status, 400);
  EXPECT_EQ(target().RequestCount(), before + 1);
}

// The body has things that other steps could spoil: percent codes, a plus sign and a double slash,
// which in a raw body would start a comment. Only {{who}} is replaced. A missing Content-Type is
// filled in with the form's type, and one given by the user is not doubled.
TEST_F(RequestsTest, ExecuteSendsUrlencodedBodyAsWritten) {
  struct Case {
    const char* name;
    ordered_json headers;
    std::string want;  // Content-Type the target saw
    size_t count;
  } cases[] = {
      {"with its type",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "application/x-www-form-urlencoded",
       1},
      {"without a type gets the form's", ordered_json::object(),
       "application/x-www-form-urlencoded", 1},
  };
  for (const auto& c : cases) {
    auto a = call("POST", "/api/v1/request/execute",
                  ordered_json{{"method", "POST"},
                               {"url", target().URL("/echo")},
                               {"body_type", "x-www-form-urlencoded"},
                               {"body", "a=1&who={{who}}&next=http%3A%2F%2Fx//y&sp=a+b"},
                               {"env", {{"who", "me"}}},
                               {"headers", c.headers}});
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.body;
    const auto sent = target().Requests().back();
    EXPECT_EQ(sent.body, "a=1&who=me&next=http%3A%2F%2Fx//y&sp=a+b") << c.name;
    EXPECT_EQ(sent.HeaderCount("Content-Type"), c.count) << c.name;
    EXPECT_EQ(sent.Header("Content-Type"), c.want) << c.name;
  }
}

// A variable's value goes into an urlencoded body as one value of its field.
TEST_F(RequestsTest, ExecuteEncodesVariablesInAnUrlencodedBody) {
  // The value "a&b=c d%" holds each character that would break the field. Put in as it is, q would
  // end at the & and a second field b would appear. Encoded, it becomes a%26b%3Dc%20d%25, while
  // the a+b written by the user in the body stays as typed.
  auto a = call("POST", "/api/v1/request/execute",
                ordered_json{{"method", "POST"},
                             {"url", target().URL("/echo")},
                             {"body_type", "x-www-form-urlencoded"},
                             {"body", "q={{v}}&n=1&raw=a+b"},
                             {"env", {{"v", "a&b=c d%"}}}});
  ASSERT_EQ(a.status, 200) << a.body;
  const auto sent = target().Requests().back();
  EXPECT_EQ(sent.body, "q=a%26b%3Dc%20d%25&n=1&raw=a+b");
  // Parsing the body gives the variable's value back unchanged, as one field. The plus the user
  // wrote is read as a blank, as form encoding has it.
  EXPECT_EQ(requestprep::ParseQuery(sent.body),
            (requestprep::QueryPairs{{"q", "a&b=c d%"}, {"n", "1"}, {"raw", "a b"}}));
  // A raw body takes the value as it is.
  call("POST", "/api/v1/request/execute",
       ordered_json{{"method", "POST"},
                    {"url", target().URL("/echo")},
                    {"body_type", "raw"},
                    {"body", "q={{v}}"},
                    {"env", {{"v", "a&b=c d%"}}}});
  EXPECT_EQ(target().Requests().back().body, "q=a&b=c d%");
}

}  // namespace
}  // namespace velquin::api
