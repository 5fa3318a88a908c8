/*
 * Runs whole scripts through Engine::Execute and checks what comes back: the environment and test
 * results on success, or the error's text and kind. C++ cannot look inside a script's context, so
 * the scripts report what they see by writing it into the environment as text, which the tests
 * then compare. Several tests make a script leave globals or altered prototypes behind and check
 * that a later or parallel call finds none of it. Others measure the time limit, capture standard
 * output, or run more callers than the machine has cores. Expected messages and JSON are mostly
 * compared as exact text, so a reworded message or a reordered key fails here.
 */
#include "internal/script/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::script {
namespace {

// The content type says JSON whatever the body holds, so a case with a bad body shows that the
// JSON assertion judges the body and not the header. The time of 12 and size of 34 are fixed and
// not derived from the body, which lets a test tell responseSize apart from body.length.
Response JSONResponse(int64_t code, std::string status, std::string body) {
  return Response{code,
                  std::move(status),
                  std::move(body),
                  {{"Content-Type", "application/json; charset=utf-8"}, {"X-Request-Id", "abc"}},
                  12,
                  34};
}

// A table of whole scripts: the environment and tests they leave, or their error.
TEST(Execute, Scripts) {
  // The body is 26 characters long, which is the 26 in the expected "200|200 OK|26|12|34". These
  // three responses must outlive the table, because its rows keep pointers to them.
  const Response ok = JSONResponse(200, "200 OK", R"({"id": 1, "items": [1, 2]})");
  // Its code differs from 200 so that the negated status assertion has something to pass on.
  const Response created = JSONResponse(201, "201 Created", "{}");
  // Pairs a JSON content type with a body that does not parse, for the cases where
  // pm.response.json() throws and to.be.json fails.
  const Response not_found = JSONResponse(404, "404 Not Found", "not json");
  struct Case {
    // Shown through SCOPED_TRACE when a check fails, since all rows share the same assertion
    // lines.
    std::string name;
    std::string script;
    // Null runs the script as one before the request, where pm.response is undefined.
    const Response* response;
    // What the script starts from; the loop also checks that the call leaves this map as it was.
    Environment env;
    // The whole environment after the run and not only the changes, so a given key that the script
    // leaves alone must be listed too. Values come back as text: setting 42 gives "42", and
    // setting nothing gives "undefined".
    Environment want_env;
    // Compared character by character, so key order counts, and a test without assertions has no
    // "assertions" key. A failing assertion that throws out of its test is the last one listed.
    std::string want_tests;  // the tests as JSON
    // When this is set, the loop checks nothing but the error and the caller's map, so want_env
    // and want_tests are left empty in those rows.
    std::string want_error;  // the error's beginning; "" for success
  } cases[] = {
      {"environment get and set",
       "pm.environment.set('n', 42); pm.environment.set('u');"
       "pm.environment.set('t', pm.environment.get('n') + typeof pm.environment.get('n'));"
       "pm.environment.set('missing', typeof pm.environment.get('nope'));"
       "pm.environment.set('given', pm.environment.get('given') + '!');",
       nullptr,
       {{"given", "g"}},
       {{"given", "g!"},
        {"missing", "undefined"},
        {"n", "42"},
        {"t", "42string"},
        {"u", "undefined"}},
       "[]",
       ""},
      {"tests pass, fail and are skipped without a function",
       "pm.test('ok', () => { pm.expect(1).to.equal(1); });"
       "pm.test('boom', () => { pm.expect(2).to.be.above(1); throw 'plain text'; });"
       "pm.expect(1).to.be.a('number');"  // top level: recorded, but in no test
       "pm.test('next starts empty', () => {});"
       "pm.test('no function');"
       "pm.test(7, function () { 'use strict'; pm.expect(this).to.be.a('undefined'); });"
       "pm.test('same', () => {}); pm.test('same', () => {});",
       nullptr,
       {},
       {},
       R"([{"name":"ok","passed":true,"assertions":[{"message":"Expected 1 to equal 1","passed":true}]},)"
       R"({"name":"boom","passed":false,"error":"plain text","assertions":[{"message":"Expected 2 to be above 1","passed":true}]},)"
       R"({"name":"next starts empty","passed":true},)"
       R"({"name":"7","passed":true,"assertions":[{"message":"Expected value to be a undefined","passed":true}]},)"
       R"({"name":"same","passed":true},{"name":"same","passed":true}])",
       ""},
      {"a failed assertion stops its test, which records it last",
       "pm.test('fails', () => { pm.expect('a').to.equal('b'); pm.expect(1).to.equal(1); });"
       "pm.test('caught', () => { try { pm.expect(1).to.equal(2); } catch (e) {} });"
       "pm.test('error object', () => { null.x; });",
       nullptr,
       {},
       {},
       R"([{"name":"fails","passed":false,"error":"AssertionError: Expected a to equal b",)"
       R"("assertions":[{"message":"Expected a to equal b","passed":false}]},)"
       R"({"name":"caught","passed":true,"assertions":[{"message":"Expected 1 to equal 2","passed":false}]},)"
       R"({"name":"error object","passed":false,"error":"TypeError: null is not an object (evaluating 'null.x') at line 1"}])",
       ""},
      {"top-level status assertion fails the script and drops its tests",
       "pm.test('before', () => {}); pm.response.to.have.status(200);",
       &not_found,
       {{"a", "1"}},
       {},
       "",
       "script execution failed: AssertionError: Expected status code 200, got 404"},
      {"pm.response is absent before the request",
       "pm.environment.set('kind', typeof pm.response + typeof _assertJSON); pm.response.code;",
       nullptr,
       {},
       {},
       "",
       "script execution failed: TypeError: undefined is not an object"},
      {"response fields and headers ignoring case",
       "const r = pm.response;"
       "pm.environment.set('fields', [r.code, r.status, r.body.length, r.responseTime, "
       "r.responseSize].join('|'));"
       "pm.environment.set('ct', r.headers.get('content-type'));"
       "pm.environment.set('id', r.headers.get('X-REQUEST-ID'));"
       "pm.environment.set('none', typeof r.headers.get('x-missing'));",
       &ok,
       {},
       {{"ct", "application/json; charset=utf-8"},
        {"fields", "200|200 OK|26|12|34"},
        {"id", "abc"},
        {"none", "undefined"}},
       "[]",
       ""},
      {"response status and JSON assertions",
       "pm.test('status', () => { pm.response.to.have.status(200); pm.response.to.be.json; });"
       "pm.test('wrong', () => { pm.response.to.have.status('201'); });"
       "pm.test('chain', () => { pm.expect(pm.response).to.have.status(200); });"
       "pm.test('body', () => { const b = pm.response.json(); "
       "pm.expect(b.items).to.have.length(2); });",
       &ok,
       {},
       {},
       R"([{"name":"status","passed":true,"assertions":[{"message":"Expected status code 200","passed":true},)"
       R"({"message":"Expected response body to be valid JSON","passed":true}]},)"
       R"({"name":"wrong","passed":false,"error":"AssertionError: Expected status code 201, got 200",)"
       R"("assertions":[{"message":"Expected status code 201, got 200","passed":false}]},)"
       R"({"name":"chain","passed":true,"assertions":[{"message":"Expected status code 200, got 200","passed":true}]},)"
       R"({"name":"body","passed":true,"assertions":[{"message":"Expected length to be 2, got 2","passed":true}]}])",
       ""},
      {"pm.response.to.have is not negated by anything",
       "pm.test('s', () => { pm.expect(pm.response).not.to.have.status(200); });",
       &created,
       {},
       {},
       R"([{"name":"s","passed":true,"assertions":[{"message":"Expected status code 200, got 201","passed":true}]}])",
       ""},
      {"a word pm.response.to does not know fails its test, read or called",
       "pm.test('ok', () => { pm.response.to.be.ok; });"
       "pm.test('success', () => { pm.response.to.be.success; });"
       "pm.test('header', () => { pm.response.to.have.header('x'); });"
       "pm.test('eql', () => { pm.response.to.eql(1); });"
       "pm.test('kept', () => { pm.response.to.have.status(404); pm.response.to.be.json; });",
       &not_found,
       {},
       {},
       R"([{"name":"ok","passed":false,"error":"AssertionError: Unknown assertion: ok",)"
       R"("assertions":[{"message":"Unknown assertion: ok","passed":false}]},)"
       R"({"name":"success","passed":false,"error":"AssertionError: Unknown assertion: success",)"
       R"("assertions":[{"message":"Unknown assertion: success","passed":false}]},)"
       R"({"name":"header","passed":false,"error":"AssertionError: Unknown assertion: header",)"
       R"("assertions":[{"message":"Unknown assertion: header","passed":false}]},)"
       R"({"name":"eql","passed":false,"error":"AssertionError: Unknown assertion: eql",)"
       R"("assertions":[{"message":"Unknown assertion: eql","passed":false}]},)"
       R"({"name":"kept","passed":false,"error":"AssertionError: Expected response body to be valid JSON",)"
       R"("assertions":[{"message":"Expected status code 404","passed":true},)"
       R"({"message":"Expected response body to be valid JSON","passed":false}]}])",
       ""},
      {"a body that is not JSON",
       "try { pm.response.json(); } catch (e) { pm.environment.set('err', e.slice(0, 33)); }"
       "pm.test('json', () => { pm.response.to.be.json; });",
       &not_found,
       {},
       {{"err", "Failed to parse JSON: SyntaxError"}},
       R"([{"name":"json","passed":false,"error":"AssertionError: Expected response body to be valid JSON",)"
       R"("assertions":[{"message":"Expected response body to be valid JSON","passed":false}]}])",
       ""},
      {"the built-in JSON.parse serves even when a script replaced it",
       "JSON.parse = null;"
       "pm.test('j', () => { pm.response.to.be.json; pm.expect(pm.response.json().id).to.equal(1); "
       "});",
       &ok,
       {},
       {},
       R"([{"name":"j","passed":true,"assertions":[{"message":"Expected response body to be valid JSON","passed":true},)"
       R"({"message":"Expected 1 to equal 1","passed":true}]}])",
       ""},
      {"modern syntax",
       "class Counter { #n = 0; inc() { return ++this.#n; } }"
       "const c = new Counter(); c.inc();"
       "const { a, b: [x, ...rest] } = { a: 1, b: [2, 3, 4] };"
       "let s = `${a}-${x}-${rest.length}-${c.inc()}`;"
       "const o = { k: { v: 5 } };"
       "pm.environment.set('s', s + (o?.k?.v ?? 0) + [...'ab'].map((ch) => "
       "ch.toUpperCase()).join(''));",
       nullptr,
       {},
       {{"s", "1-2-2-25AB"}},
       "[]",
       ""},
      {"promise jobs run before the call returns",
       "Promise.resolve().then(() => pm.environment.set('late', 'yes'));"
       "(async () => { await null; pm.test('async', () => {}); })();",
       nullptr,
       {},
       {{"late", "yes"}},
       R"([{"name":"async","passed":true}])",
       ""},
      {"syntax error",
       "pm.test('x', () => {",
       nullptr,
       {},
       {},
       "",
       "script execution failed: SyntaxError"},
      {"uncaught error object",
       "\nthrow new Error('boom');",
       nullptr,
       {},
       {},
       "",
       "script execution failed: Error: boom at line 2"},
      {"uncaught text", "throw 'stop';", nullptr, {}, {}, "", "script execution failed: stop"},
  };
  // Each row gets an engine of its own, so no row depends on the ones before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied before the call, as there would otherwise be nothing to compare the caller's map with
    // afterwards.
    const Environment given = c.env;
    auto r = Engine{}.Execute(c.script, c.response, c.env);
    // Checked before the error branch, so it holds for scripts that fail as well as for those that
    // succeed.
    EXPECT_EQ(c.env, given);  // the caller's map is never changed
    if (!c.want_error.empty()) {
      // An ASSERT, because reading error() below needs a failed result; it ends the whole test, so
      // later rows do not run.
      ASSERT_FALSE(r.has_value());
      // Only the beginning is compared, which leaves room for details after the message, such as
      // the position or the interpreter's own wording.
      EXPECT_TRUE(r.error().text().starts_with(c.want_error)) << r.error().text();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->Env, c.want_env);
    EXPECT_EQ(ToJSON(r->Tests).dump(), c.want_tests);
  }
}

// With no script to run, the given variables must still come back, and the test list must be
// written as "[]" and not as null or nothing.
TEST(Execute, EmptyScriptReturnsTheEnvironment) {
  const Environment env = {{"a", "1"}};
  auto r = Engine{}.Execute("", nullptr, env);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Env, env);
  EXPECT_EQ(base::WriteJSON(ToJSON(r->Tests)), "[]");
}

// One engine serves both calls, so anything kept in it or in its contexts would show in the
// second. The first call leaves a global, a field on Object.prototype and an environment variable,
// and the second looks for each with typeof, which gives "undefined" for an undeclared name
// instead of throwing.
TEST(Execute, NothingCarriesOverBetweenCalls) {
  const Engine engine;
  auto first = engine.Execute(
      "globalThis.leak = 1; Object.prototype.polluted = 1; pm.environment.set('x', 'y');", nullptr,
      {});
  ASSERT_TRUE(first.has_value()) << first.error().text();
  auto second = engine.Execute(
      "pm.environment.set('seen', [typeof leak, typeof ({}).polluted, typeof "
      "pm.environment.get('x')].join());",
      nullptr, {});
  ASSERT_TRUE(second.has_value()) << second.error().text();
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(second->Env, (Environment{{"seen", "undefined,undefined,undefined"}}));
}

// Contexts are made ahead, on this thread and by the preparer while the
// thread waits; every call still starts in a fresh one, whichever made it.
TEST(Execute, EveryCallStartsInAFreshContext) {
  const Engine engine;
  // The script looks first and spoils the context afterwards, so running the same text again
  // detects a reused context. The order matters: with the assignments first, every call would see
  // its own changes. The fourth value shows that pm.expect works although the previous run set it
  // to null.
  const std::string script =
      "pm.environment.set('seen', [typeof leak, typeof ({}).polluted, typeof "
      "Array.prototype.extra, typeof pm.expect(1).to.equal].join());"
      "globalThis.leak = 1; Object.prototype.polluted = 1; Array.prototype.extra = 1;"
      "pm.expect = null;";
  const Environment fresh = {{"seen", "undefined,undefined,undefined,function"}};
  // An error is turned into an environment with an "error" key, which cannot equal fresh, so a
  // failed call shows its message in the comparison.
  auto run = [&] {
    auto r = engine.Execute(script, nullptr, {});
    return r ? r->Env : Environment{{"error", r.error().text()}};
  };
  // Back to back, and after pauses that let the preparer fill the thread's
  // pool (after a call that hit the time bound: TimeBound).
  for (int i = 0; i < 6; ++i) EXPECT_EQ(run(), fresh) << "call " << i;
  for (int i = 0; i < 6; ++i) {
    // The pause gives the preparer time to make contexts, so these calls can start in ones made
    // off this thread, while the loop above gives it no such time.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(run(), fresh) << "call " << i << " after a pause";
  }
  // Other threads, each with its own group, while this one leaves its state.
  std::vector<Environment> seen(4);
  // The threads share the one engine and the run lambda, so this also exercises Execute called at
  // the same time on a const Engine.
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is
    // captured by reference, which holds because all threads are joined before those locals go
    // away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Each thread writes only its own element and the vector never grows, so no lock is
        // needed.
        seen[t] = run();
        // Stopping here keeps the first wrong environment in place for the check after the join; a
        // later good run would overwrite it.
        if (seen[t] != fresh) return;
        // Waits of 0 to 4 ms vary the gap between calls, from none to one long enough for contexts
        // to be prepared.
        std::this_thread::sleep_for(std::chrono::milliseconds(i));
      }
    });
  }
  // The results may be read only once every thread has ended.
  for (auto& th : threads) th.join();
  for (const auto& s : seen) EXPECT_EQ(s, fresh);
  EXPECT_EQ(run(), fresh) << "back on the first thread";
}

// Contexts are prepared with the whole host API before the call is known; a
// pre-request script must still see no trace of the response, and a test
// script its fields in their order, with this call's values.
TEST(Execute, WhatScriptsSeeOfTheHostAPI) {
  // own() lists property names in the order they were defined, so the expected texts fix the order
  // as well as the set. The response part sits behind a typeof check, because the same script also
  // runs without one. Globals are filtered to pm, console and names starting with an underscore,
  // which leaves out the language's own.
  const std::string script =
      "const own = (o) => Object.getOwnPropertyNames(o).join();"
      "pm.environment.set('pm', own(pm));"
      "pm.environment.set('globals', own(globalThis).split(',').filter((k) => k === 'pm' || k === "
      "'console' || k.startsWith('_')).join());"
      "if (typeof pm.response === 'object') {"
      "  const r = pm.response;"
      "  pm.environment.set('response', [own(r), own(r.to), own(r.to.be)].join('|'));"
      "  pm.environment.set('code', JSON.stringify(Object.getOwnPropertyDescriptor(r, 'code')));"
      "  const d = Object.getOwnPropertyDescriptor(r.to.be, 'json');"
      "  pm.environment.set('json', [d.enumerable, d.configurable, typeof d.get].join());"
      "  pm.environment.set('values', [r.code, r.status, r.body, r.responseTime, "
      "r.responseSize].join());"
      "}";
  // The two responses differ in code, status and body, so a value left from the call before would
  // show.
  const Response first = JSONResponse(201, "201 Created", "[1]");
  const Response second = JSONResponse(404, "404 Not Found", "gone");
  // Without a response there is neither a "response" name on pm nor a _assertJSON global: the
  // names must be absent, not merely undefined.
  const Environment pre = {{"globals", "console,pm"}, {"pm", "environment,test,expect"}};
  // Builds the expected environment from the joined values. The first three characters are the
  // code, so "201,201 Created,[1],12,34" gives "value":201 in the descriptor; this needs a
  // three-digit code at the front. The descriptor's text also shows that code is a plain writable
  // property and not a getter, whereas json is a getter that cannot be redefined.
  auto test_env = [](const std::string& values) {
    return Environment{
        {"code", R"({"value":)" + values.substr(0, 3) +
                     R"(,"writable":true,"enumerable":true,"configurable":true})"},
        {"globals", "console,pm,_assertJSON"},
        {"json", "true,false,function"},
        {"pm", "environment,response,test,expect"},
        {"response", "code,status,body,responseTime,responseSize,headers,json,to|have,be|json"},
        {"values", values}};
  };
  const Engine engine;
  // Either kind after the other, back to back and after a pause.
  for (int round = 0; round < 2; ++round) {
    // The order covers a test script after a pre-request one, a test script after another, and a
    // pre-request one after a test script. The casts are needed because a braced list in a
    // range-for must have elements of one type, and a bare nullptr has its own.
    for (const Response* r : {static_cast<const Response*>(nullptr), &first, &second,
                              static_cast<const Response*>(nullptr)}) {
      auto got = engine.Execute(script, r, {});
      ASSERT_TRUE(got.has_value()) << got.error().text();
      if (r == nullptr) {
        EXPECT_EQ(got->Env, pre);
      } else {
        EXPECT_EQ(got->Env, test_env(r == &first ? "201,201 Created,[1],12,34"
                                                 : "404,404 Not Found,gone,12,34"));
      }
    }
    // Lets contexts be prepared before the second round, so that round also covers the calls after
    // a pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(Execute, ConsoleWritesLinesOnStandardOutput) {
  // Capture starts before the call and covers the whole process's standard output, not just this
  // engine's.
  testing::internal::CaptureStdout();
  auto r = Engine{}.Execute(
      "console.log('text', 1, 1e21, true, null, undefined, {a: [1, 'x']}, [1, 2]);"
      "const cyclic = {}; cyclic.self = cyclic; console.error('err', cyclic); console.log();",
      nullptr, {});
  // Taken before any assertion, because a failing ASSERT returns from the test and would leave the
  // capture running.
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // A text at the top level is printed bare, but inside an object or array it is quoted as in
  // JSON. The cyclic object has no JSON form and falls back to "[object Object]", and a call
  // without arguments still prints the prefix and a line feed.
  EXPECT_EQ(out,
            "[script] text 1 1e+21 true null undefined {\"a\":[1,\"x\"]} [1,2]\n[script] err "
            "[object Object]\n[script] \n");
}

// What a script prints stays in lines of its own, and one call prints at
// most 1 MiB: a forged line of the sidecar's, escape codes and a flood are
// all written harmless.
TEST(Execute, ConsoleOutputIsEscapedAndBounded) {
  testing::internal::CaptureStdout();
  // Each flood line is 600,000 bytes plus its feed. The first line uses 25 bytes of the 1,048,576,
  // which leaves 1,048,551; one whole flood line takes 600,001, and the second is cut to the
  // remaining 448,550, its feed included. The last two print nothing.
  auto r = Engine{}.Execute(
      "console.log('x\\nPORT: 5555', '\\u001b[2J\\r\\t\\u2028é');"
      "const big = 'ab'.repeat(300000);"
      "for (let i = 0; i < 4; i++) console.log(big);",
      nullptr, {});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The doubled backslashes stand for visible escapes in the output: the line feed, escape code,
  // carriage return, tab and U+2028 become text, while é passes through unchanged.
  const std::string first = "[script] x\\nPORT: 5555 \\x1b[2J\\r\\t\\u2028é\n";
  // This and the note's check are ASSERTs because the size sum further down subtracts both lengths
  // and means nothing unless both parts are there.
  ASSERT_EQ(out.substr(0, first.size()), first);
  const std::string note = "[script] [console output cut: this script printed more than 1 MiB]\n";
  // The min keeps the start of the excerpt from wrapping below zero when the output is shorter
  // than 200 bytes.
  ASSERT_TRUE(out.ends_with(note)) << out.substr(out.size() - std::min<size_t>(out.size(), 200));
  // After the first line, one whole flood line and what was left of the
  // 1 MiB: the bound counts the script's text (24 bytes in the first line,
  // before its escapes) and each line's feed, not the prefix.
  EXPECT_EQ(out.size() - first.size() - note.size(),
            (size_t{1} << 20) - 25 + 2 * kConsolePrefix.size());
  // The forged text may appear within a line but must not begin one, which is where a reader of
  // the output would take it for a line of its own.
  EXPECT_EQ(out.find("\nPORT:"), std::string::npos);
  // A script whose output was cut must not stop the next call from running. The capture has ended,
  // so this line goes to the real standard output.
  auto again = Engine{}.Execute("console.log('next call');", nullptr, {});
  ASSERT_TRUE(again.has_value());
}

// A script past its bound is stopped, never before the bound and long before
// a hang; the ordinary call after it runs under a bound no load comes near,
// in a fresh context that holds nothing the stopped script left.
TEST(Execute, TimeBound) {
  {
    // The error text below spells out the 200, so the two must change together.
    constexpr std::chrono::milliseconds kBound(200);
    const Engine engine(kBound);
    const std::string want = "script execution failed: script exceeded the time limit of 200 ms";
    // The first script also leaves a global before it hangs, which the end of this test looks for.
    for (std::string script : {
             "globalThis.leak = 1; while (true) {}",
             // Neither pm.test nor the script's own catch keeps it going.
             "try { pm.test('spin', () => { for (;;) {} }); } catch (e) {} "
             "pm.environment.set('went on', '1');",
             "pm.test('spin', () => { try { for (;;) {} } catch (e) {} for (;;) {} });",
             // A promise job runs after the script's own code, under the same bound.
             "Promise.resolve().then(() => { for (;;) {} });",
         }) {
      // Both clock readings lie outside the call, so the measured time includes all of it and
      // cannot come out shorter than the run itself. A steady clock is used because changes to the
      // system time do not move it.
      const auto start = std::chrono::steady_clock::now();
      auto r = engine.Execute(script, nullptr, {});
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(r.has_value()) << script;
      EXPECT_EQ(r.error().text(), want) << script;
      // The kind lets a caller tell a time-out from other script failures without reading the
      // text.
      EXPECT_TRUE(r.error().is(base::ErrorKind::kTimeout));
      EXPECT_GE(took, kBound) << script;
      EXPECT_LT(took, test::kSafetyNet) << script;
    }
  }
  // The thread is free again and later calls run normally.
  const Engine engine(test::kSafetyNet);
  auto after = engine.Execute("pm.environment.set('ok', 'yes');", nullptr, {});
  ASSERT_TRUE(after.has_value()) << after.error().text();
  EXPECT_EQ(after->Env, (Environment{{"ok", "yes"}}));
  // Looks for the global set by the first endless script; finding it would mean that a stopped
  // script's context was used again.
  auto seen = engine.Execute("pm.environment.set('leak', typeof leak);", nullptr, {});
  ASSERT_TRUE(seen.has_value()) << seen.error().text();
  EXPECT_EQ(seen->Env, (Environment{{"leak", "undefined"}})) << "after a time-out";
}

TEST(Execute, ConcurrentCallsKeepTheirOwnState) {
  const Engine engine;
  // One response shared by all threads, which only read it.
  const Response response = JSONResponse(200, "200 OK", R"({"id": 1})");
  std::vector<std::thread> threads;
  // One slot per thread, empty while all is well. The threads write here and the main thread makes
  // the checks after the join.
  std::vector<std::string> failures(8);
  for (size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40 && failures[t].empty(); ++i) {
        // Names the call uniquely, for example "3-17" for the eighteenth call of thread 3. The
        // script must then give "3-17:1": another name would mean mixed environments, and a count
        // above 1 a context used twice.
        const std::string me = std::to_string(t) + "-" + std::to_string(i);
        auto r = engine.Execute(
            "globalThis.n = (globalThis.n || 0) + 1;"
            "pm.test(pm.environment.get('me'), () => { "
            "pm.expect(pm.response.json().id).to.equal(1); });"
            "pm.environment.set('out', pm.environment.get('me') + ':' + n);",
            &response, {{"me", me}});
        if (!r) {
          failures[t] = r.error().text();
        } else if (r->Env.at("out") != me + ":1" || r->Tests.size() != 1 ||
                   r->Tests[0].Name != me || !r->Tests[0].Passed) {
          failures[t] = "wrong result for " + me + ": " + r->Env.at("out");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

// More long calls at once than the process has script threads: the calls no
// script thread takes run on their callers' threads, each in its own context.
TEST(Execute, CallsRunWhileEveryScriptThreadIsBusy) {
  const Engine engine;
  // hardware_concurrency() may be 0 when the number is unknown, so at least 8 callers are used: 4
  // cores give 8, and 16 cores give 18.
  const size_t callers = std::max(8u, std::thread::hardware_concurrency() + 2);
  std::vector<std::string> out(callers);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      // Each script spins for 150 ms of clock time, so that the calls overlap and keep the script
      // threads occupied. The counter must still end at 1, which shows that each call had its own
      // context.
      auto r = engine.Execute(
          "const until = Date.now() + 150; while (Date.now() < until) {}"
          "globalThis.seen = (globalThis.seen || 0) + 1;"
          "pm.environment.set('out', pm.environment.get('me') + ':' + seen);",
          nullptr, {{"me", std::to_string(t)}});
      // A failed call stores its error text, which then appears in the comparison below instead of
      // a missing value.
      out[t] = r ? r->Env.at("out") : r.error().text();
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < callers; ++t) EXPECT_EQ(out[t], std::to_string(t) + ":1");
  // Once the rush is over, the same engine must still serve an ordinary call.
  auto after = engine.Execute("pm.environment.set('ok', 'yes');", nullptr, {});
  ASSERT_TRUE(after.has_value()) << after.error().text();
  EXPECT_EQ(after->Env, (Environment{{"ok", "yes"}}));
}

// Calls ToJSON and WriteJSON directly, without running a script. Only an empty error or assertion
// list is left out; "passed" is written even when false.
TEST(TestResult, JSONLeavesOutEmptyErrorAndAssertions) {
  EXPECT_EQ(base::WriteJSON(ToJSON(TestResult{"a", true, "", {}})),
            R"({"name":"a","passed":true})");
  EXPECT_EQ(
      base::WriteJSON(ToJSON(TestResult{"b", false, "x < y", {{"m", false}}})),
      R"({"name":"b","passed":false,"error":"x \u003c y","assertions":[{"message":"m","passed":false}]})");
}

}  // namespace
}  // namespace velquin::script
