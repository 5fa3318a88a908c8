// The collection runner over stored requests, sending to a loopback target
// server. The full run goes over SQLite and PostgreSQL.
#include "internal/api/requests/runner_handler.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "internal/api/requests/execution.hpp"
#include "internal/api/requests/request_handler.hpp"
#include "internal/api/requests/requests_test_fixture.hpp"
#include "internal/requestprep/body.hpp"

namespace velquin::api {
namespace {

using base::ordered_json;
using Map = std::map<std::string, std::string>;

// A suite of its own ties the two-engine instantiation to the TEST_P cases written against this
// class, here the full run. The TEST_F cases below use the RequestsTest fixture and are not
// repeated per engine.
class RunnerEngineTest : public RequestsEngineTest {};
INSTANTIATE_TEST_SUITE_P(Engines, RunnerEngineTest,
                         ::testing::Values(database::kSQLite, database::kPostgres), engineName);

// Calls the parser directly, with no server or database, so a failing row points at the parsing
// and not at a run.
TEST(ParseHeaders, Table) {
  // In the long list row, A=1 is taken, B is switched off, the empty key is dropped, A=4 replaces
  // A=1, and C is left out because it has no "enabled" at all; {A: 4} remains. A missing flag
  // therefore counts as off in a list, while the object form has no flags and keeps both its
  // pairs.
  struct Case {
    const char* name;
    std::string in;
    Map want;
  } cases[] = {
      {"empty", "", {}},
      {"null", "null", {}},
      {"list keeps enabled items with a key, later wins",
       R"([{"key":"A","value":"1","enabled":true},{"key":"B","value":"2","enabled":false},
           {"key":"","value":"3","enabled":true},{"key":"A","value":"4","enabled":true},{"key":"C","value":"5"}])",
       {{"A", "4"}}},
      {"all disabled", R"([{"key":"A","value":"1","enabled":false}])", {}},
      {"object", R"({"X":"1","Y":"2"})", {{"X", "1"}, {"Y", "2"}}},
      {"not JSON", "X: 1", {}},
      {"list of texts", R"(["a"])", {}},
  };
  // EXPECT rather than ASSERT lets the later rows run after a failure, and the row's name says
  // which one failed.
  for (const auto& c : cases) EXPECT_EQ(parseHeaders(c.in), c.want) << c.name;
}

// A run sends the next request while the last answer's test script runs only
// when what it sends cannot depend on the scripts.
TEST(ReadsEnvironment, Table) {
  // `set` changes a request that otherwise reads nothing, so a row's `want` rests on the field
  // that the row touches.
  struct Case {
    const char* name;
    std::function<void(ExecutionRequest&)> set;
    bool want;
  } cases[] = {
      {"plain", [](ExecutionRequest&) {}, false},
      {"pre-request script", [](ExecutionRequest& r) { r.PreRequestScript = "1"; }, true},
      {"URL", [](ExecutionRequest& r) { r.Send.URL = "http://h/{{p}}"; }, true},
      {"header name",
       [](ExecutionRequest& r) {
         r.Send.Headers = {{"X-{{n}}", "v"}};
       },
       true},
      {"header value",
       [](ExecutionRequest& r) {
         r.Send.Headers = {{"X", "{{v}}"}};
       },
       true},
      {"token", [](ExecutionRequest& r) { r.Auth.Token = "{{t}}"; }, true},
      {"password", [](ExecutionRequest& r) { r.Auth.Password = "{{p}}"; }, true},
      {"key name", [](ExecutionRequest& r) { r.Auth.APIKeyName = "{{k}}"; }, true},
      {"body", [](ExecutionRequest& r) { r.Send.Body = R"({"a": "{{v}}"})"; }, true},
      {"braces apart, across a comment",
       [](ExecutionRequest& r) { r.Send.Body = "{\"a\": {// c\n{\"b\": 1}}}"; }, false},
      {"single braces", [](ExecutionRequest& r) { r.Send.Body = "{ {x} }"; }, false},
      {"test script and form parts are not sent through variables",
       [](ExecutionRequest& r) {
         // The script reads the environment and even holds "{{x}}", yet the answer is false: it
         // runs after the request has gone out, so it has no say in what is sent.
         r.TestScript = "pm.environment.get('{{x}}')";
         r.Send.FormData = {{"k", "{{v}}", "text"}};
       },
       false},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so a field set by one row cannot turn the next row's answer to
    // true. The method and URL hold no braces, which is why the "plain" row, which sets nothing,
    // expects false.
    ExecutionRequest r;
    r.Send.Method = "GET";
    r.Send.URL = "http://127.0.0.1/x";
    c.set(r);
    EXPECT_EQ(ReadsEnvironment(r), c.want) << c.name;
    // What is sent of a body that reads nothing has no placeholder either.
    if (!c.want) {
      // Guards against a body that gains a placeholder on its way out. In the row with the
      // comment, "{// c", a line break and "{" hold no "{{" as stored; if dropping the comment
      // also dropped the line break, the two braces would meet, and the request would have been
      // judged independent of the scripts although its sent text looks like a variable.
      EXPECT_EQ(requestprep::parseBody(r.Send.Body, true).find("{{"), std::string::npos) << c.name;
      EXPECT_EQ(requestprep::stripJSONComments(r.Send.Body).find("{{"), std::string::npos)
          << c.name;
    }
  }
}

// The answer is written by hand; it must be what the document gives, for
// texts that need escapes, ill-formed UTF-8 and every optional part.
TEST(WriteRunJSON, SameAsTheDocument) {
  using script::TestResult;
  using namespace std::string_literals;
  // Left at its defaults to cover an empty result list with zero totals, where the writer has no
  // element to put separators around.
  RunCollectionResponse none;
  RunCollectionResponse run;
  // The initialisers follow the field order of RunnerResult, so 200 is the status, 2 the response
  // size and 3 the duration. A field added in the middle of the struct shifts the values here. The
  // three tests cover one with an assertion, one without, and a failed one whose name needs quotes
  // escaped and whose message holds a line break.
  run.Results.push_back(RunnerResult{"id-1", "plain", "GET", "http://127.0.0.1:1/a?b=c&d=<e>", 200,
                                     "200 OK", "ok", 2, 3, "", true,
                                     std::vector<TestResult>{
                                         {"status", true, "", {{"Expected status code 200", true}}},
                                         {"no assertions", true, "", {}},
                                         {"fails \"quoted\"", false, "AssertionError: x\ny", {}},
                                     }});
  // The `s` suffix keeps the length of the body text; without it the string would end at the \0
  // and the bytes after it would go untested. Among those are \xed\xa0\x80, a surrogate that UTF-8
  // does not allow, while the name carries two stray bytes and a valid U+2028. The test results
  // are absent here but an empty list in the next result: two different states, which both writers
  // must tell apart in the same way.
  run.Results.push_back(RunnerResult{"id-2", "odd \xff\xfe name \xe2\x80\xa8", "POST", "", 0, "",
                                     "nul \0 tab\t <b>&amp;</b> \xc3\xa9 \xed\xa0\x80"s, -1, 0,
                                     "Failed to execute request: refused", false, std::nullopt});
  run.Results.push_back(RunnerResult{"id-3", "", "", "", 404, "404 Not Found", "", 0, 9,
                                     "script execution failed: ReferenceError", false,
                                     std::vector<TestResult>{}});
  // Set by hand to agree with the three results: one passed, two did not, and the durations 3, 0
  // and 9 add up to 12. The writer is handed these totals as they are.
  run.Total = 3;
  run.Passed = 1;
  run.Failed = 2;
  run.TotalTime = 12;
  // Bodies longer than the pieces a body is written in, with escapes,
  // multi-byte characters and ill-formed bytes falling on every place of
  // the pieces' ends.
  RunCollectionResponse large;
  // 18 bytes: characters of one, two, three and four bytes, three that may need escaping, a lone
  // \xff, two stray continuation bytes and, last, a three-byte character cut after its second
  // byte. When the pattern repeats, that cut character runs straight into the next "a".
  const std::string pattern = "a\xe2\x82\xac<\xff\xc3\xa9\\\n\xf0\x9f\x98\x80\x80\x80\xe2\x82";
  // Shifts of 0 to 17 move the pattern one byte at a time, so a piece boundary at a fixed offset
  // in the body meets each of the 18 positions once. If the pattern changes, the loop follows its
  // size.
  for (size_t shift = 0; shift < pattern.size(); ++shift) {
    std::string body(shift, 'x');
    while (body.size() < 300'000) body += pattern;
    // The body stops at the first whole pattern past 300,000 bytes (300,006 for shift 0), so it
    // also ends inside a cut character and covers that case at the very end of the text.
    large.Results.push_back(
        RunnerResult{"id", "big", "GET", "", 200, "200 OK", body, 0, 0, "", true, std::nullopt});
  }
  // No byte here starts a character, so code that steps back from the end of a piece to look for
  // the start of one finds none, however far it goes.
  large.Results.push_back(RunnerResult{"id", "continuations only", "GET", "", 200, "200 OK",
                                       std::string(300'000, '\x80'), 0, 0, "", true, std::nullopt});
  for (const auto* r : {&none, &run, &large}) {
    // The text made from the JSON document is the reference and the streaming writer is held to
    // it, so a change of format belongs in ToJSON and the writer together.
    const std::string got = WriteRunJSON(*r), want = base::WriteJSON(ToJSON(*r));
    // Where the two part, not the texts whole: they run to megabytes.
    const auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    // Both iterators must be at their ends. std::mismatch stops when either text runs out, so an
    // answer that is merely cut short reaches got.end() while `w` still has bytes left, and
    // checking `g` alone would let it through.
    EXPECT_TRUE(g == got.end() && w == want.end())
        << "differ at byte " << (g - got.begin()) << " of " << got.size() << " and " << want.size()
        << ": " << std::string(g, g + std::min<ptrdiff_t>(40, got.end() - g)) << " | "
        << std::string(w, w + std::min<ptrdiff_t>(40, want.end() - w));
  }
}

TEST_F(RequestsTest, RunnerRejectsAndEmpty) {
  const std::string parent = newCollection();
  // The request goes into a child of `parent`, which itself holds none. The last row runs `parent`
  // and expects a total of 0, which fixes that a run does not descend into child collections.
  newRequest(newCollection(parent), {{"url", target().URL("/echo")}});

  // An empty `want` leaves the body unchecked: the "malformed" row fixes the status alone, so the
  // parser's wording may change without breaking the test.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"missing collection", "{}", 400,
       R"({"error":"Key: 'RunCollectionInput.CollectionID' Error:Field validation for 'CollectionID' failed on the 'required' tag"})"},
      {"malformed", "{", 400, ""},
      {"only child collections hold requests", ordered_json{{"collection_id", parent}}.dump(), 200,
       R"({"results":[],"total":0,"passed":0,"failed":0,"total_time_ms":0})"},
  };
  for (const auto& c : cases) {
    auto a = call("POST", "/api/v1/runner/run", c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (!c.want.empty()) {
      EXPECT_EQ(a.body, c.want) << c.name;
    }
  }
}

// Eight requests cover the ways a result can pass or fail. Expected to pass are "setup", "uses
// var", "redirect" and "form"; "not found", "ftp" and the two broken scripts fail, hence 4 and 4
// below. Later steps depend on earlier ones, so the sort_order values matter.
TEST_P(RunnerEngineTest, RunnerRunsInOrderSharingEnvironment) {
  const std::string col = newCollection();
  const std::string pass = "pm.test('ok', () => pm.expect(pm.response.code).to.be.below(400));";
  // The script sets `path`, which the second request's URL needs, and `who` comes from the
  // caller's environment. The body should go out as {"a": "me"}: variable filled in, comment
  // removed and the surrounding blank space trimmed. The switched-off header must not be sent.
  newRequest(col, {{"name", "setup"},
                   {"sort_order", 1},
                   {"url", target().URL("/echo")},
                   {"pre_request_script", "pm.environment.set('path', 'echo')"},
                   {"headers",
                    ordered_json::array({{{"key", "X-Off"}, {"value", "1"}, {"enabled", false}}})},
                   {"body_type", "raw"},
                   {"body_content", "\n  {\"a\": \"{{who}}\"} // c\n\n"}});
  // Its URL becomes /echo?x=1 once `path` is "echo". The header name is in lower case on purpose:
  // the body is JSON, so a default Content-Type would apply, and a case-sensitive lookup would
  // send a second one beside text/plain.
  newRequest(col, {{"name", "uses var"},
                   {"sort_order", 2},
                   {"url", target().URL("/{{path}}?x=1")},
                   {"headers", {{"X-Who", "{{who}}"}, {"content-type", "text/plain"}}},
                   {"body_type", "raw"},
                   {"body_content", "{}"},
                   {"post_request_script", pass}});
  // Has no test script, so the status alone decides, and 404 counts as a failure without filling
  // `error`.
  newRequest(col, {{"name", "not found"}, {"sort_order", 3}, {"url", target().URL("/status/404")}});
  // Refused before anything is sent, yet its test script still runs and sees status 0. That test
  // passes while the result fails, which shows that passing tests do not outweigh an error.
  newRequest(col, {{"name", "ftp"},
                   {"sort_order", 4},
                   {"url", "ftp://127.0.0.1/x"},
                   {"post_request_script",
                    "pm.test('zero', () => pm.expect(pm.response.code).to.equal(0));"}});
  // The run reports the 302 itself and does not follow it. Since 302 is below 400 the script's
  // test passes, and so does the request.
  newRequest(col, {{"name", "redirect"},
                   {"sort_order", 5},
                   {"url", target().URL("/redirect-to?url=/echo")},
                   {"body_type", "raw"},
                   {"body_content", "hello"},
                   {"headers", {{"CONTENT-TYPE", "text/plain"}}},
                   {"post_request_script", pass}});
  // The script does not parse, so none of its tests run. The result keeps the answer, has null
  // test results and fails despite the status 200.
  newRequest(col, {{"name", "broken test"},
                   {"sort_order", 6},
                   {"url", target().URL("/echo")},
                   {"post_request_script", "pm.test("}});
  // A failing pre-request script: still sent, but the request fails.
  newRequest(col, {{"name", "broken pre"},
                   {"sort_order", 7},
                   {"url", target().URL("/echo")},
                   {"pre_request_script", "throw new Error('no token today')"}});
  // No header is given, so the Content-Type has to come from body_type. The %20 in the body must
  // arrive as written: decoding it or encoding it again would change what the server reads.
  newRequest(col, {{"name", "form"},
                   {"sort_order", 8},
                   {"url", target().URL("/echo")},
                   {"method", "POST"},
                   {"body_type", "x-www-form-urlencoded"},
                   {"body_content", "grant_type=client_credentials&scope=read%20write"}});

  // Requests the target has already seen stay in its list, so the checks below count from here and
  // not from zero.
  const size_t before = target().RequestCount();
  auto a = call("POST", "/api/v1/runner/run",
                ordered_json{{"collection_id", col}, {"env", {{"who", "me"}}}});
  ASSERT_EQ(a.status, 200) << a.body;
  const auto run = a.json();
  EXPECT_EQ(run["total"], 8);
  EXPECT_EQ(run["passed"], 4);
  EXPECT_EQ(run["failed"], 4);
  ASSERT_EQ(run["results"].size(), 8u);
  const auto& r = run["results"];

  // `hasTests` is false for a request without a test script and also for "broken test", whose
  // script failed; both give null rather than an empty list.
  struct Want {
    const char* name;
    int status;
    bool passed;
    bool hasTests;
  } wants[] = {{"setup", 200, true, false},       {"uses var", 200, true, true},
               {"not found", 404, false, false},  {"ftp", 0, false, true},
               {"redirect", 302, true, true},     {"broken test", 200, false, false},
               {"broken pre", 200, false, false}, {"form", 200, true, false}};
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(wants[i].name);
    EXPECT_EQ(r[i]["request_name"], wants[i].name);
    EXPECT_EQ(r[i]["status_code"], wants[i].status);
    EXPECT_EQ(r[i]["passed"], wants[i].passed);
    EXPECT_EQ(!r[i]["test_results"].is_null(), wants[i].hasTests);
    // A std::string, because == between two const char* would compare addresses and not the text.
    const std::string name = wants[i].name;
    EXPECT_EQ(r[i].contains("error"), name == "ftp" || name.starts_with("broken"));
  }
  // A failed script keeps the answer and says why in `error`.
  EXPECT_NE(r[5]["error"].get<std::string>().find("SyntaxError"), std::string::npos) << r[5];
  EXPECT_FALSE(r[5]["response_body"].get<std::string>().empty()) << r[5];
  EXPECT_NE(r[6]["error"].get<std::string>().find("no token today"), std::string::npos) << r[6];
  // The result reports the URL after substitution, not the stored one with "{{path}}".
  EXPECT_EQ(r[1]["url"], target().URL("/echo?x=1"));
  EXPECT_EQ(r[3]["error"], "only http and https URLs are allowed");
  EXPECT_EQ(r[3]["status_text"], "");
  EXPECT_EQ(r[3]["test_results"][0]["passed"], true);

  // Seven sends: the ftp request never reaches the server.
  const auto reqs = target().Requests();
  // The indexes below rely on this count: "ftp" leaves no entry, so "redirect" is at before + 3
  // and "form" at before + 6. A followed redirect would add an eighth request and fail here.
  ASSERT_EQ(reqs.size(), before + 7);
  const auto& setup = reqs[before];
  EXPECT_EQ(setup.HeaderCount("X-Off"), 0u);
  EXPECT_EQ(setup.Header("Content-Type"), "application/json");
  EXPECT_EQ(setup.body, "{\"a\": \"me\"}");
  const auto& usesVar = reqs[before + 1];
  EXPECT_EQ(usesVar.target, "/echo?x=1");
  EXPECT_EQ(usesVar.Header("X-Who"), "me");
  EXPECT_EQ(usesVar.HeaderCount("Content-Type"), 1u);
  EXPECT_EQ(usesVar.Header("Content-Type"), "text/plain");
  // "CONTENT-TYPE" does not stop the default for a JSON body, but "hello" gets none.
  EXPECT_EQ(reqs[before + 3].Header("Content-Type"), "text/plain");
  const auto& form = reqs[before + 6];
  EXPECT_EQ(form.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(form.body, "grant_type=client_credentials&scope=read%20write");
}

// Test scripts written as collections write them judge what the answers
// hold: deep comparison of nested JSON, objects found in lists, an empty list
// that is not "not empty", and a text answer that is not JSON.
TEST_F(RequestsTest, RunnerTestScriptsJudgeTheAnswers) {
  test::TestHttpServer server;
  // The returned handler captures `type` and `body` by value, since these parameters are gone by
  // the time the server calls it.
  const auto answer = [](std::string type, std::string body) {
    return [type, body](const test::ServerRequest&) {
      test::ServerResponse r;
      r.headers = {{"Content-Type", type}};
      r.body = body;
      return r;
    };
  };
  server.Handle("/users",
                answer("application/json", R"({"data":{"users":[{"id":1,"name":"a","tags":["x"]},)"
                                           R"({"id":2,"name":"b","tags":[]}]},"items":[]})"));
  server.Handle("/text", answer("text/plain", "OK, not JSON"));

  // `want` joins the outcomes in script order, 1 for passed and 0 for failed. In "eql", "same"
  // compares equal data and gives 1, "not same" denies an equality that holds and gives 0, and
  // "differs" gives 0 because the tags are ['x'] and not []. Many tests fail on purpose, to show
  // that an assertion can say no.
  struct Step {
    const char* name;
    const char* path;
    std::string script;
    const char* want;  // each test's name and outcome
  } steps[] = {
      {"eql", "/users",
       "const data = pm.response.json().data;"
       "pm.test('same', () => pm.expect(data).to.eql("
       "{users: [{id: 1, name: 'a', tags: ['x']}, {id: 2, name: 'b', tags: []}]}));"
       "pm.test('not same', () => pm.expect(data.users[1]).to.not.eql("
       "{id: 2, name: 'b', tags: []}));"
       "pm.test('differs', () => pm.expect(data.users[0]).to.eql({id: 1, name: 'a', tags: []}));",
       "same:1 not same:0 differs:0"},
      {"include", "/users",
       "const users = pm.response.json().data.users;"
       "pm.test('has b', () => pm.expect(users).to.include({id: 2, name: 'b', tags: []}));"
       "pm.test('has c', () => pm.expect(users).to.include({id: 3}));"
       "pm.test('user has name', () => pm.expect(users[0]).to.include({name: 'a'}));"
       "pm.test('user has other name', () => pm.expect(users[0]).to.include({name: 'b'}));",
       "has b:1 has c:0 user has name:1 user has other name:0"},
      {"empty", "/users",
       "const json = pm.response.json();"
       "pm.test('items', () => pm.expect(json.items).to.be.an('array').that.is.not.empty);"
       "pm.test('users', () => pm.expect(json.data.users).to.be.an('array').that.is.not.empty);"
       "pm.test('missing', () => pm.expect(json.missing).to.not.be.empty);",
       "items:0 users:1 missing:0"},
      {"json", "/text",
       "pm.test('json', () => pm.expect(pm.response).to.be.json);"
       "pm.test('not json', () => pm.expect(pm.response).to.not.be.json);"
       "pm.test('body', () => pm.expect(pm.response.body).to.be.json);",
       "json:0 not json:1 body:0"},
      {"json answer", "/users", "pm.test('json', () => pm.expect(pm.response).to.be.json);",
       "json:1"},
  };
  const std::string col = newCollection();
  int order = 0;
  for (const auto& s : steps) {
    newRequest(col, {{"name", s.name},
                     {"sort_order", ++order},
                     {"url", server.URL(s.path)},
                     {"post_request_script", s.script}});
  }
  auto a = call("POST", "/api/v1/runner/run", ordered_json{{"collection_id", col}});
  ASSERT_EQ(a.status, 200) << a.body;
  const auto run = a.json();
  ASSERT_EQ(run["results"].size(), std::size(steps)) << a.body;
  // One failed test fails its request even though the answer is a 200. Four of the five steps
  // contain such a test, so "json answer" is the one that passes.
  EXPECT_EQ(run["passed"], 1);
  EXPECT_EQ(run["failed"], 4);
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto& result = run["results"][i];
    EXPECT_EQ(result["request_name"], steps[i].name);
    std::string got;
    for (const auto& t : result["test_results"]) {
      // The space goes in before every entry but the first, which matches the form of `want` with
      // nothing trailing.
      if (!got.empty()) got += ' ';
      got += t["name"].get<std::string>() + ":" + (t["passed"].get<bool>() ? "1" : "0");
    }
    EXPECT_EQ(got, steps[i].want) << result["test_results"];
  }
}

// Test scripts run in the run's order and each sees what the earlier ones
// left, while requests that read no variable go out ahead of them.
TEST_F(RequestsTest, TestScriptsSetWhatLaterRequestsSee) {
  const std::string col = newCollection();
  const auto step = [&](int order, const std::string& url, ordered_json headers,
                        const std::string& script) {
    newRequest(col, {{"name", "r" + std::to_string(order)},
                     {"sort_order", order},
                     {"url", url},
                     {"headers", std::move(headers)},
                     {"post_request_script", script}});
  };
  // Each script checks the count the one before left and moves it on.
  const auto count = [](int from) {
    // The script for `from` = 4 expects n to be '4' and then sets it to '5'. Environment values
    // are text, hence the quotes. The set stands outside pm.test, so one failed check does not
    // keep the later scripts from moving the count on.
    return "pm.test('n', () => pm.expect(pm.environment.get('n')).to.equal('" +
           std::to_string(from) + "')); pm.environment.set('n', '" + std::to_string(from + 1) +
           "');";
  };
  // Step k uses count(k - 1), starting from the n = "0" that the caller passes. This script also
  // sets `token`, which the next URL reads, so request 2 has to wait until this script has
  // finished.
  step(1, target().URL("/echo"), ordered_json::object(),
       count(0) + "pm.environment.set('token', 'abc');");
  step(2, target().URL("/echo?t={{token}}"), ordered_json::object(), count(1));
  // These 28 requests have no placeholder in what they send, so they may go out before earlier
  // scripts are done. Their scripts still have to run in order, or a count is off and its test
  // fails.
  for (int i = 3; i <= 30; ++i)
    step(i, target().URL("/echo"), ordered_json::object(), count(i - 1));
  // Reads `n` in a header and therefore must wait for script 30, which leaves "30". Going out
  // early would send a smaller number.
  step(31, target().URL("/echo"), {{"X-N", "{{n}}"}}, count(30));

  const size_t before = target().RequestCount();
  auto a = call("POST", "/api/v1/runner/run",
                ordered_json{{"collection_id", col}, {"env", {{"n", "0"}}}});
  ASSERT_EQ(a.status, 200) << a.body;
  const auto run = a.json();
  EXPECT_EQ(run["total"], 31);
  EXPECT_EQ(run["passed"], 31) << a.body;
  const auto reqs = target().Requests();
  ASSERT_EQ(reqs.size(), before + 31);
  EXPECT_EQ(reqs[before + 1].target, "/echo?t=abc");
  EXPECT_EQ(reqs[before + 30].Header("X-N"), "30");
}

// A variable whose value holds placeholder text is put in once: what goes
// out, and the URL that the run and the history report, keep that text.
TEST_F(RequestsTest, VariablesAreSubstitutedOnce) {
  // "a" takes its turn before "b", so one pass leaves b's "{{a}}" as written.
  const ordered_json env = {{"a", "A"}, {"b", "{{a}}"}};
  // One pass turns {{b}} into the text "{{a}}". A second pass would turn that into "A", which is
  // what the checks on the query, headers, body and reported URL would catch.
  const std::string url = target().URL("/echo?v={{b}}");
  const std::string sentURL = target().URL("/echo?v={{a}}");
  // Shared by both blocks, so a single execution and a run are held to the same rule although
  // their input differs: one takes the auth as an object, the other from the stored auth_type and
  // auth_config.
  auto checkSent = [](const test::ServerRequest& sent) {
    EXPECT_EQ(sent.Query("v"), "{{a}}");
    EXPECT_EQ(sent.Header("X-V"), "{{a}}");
    EXPECT_EQ(sent.Header("Authorization"), "Bearer {{a}}");
    EXPECT_EQ(sent.body, "{{a}}");
  };

  {
    SCOPED_TRACE("/request/execute");
    auto a = call("POST", "/api/v1/request/execute",
                  ordered_json{{"method", "POST"},
                               {"url", url},
                               {"headers", {{"X-V", "{{b}}"}}},
                               {"body", "{{b}}"},
                               {"body_type", "raw"},
                               {"env", env},
                               {"auth", {{"type", "bearer"}, {"token", "{{b}}"}}}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json()["status_code"], 200) << a.body;
    checkSent(target().Requests().back());
    const auto rows = history();
    // Checked before indexing, since rows[0] of an empty list would not give a readable failure.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["url"], sentURL);
  }
  {
    SCOPED_TRACE("runner");
    const std::string col = newCollection();
    newRequest(col, {{"method", "POST"},
                     {"url", url},
                     {"headers", {{"X-V", "{{b}}"}}},
                     {"body_type", "raw"},
                     {"body_content", "{{b}}"},
                     {"auth_type", "bearer"},
                     {"auth_config", {{"token", "{{b}}"}}}});
    auto a = call("POST", "/api/v1/runner/run", ordered_json{{"collection_id", col}, {"env", env}});
    ASSERT_EQ(a.status, 200) << a.body;
    const auto result = a.json()["results"][0];
    EXPECT_EQ(result["status_code"], 200) << result;
    EXPECT_EQ(result["url"], sentURL);
    checkSent(target().Requests().back());
  }
}

// A run and executions keep their connections: a run of many requests to one
// target, and executions in a row, each go over a single connection.
TEST_F(RequestsTest, RunAndExecutionReuseConnections) {
  // A server of its own, so that Connections() counts this test's traffic alone.
  test::TestHttpServer server;
  const std::string col = newCollection();
  for (int i = 0; i < 12; ++i) {
    // GET and POST alternate, so reuse has to hold across a change of method and after a request
    // with a body.
    newRequest(col,
               {{"name", "r" + std::to_string(i)},
                {"method", i % 2 == 0 ? "GET" : "POST"},
                {"url", server.URL("/echo")},
                {"body_type", "raw"},
                {"body_content", "{}"},
                {"post_request_script", "pm.test('ok', () => pm.response.to.have.status(200))"}});
  }
  // The second run checks that the connection outlives the first: 2 runs of 12 make 24 requests,
  // still over one connection.
  for (int run = 0; run < 2; ++run) {
    auto a = call("POST", "/api/v1/runner/run", ordered_json{{"collection_id", col}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json()["passed"], 12) << a.body;
  }
  EXPECT_EQ(server.RequestCount(), 24u);
  EXPECT_EQ(server.Connections(), 1u);

  for (int i = 0; i < 5; ++i) {
    auto a = call("POST", "/api/v1/request/execute",
                  ordered_json{{"method", "GET"}, {"url", server.URL("/echo")}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json()["status_code"], 200) << a.body;
  }
  EXPECT_EQ(server.RequestCount(), 29u);
  // Executions may open one connection of their own, hence up to 2. Had each of the five opened a
  // new one, the count would reach 6.
  EXPECT_LE(server.Connections(), 2u);
}

// A caller that leaves while a request is out stops the run: once that
// request is answered nothing more is sent, the log says the run was
// abandoned, and one that only closed its side and still reads gets an
// answer cut short, never one that looks whole.
TEST_F(RequestsTest, RunStopsWhenTheClientLeaves) {
  for (const bool halfClose : {false, true}) {
    SCOPED_TRACE(halfClose ? "half-closed" : "closed");
    test::TestHttpServer server;
    // Shared, because the handler and the answer it returns hold the gate too, and the server is
    // destroyed after this local pointer.
    auto gate = std::make_shared<test::Gate>();
    server.Handle("/held", [gate](const test::ServerRequest&) {
      test::ServerResponse r;
      r.body = "held";
      r.hold = gate;
      return r;
    });
    const std::string col = newCollection();
    newRequest(col,
               {{"name", "held"},
                {"sort_order", 1},
                {"url", server.URL("/held")},
                {"post_request_script", "pm.test('ok', () => pm.response.to.have.status(200))"}});
    // These two have no scripts and no placeholders, so they are the kind that may be sent while
    // the script of "held" runs. That makes them the requests most likely to slip out after the
    // caller has gone.
    for (int i = 2; i <= 3; ++i) {
      newRequest(
          col,
          {{"name", "r" + std::to_string(i)}, {"sort_order", i}, {"url", server.URL("/echo")}});
    }
    // In place before the run starts, so that the line about the abandoned run is caught.
    base::log::Capture log;
    const auto abandoned = [&] {
      for (const auto& line : log.Lines()) {
        // The whole line is compared, counts included: the request in flight is finished and
        // counted, which gives 1 of 3.
        if (line == "[runner] the client left: run of collection " + col +
                        " abandoned after 1 of 3 requests")
          return true;
      }
      return false;
    };

    // A bare socket gives the test control over when its end is shut down or closed while the
    // answer is still being written.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(srv_->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string body = ordered_json{{"collection_id", col}}.dump();
    const std::string req =
        "POST /api/v1/runner/run HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    // Leaving must wait until the held request has reached the target. Before that, the run might
    // stop with nothing sent, and "1 of 3" would not be certain.
    ASSERT_TRUE(test::WaitUntil([&] { return server.RequestCount() == 1; }));
    ::shutdown(fd, SHUT_WR);
    // Both cases stop sending; this one also gives up reading. The gate opens after that, so the
    // caller is sure to have left while the request was still out.
    if (!halfClose) ::close(fd);
    gate->Open();

    // Today's code would go on: wait for either end.
    EXPECT_TRUE(test::WaitUntil([&] { return abandoned() || server.RequestCount() > 1; }));
    // The wait above ends on either outcome, so these two checks tell which it was: the run was
    // given up, and requests 2 and 3 did not go out.
    EXPECT_TRUE(abandoned());
    EXPECT_EQ(server.RequestCount(), 1u);
    if (halfClose) {
      // Bounds each recv, so an answer that is neither continued nor closed ends the loop with an
      // error and does not hang the test.
      timeval safety{std::chrono::duration_cast<std::chrono::seconds>(test::kSafetyNet).count(), 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &safety, sizeof safety);
      std::string got;
      char buf[4096];
      // Reads until the server closes (0) or an error or timeout occurs (-1); what arrived up to
      // then is judged below.
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        got.append(buf, static_cast<size_t>(n));
      ::close(fd);
      // The status is already 200 because the answer is streamed from the start, so the failure
      // can show only in how it ends. The closing zero-length chunk must be missing, which tells
      // an HTTP client that the body is incomplete, and the totals must not appear.
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
      EXPECT_NE(got.find("\r\n\r\n"), std::string::npos) << got;
      EXPECT_FALSE(got.ends_with("\r\n0\r\n\r\n")) << got;
      EXPECT_EQ(got.find("\"total\""), std::string::npos) << got;
    }
  }
}

}  // namespace
}  // namespace velquin::api
