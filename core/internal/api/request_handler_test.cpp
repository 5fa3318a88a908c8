// Saved-request, history and execution routes over a SQLite file, sending to
// a loopback target server.
#include "internal/api/request_handler.hpp"

#include "internal/api/requests_test_fixture.hpp"

namespace velquin::api {
namespace {

using base::ordered_json;

TEST(StripJSONComments, Table) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"comment after a value", "{\"a\": 1, // one\n\"b\": 2}", "{\"a\": 1, \n\"b\": 2}"},
      {"slashes inside a string stay", "{\"u\": \"http://x/a//b\"} // c",
       "{\"u\": \"http://x/a//b\"} "},
      {"escaped quote keeps the string open", R"({"q": "say \"//hi\"", "n": 1})",
       R"({"q": "say \"//hi\"", "n": 1})"},
      {"escaped backslash closes it", "{\"p\": \"C:\\\\\" // gone\n}", "{\"p\": \"C:\\\\\" \n}"},
      {"array after blanks, CR goes with comment", "  \n[1, // x\r\n2]", "  \n[1, \n2]"},
      {"whole-line comment", "{\n// note\n}", "{\n\n}"},
      {"plain text sent as written", "a // b\nc", "a // b\nc"},
      {"form body sent as written", "url=http://x//y", "url=http://x//y"},
      {"XML sent as written", "<a>//</a>", "<a>//</a>"},
      {"empty", "", ""},
      {"blanks only", " \n ", " \n "},
  };
  // The row's name goes into the failure message, as the loop shares one line for all rows.
  for (const auto& c : cases) EXPECT_EQ(stripJSONComments(c.in), c.want) << c.name;
}

// Builds the exact bytes of an error answer, so that the tables can compare whole bodies; dump
// also escapes the line feed between two joined field messages.
std::string error(const std::string& text) { return ordered_json{{"error", text}}.dump(); }

// Takes one saved request through its life: create, update to version 2, revert to version 3,
// delete. The table runs in between, while the request is still as created, and its rows must
// leave it so, since the later checks count versions from there.
TEST_F(RequestsTest, SavedRequestRoutes) {
  const std::string col = newCollection();
  // Stays without requests for the whole test, to show that such a collection is listed as null
  // and not as [].
  const std::string empty = newCollection();
  const std::string id =
      newRequest(col, {{"name", "first"}, {"url", "http://a/1"}, {"pre_request_script", "x"}});
  // The id is built into the paths below; with an empty one they would name other routes, so the
  // test stops here.
  ASSERT_FALSE(id.empty());
  // Create makes this message itself, after the body has been bound. The binding is shared with
  // Update, where a missing collection_id is accepted, so it cannot demand the field; that is also
  // why a missing name and method are reported without it.
  const std::string required =
      "Key: 'RequestInput.CollectionID' Error:Field validation for 'CollectionID' failed on the "
      "'required' tag";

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
      {"revert missing version", "POST", "/api/v1/requests/" + id + "/revert/nope", "", 500, ""},
  };
  for (const auto& c : cases) {
    auto a = call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    // Rows with an empty want check the status alone, where the text comes from the JSON parser or
    // the store.
    if (!c.want.empty()) {
      EXPECT_EQ(a.body, c.want) << c.name;
    }
  }

  auto listed = call("GET", "/api/v1/requests/by-collection/" + col);
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.json().size(), 1u);
  // Still the first name: the rejected update in the table, which carried the name n but no
  // method, changed nothing.
  EXPECT_EQ(listed.json()[0]["name"], "first");
  EXPECT_EQ(call("GET", "/api/v1/requests/" + id).json()["url"], "http://a/1");

  auto updated = call("PUT", "/api/v1/requests/" + id,
                      ordered_json{{"name", "second"}, {"method", "POST"}, {"url", "http://a/2"}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json()["name"], "second");
  EXPECT_EQ(updated.json()["version"], 2);

  auto versions = call("GET", "/api/v1/requests/" + id + "/versions");
  ASSERT_EQ(versions.status, 200);
  // The list holds earlier states only. After one update that is a single entry with the values
  // from before it, name "first"; the current state, "second", is not among them.
  ASSERT_EQ(versions.json().size(), 1u);
  const std::string versionID = versions.json()[0]["id"];
  EXPECT_EQ(versions.json()[0]["name"], "first");

  // The version names its request; the path's id does not matter.
  auto reverted = call("POST", "/api/v1/requests/anything/revert/" + versionID);
  ASSERT_EQ(reverted.status, 200) << reverted.body;
  EXPECT_EQ(reverted.json()["name"], "first");
  EXPECT_EQ(reverted.json()["url"], "http://a/1");
  // A revert counts forward: the old name and URL come back as version 3, not as version 1 again.
  EXPECT_EQ(reverted.json()["version"], 3);

  auto deleted = call("DELETE", "/api/v1/requests/" + id);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"message":"Request deleted successfully"})");
  // A deleted request reads like one that never existed, and GetByID answers each failure of the
  // store with 500.
  EXPECT_EQ(call("GET", "/api/v1/requests/" + id).status, 500);
}

// Follows one execution from payload to answer, to the bytes the target received and to the
// history row. The three differ on purpose: the target gets substituted values and a body without
// comments, while the row keeps the body and the user's headers as they were written.
TEST_F(RequestsTest, ExecuteSendsPreparedRequestAndStoresHistory) {
  // An empty history is [], unlike an empty collection, which is null. It also sets the starting
  // point for the single row expected later.
  EXPECT_EQ(call("GET", "/api/v1/history").body, "[]");
  // Taken first so that the check below is a difference and does not depend on what the target
  // received before.
  const size_t before = target().RequestCount();

  // Puts slashes inside a string, next to a variable, and a real comment on the same line: only
  // the comment may go, and {{host}} must still be replaced by h.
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
  std::vector<std::string> keys;
  for (const auto& [k, _] : ans.items()) keys.push_back(k);
  // Comparing the whole list catches an added key as well as a missing one; the answer carries all
  // ten even when their values are empty or null.
  EXPECT_EQ(keys, (std::vector<std::string>{"body", "error", "headers", "new_env", "response_time",
                                            "script_error", "size", "status_code", "status_text",
                                            "test_results"}));
  EXPECT_EQ(ans["status_code"], 200);
  EXPECT_EQ(ans["status_text"], "200 OK");
  EXPECT_EQ(ans["error"], "");
  // Null although the payload had two variables: the environment is answered only after a script
  // has run successfully, and this request has none.
  EXPECT_TRUE(ans["new_env"].is_null());
  EXPECT_TRUE(ans["test_results"].is_null());
  EXPECT_EQ(ans["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(ans["size"], ans["body"].get<std::string>().size());

  // Must hold before back() is read, or the checks below could look at an older request.
  ASSERT_EQ(target().RequestCount(), before + 1);
  const auto sent = target().Requests().back();
  EXPECT_EQ(sent.target, "/echo?v=42");
  EXPECT_EQ(sent.Header("Authorization"), "Bearer 42-tok");
  EXPECT_EQ(sent.Header("X-Trim"), "42");  // the executor substitutes header values
  // The payload names no content type, so the default for a raw body is added, exactly once.
  EXPECT_EQ(sent.HeaderCount("Content-Type"), 1u);
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  // The comment is gone; the slashes inside the string survive.
  EXPECT_EQ(sent.body, "{\n  \"link\": \"http://h/a//b\", \n  \"n\": 1\n}");

  auto history = call("GET", "/api/v1/history");
  ASSERT_EQ(history.status, 200);
  ASSERT_EQ(history.json().size(), 1u);
  const auto row = history.json()[0];
  EXPECT_EQ(row["method"], "POST");
  // The URL is stored as it was sent, with v already 42, unlike the body and the user's headers.
  EXPECT_EQ(row["url"], target().URL("/echo?v=42"));
  EXPECT_EQ(row["body"], body);  // as received
  EXPECT_EQ(row["response_status"], 200);
  EXPECT_EQ(row["headers"]["X-Trim"], "{{v}}");
  // The authentication header is added after its variables are replaced, so the row shows 42-tok
  // here but still {{v}} in X-Trim.
  EXPECT_EQ(row["headers"]["Authorization"], "Bearer 42-tok");
  // A name of blanks only is dropped while the payload is read, so it reaches neither the target
  // nor the history.
  EXPECT_FALSE(row["headers"].contains("   "));

  auto cleared = call("DELETE", "/api/v1/history");
  EXPECT_EQ(cleared.body, R"({"message":"History cleared"})");
  EXPECT_EQ(call("GET", "/api/v1/history").body, "[]");
}

// A single execution adds application/json to a raw body whatever it holds, even nothing, unless
// the user gave a content type in any letter case. Other body types get no default.
TEST_F(RequestsTest, ExecuteContentTypeDefault) {
  struct Case {
    const char* name;
    std::string bodyType;
    ordered_json headers;
    std::string want;  // Content-Type the target saw
    // Tells a header that was not sent from one that was, and shows that the user's lower-case
    // header is not joined by a second one.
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
    // Stops at a failed execution, since back() would then show the request of an earlier row.
    ASSERT_EQ(a.status, 200) << c.name;
    const auto sent = target().Requests().back();
    EXPECT_EQ(sent.HeaderCount("Content-Type"), c.count) << c.name;
    EXPECT_EQ(sent.Header("Content-Type"), c.want) << c.name;
  }
}

// Covers what an execution answers, sends and stores when the payload, a script or the send fails.
// A bad payload or a failed pre-request script ends it before the send and leaves no history row;
// any later failure still answers 200 and stores one.
TEST_F(RequestsTest, ExecuteScriptsAndFailures) {
  const std::string url = target().URL("/status/201");
  struct Case {
    const char* name;
    ordered_json payload;
    int status;
    std::string want;  // whole answer when given
    std::function<void(const ordered_json&)> check;
    // Two flags, because they can differ: the ftp row is stored in the history though nothing
    // reaches the target.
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
         // Only the fixed start is compared: the handler's own prefix, then the engine's. What
         // follows depends on the thrown error.
         EXPECT_TRUE(a["script_error"].get<std::string>().starts_with(
             "Pre-request script error: script execution failed: "))
             << a["script_error"];
         // An execution stopped before the send answers with an empty list and an empty object,
         // where one that was sent without tests or response headers has null.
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
         // The script runs before the variables are put in, so {{code}} in the URL already finds
         // the 204 it has set.
         EXPECT_EQ(a["status_code"], 204);
         // The whole environment comes back, not just the changes: keep was in the payload, code
         // came from the script.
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
         // A failed ASSERT leaves only this lambda; the loop still goes on to its counts and to
         // the next row.
         ASSERT_EQ(a["test_results"].size(), 1u);
         EXPECT_EQ(a["test_results"][0]["name"], "created");
         EXPECT_EQ(a["test_results"][0]["passed"], true);
         // A successful test script is enough for new_env to be filled, even without a pre-request
         // script.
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
         // No "Pre-request" prefix here: the error of a test script is passed on as the engine
         // gives it.
         EXPECT_TRUE(a["script_error"].get<std::string>().starts_with("script execution failed: "));
         EXPECT_TRUE(a["test_results"].is_null());
         EXPECT_TRUE(a["new_env"].is_null());
         // The response had arrived before the script failed, so its status is kept.
         EXPECT_EQ(a["status_code"], 201);
       },
       true,
       true},
      {"ftp send fails, test script sees 0",
       {{"method", "GET"},
        {"url", "ftp://127.0.0.1/file"},
        {"post_request_script", "pm.test('zero', () => pm.expect(pm.response.code).to.equal(0));"}},
       200,
       "",
       [](const ordered_json& a) {
         // The executor refuses the scheme, but the request counts as sent: the test script runs
         // and sees status 0, and the failure stands in error.
         EXPECT_EQ(a["status_code"], 0);
         EXPECT_EQ(a["error"], "only http and https URLs are allowed");
         EXPECT_TRUE(a["headers"].is_null());
         ASSERT_EQ(a["test_results"].size(), 1u);
         EXPECT_EQ(a["test_results"][0]["passed"], true);
       },
       false,
       true},
  };
  for (const auto& c : cases) {
    // Both counts are taken anew for each row, so a row is judged by its own effect.
    const size_t sentBefore = target().RequestCount();
    const int64_t rowsBefore = historyRows();
    auto a = call("POST", "/api/v1/request/execute", c.payload);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (!c.want.empty()) {
      EXPECT_EQ(a.body, c.want) << c.name;
    }
    // The two rows answered with 400 carry no check, and calling an empty std::function would
    // throw.
    if (c.check) {
      // Adds the row's name to failures inside the check, which do not print it themselves.
      SCOPED_TRACE(c.name);
      c.check(a.json());
    }
    EXPECT_EQ(target().RequestCount(), sentBefore + (c.sends ? 1 : 0)) << c.name;
    EXPECT_EQ(historyRows(), rowsBefore + (c.stores ? 1 : 0)) << c.name;
  }
  // The history lists the newest row first, so this is the ftp one; it must stay last in the table
  // for these checks to hold.
  auto last = call("GET", "/api/v1/history").json()[0];
  EXPECT_EQ(last["response_status"], 0);
  EXPECT_EQ(last["url"], "ftp://127.0.0.1/file");
}

}  // namespace
}  // namespace velquin::api
