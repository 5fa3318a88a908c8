/*
 * Runs short scripts through the engine and compares what each run reports, down to the recorded
 * messages and the thrown text, with expected values. RunInTest wraps a script fragment in a
 * single pm.test and hands back that test as JSON, while cases about script-level failure or the
 * environment call the engine directly. Each run builds its own Engine, so no case depends on an
 * earlier one. The tables hold JavaScript source as C++ strings: a loop pastes a row into a
 * script, runs it and checks the outcome. The last test needs no interpreter and calls the number
 * formatter itself.
 */
#include "internal/script/expect.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/json.hpp"
#include "internal/script/engine.hpp"

namespace velquin::script {
namespace {

// The response every test below runs with, unless a row gives its own body.
constexpr const char* kJSONBody = R"({"items":[],"ok":false})";

// Runs `body` as the function of one pm.test, for a 201 response with
// `response_body`, and returns that test as JSON.
base::ordered_json RunInTest(const std::string& body, std::string response_body = kJSONBody) {
  // The response is passed to Execute by address, so it has to stay alive in this frame until the
  // call returns. response_body was taken by value, which is why it can be moved in here. The code
  // 201 is what the have.status(201) row on pm.response relies on.
  const Response response{201, "201 Created", std::move(response_body), {}, 1, 2};
  // The fragment becomes the body of an arrow function, so it may use return and may leave out its
  // last semicolon. A throw inside it is charged to the pm.test and not to the script, so Execute
  // still returns a result. A fragment ending in a line comment would swallow the closing braces.
  auto r = Engine{}.Execute("pm.test('t', () => { " + body + " });", &response, {});
  // The streamed operands are evaluated only when the check fails, so r.error() is read only when
  // there is an error to read.
  EXPECT_TRUE(r.has_value()) << body << ": " << r.error().text();
  // A run that failed, or one that reported some other number of tests, gives JSON null. Null
  // never equals an expected object and dumps as "null", so comparing callers fail on it, and
  // callers that index the result can check is_object() first.
  if (!r || r->Tests.size() != 1) return nullptr;
  return ToJSON(r->Tests[0]);
}

// Every word, with and without `not`: the message stays and the outcome
// flips, except for an assertion that cannot be made, which fails either
// way. A failed outcome throws "AssertionError: <message>" out of the test.
TEST(ExpectChain, VocabularyWithAndWithoutNot) {
  // The outcome is that of the assertion written without `not`. The negated expectation is
  // computed from it in the loop, so a row is never entered twice.
  enum Outcome { kPasses, kFails, kCannot };
  // Neighbouring rows mark where rules part. equal compares loosely, so '1' equals 1 and [1, 2]
  // equals '1,2', while eql takes neither '1' for 1 nor undefined for null. include judges array
  // elements strictly too: '2' is not found in [1, 2, 3]. Values that contain themselves still get
  // an answer from eql, but 600 nested arrays exceed its limit of 512 and cannot be judged.
  struct Case {
    std::string value, assertion;
    // kCannot is for values or arguments the assertion has no answer for. For example, undefined
    // is neither above nor below 5, so a plain false would let `not.above(5)` pass on a missing
    // value.
    Outcome outcome;
    // Written without the "AssertionError: " prefix, which the loop adds for the thrown text only.
    // It shows converted arguments, not the source: have.length('3.9') reports 3. The article
    // follows the type name and not the word used, so be.an('array') still reads "a array".
    std::string message;
    // The default lets rows stop after four initialisers. A row gives its own text when
    // pm.response has to hold something that is not JSON.
    std::string body = kJSONBody;  // of pm.response
  } cases[] = {
      {"''", "be.empty", kPasses, "Expected value to be empty"},
      {"' '", "be.empty", kFails, "Expected value to be empty"},
      {"[]", "be.empty", kPasses, "Expected value to be empty"},
      {"[0]", "be.empty", kFails, "Expected value to be empty"},
      {"({})", "be.empty", kPasses, "Expected value to be empty"},
      {"Object.create(null)", "be.empty", kPasses, "Expected value to be empty"},
      {"({a: undefined})", "be.empty", kFails, "Expected value to be empty"},
      {"null", "be.empty", kCannot, "Expected a text, an array or a plain object, got null"},
      {"undefined", "be.empty", kCannot,
       "Expected a text, an array or a plain object, got undefined"},
      {"0", "be.empty", kCannot, "Expected a text, an array or a plain object, got 0"},
      {"new Map()", "be.empty", kCannot,
       "Expected a text, an array or a plain object, got an object"},

      {"' {\"a\":1} '", "be.json", kPasses, "Expected response to be valid JSON"},
      {"'[oops'", "be.json", kFails, "Expected response to be valid JSON"},
      {"'{} {}'", "be.json", kFails, "Expected response to be valid JSON"},
      {"'x{}'", "be.json", kFails, "Expected response to be valid JSON"},
      {"''", "be.json", kFails, "Expected response to be valid JSON"},
      {"pm.response", "be.json", kPasses, "Expected response to be valid JSON"},
      {"pm.response", "be.json", kFails, "Expected response to be valid JSON", "plain text"},
      {"({text() { return this.raw; }, raw: '[1]'})", "be.json", kPasses,
       "Expected response to be valid JSON"},
      {"({text: () => '[1'})", "be.json", kFails, "Expected response to be valid JSON"},
      {"({text: () => 1})", "be.json", kCannot, "Expected text() to give a text, got 1"},
      {"({})", "be.json", kCannot, "Expected a text or a response, got an object"},
      {"[]", "be.json", kCannot, "Expected a text or a response, got an array"},
      {"7", "be.json", kCannot, "Expected a text or a response, got 7"},

      {"'abc'", "be.a('string')", kPasses, "Expected value to be a string"},
      {"new String('abc')", "be.a('string')", kFails, "Expected value to be a string"},
      {"[]", "be.an('object')", kFails, "Expected value to be an object"},
      {"[]", "be.an('array')", kPasses, "Expected value to be a array"},
      {"null", "be.an('object')", kFails, "Expected value to be an object"},
      {"null", "be.a('null')", kPasses, "Expected value to be a null"},
      {"undefined", "be.a('undefined')", kPasses, "Expected value to be a undefined"},
      {"new Date(0)", "be.an('Object')", kPasses, "Expected value to be an object"},
      {"() => 1", "be.an('object')", kFails, "Expected value to be an object"},
      {"() => 1", "be.a('Function')", kPasses, "Expected value to be a Function"},
      {"NaN", "be.a('number')", kPasses, "Expected value to be a number"},
      {"false", "be.a('Boolean')", kPasses, "Expected value to be a Boolean"},
      {"1", "be.a('foo')", kCannot, "Unknown type assertion: foo"},
      {"null", "be.a('Null')", kCannot, "Unknown type assertion: Null"},
      {"new Date(0)", "be.a('date')", kCannot, "Unknown type assertion: date"},

      {"'1'", "equal(1)", kPasses, "Expected 1 to equal 1"},
      {"1", "equal(2)", kFails, "Expected 1 to equal 2"},
      {"null", "equal(undefined)", kPasses, "Expected null to equal undefined"},
      {"[1, 2]", "equal('1,2')", kPasses, "Expected 1,2 to equal 1,2"},
      {"({a: 1})", "equal({a: 1})", kFails, "Expected [object Object] to equal [object Object]"},

      {"({a: 1, b: [1, 2]})", "eql({b: [1, 2], a: 1})", kPasses,
       "Expected [object Object] to eql [object Object]"},
      {"({a: 1, b: [1, 2]})", "eql({a: 1, b: [1, 3]})", kFails,
       "Expected [object Object] to eql [object Object]"},
      {"({a: 1})", "eql({a: 1, b: undefined})", kFails,
       "Expected [object Object] to eql [object Object]"},
      {"[{id: 1}, {id: [2]}]", "eql([{id: 1}, {id: [2]}])", kPasses,
       "Expected [object Object],[object Object] to eql [object Object],[object Object]"},
      {"[1, 2]", "eql({0: 1, 1: 2})", kFails, "Expected 1,2 to eql [object Object]"},
      {"1", "eql('1')", kFails, "Expected 1 to eql 1"},
      {"null", "eql(undefined)", kFails, "Expected null to eql undefined"},
      {"'a'", "eql('a')", kPasses, "Expected a to eql a"},
      {"({at: new Date(5)})", "eql({at: new Date(5)})", kPasses,
       "Expected [object Object] to eql [object Object]"},
      {"({at: new Date(5)})", "eql({at: new Date(6)})", kFails,
       "Expected [object Object] to eql [object Object]"},
      {"new Map([[1, 2]])", "eql(new Map())", kFails, "Expected [object Map] to eql [object Map]"},
      {"(() => { const a = {n: 1}; a.self = a; return a; })()",
       "eql((() => { const b = {n: 1}; b.self = {n: 1, self: b}; return b; })())", kPasses,
       "Expected [object Object] to eql [object Object]"},
      {"(() => { const a = {n: 1}; a.self = a; return a; })()",
       "eql((() => { const b = {n: 1}; b.self = {n: 2, self: b}; return b; })())", kFails,
       "Expected [object Object] to eql [object Object]"},
      {"(() => { let a = []; for (let i = 0; i < 600; i++) a = [a]; return a; })()",
       "eql((() => { let b = []; for (let i = 0; i < 600; i++) b = [b]; return b; })())", kCannot,
       "Expected values nested at most 512 deep"},

      {"[1, 2, 3]", "include(2)", kPasses, "Expected '1,2,3' to include '2'"},
      {"[1, 2, 3]", "include('2')", kFails, "Expected '1,2,3' to include '2'"},
      {"[12]", "include(1)", kFails, "Expected '12' to include '1'"},
      {"[{id: 1}, {id: 2, tags: ['a']}]", "include({id: 2, tags: ['a']})", kPasses,
       "Expected '[object Object],[object Object]' to include '[object Object]'"},
      {"[{id: 1}]", "include({id: 3})", kFails,
       "Expected '[object Object]' to include '[object Object]'"},
      // A part that one element shares with the next is compared anew for each.
      {"(() => { const x = {n: 1}; return [{x, k: 2}, {x, k: 2}]; })()",
       "include({x: {n: 2}, k: 2})", kFails,
       "Expected '[object Object],[object Object]' to include '[object Object]'"},
      {"({ok: true, n: {m: 1}})", "include({n: {m: 1}})", kPasses,
       "Expected '[object Object]' to include '[object Object]'"},
      {"({ok: false})", "include({ok: true})", kFails,
       "Expected '[object Object]' to include '[object Object]'"},
      {"({})", "include({ok: undefined})", kFails,
       "Expected '[object Object]' to include '[object Object]'"},
      {"({})", "include('object')", kCannot,
       "Expected an object of properties to include, got 'object'"},
      {"'hello'", "include('ell')", kPasses, "Expected 'hello' to include 'ell'"},
      {"'hello'", "contains('z')", kFails, "Expected 'hello' to contain 'z'"},
      {"12", "include(1)", kCannot, "Expected a text, an array or a plain object, got 12"},
      {"undefined", "contains('u')", kCannot,
       "Expected a text, an array or a plain object, got undefined"},

      {"({id: 7})", "have.property('id')", kPasses, "Expected object to have property 'id'"},
      {"({id: undefined})", "have.property('id')", kFails, "Expected object to have property 'id'"},
      {"'abc'", "have.property('length')", kPasses, "Expected object to have property 'length'"},
      {"({id: 7})", "have.property('id', '7')", kPasses, "Expected property 'id' to equal 7"},
      {"({id: 7})", "have.property('id', 8)", kFails, "Expected property 'id' to equal 8"},
      {"({id: 7})", "have.property('x', 8)", kFails, "Expected object to have property 'x'"},

      {"'abc'", "have.length(3)", kPasses, "Expected length to be 3, got 3"},
      {"'\u00e9\U0001F600'", "have.length(3)", kPasses, "Expected length to be 3, got 3"},
      {"[1, 2]", "have.length('3.9')", kFails, "Expected length to be 3, got 2"},
      {"({length: 2})", "have.length(2)", kPasses, "Expected length to be 2, got 2"},
      {"7", "have.length(1)", kCannot,
       "Expected a text, an array or an object with a numeric length, got 7"},
      {"({a: 1})", "have.length(15)", kCannot,
       "Expected a text, an array or an object with a numeric length, got an object"},
      {"({length: '2'})", "have.length(2)", kCannot,
       "Expected a text, an array or an object with a numeric length, got an object"},
      {"undefined", "have.length(0)", kCannot,
       "Expected a text, an array or an object with a numeric length, got undefined"},

      {"pm.response", "have.status(201)", kPasses, "Expected status code 201, got 201"},
      {"({code: '201'})", "have.status(201)", kPasses, "Expected status code 201, got 201"},
      {"({code: 404})", "have.status(200)", kFails, "Expected status code 200, got 404"},
      {"({})", "have.status(0)", kCannot, "Expected a numeric status code, got undefined"},
      {"({code: 'none'})", "have.status(0)", kCannot, "Expected a numeric status code, got 'none'"},
      {"null", "have.status(200)", kCannot, "Expected a numeric status code, got undefined"},

      {"5", "be.above(3)", kPasses, "Expected 5 to be above 3"},
      {"1000000", "be.above(2000000)", kFails, "Expected 1e+06 to be above 2e+06"},
      {"'10'", "be.greaterThan(9.5)", kPasses, "Expected 10 to be greater than 9.5"},
      {"2", "be.below(1)", kFails, "Expected 2 to be below 1"},
      {"0.00001", "be.lessThan('1')", kPasses, "Expected 1e-05 to be less than 1"},
      {"-Infinity", "be.below(0)", kPasses, "Expected -Inf to be below 0"},
      {"new Date(2)", "be.above(new Date(1))", kPasses, "Expected 2 to be above 1"},
      {"undefined", "be.above(5)", kCannot, "Expected a number, got undefined"},
      {"undefined", "be.below(5)", kCannot, "Expected a number, got undefined"},
      {"NaN", "be.greaterThan(0)", kCannot, "Expected a number, got NaN"},
      {"'abc'", "be.lessThan(1)", kCannot, "Expected a number, got 'abc'"},
      {"''", "be.below(1)", kCannot, "Expected a number, got ''"},
      {"null", "be.below(1)", kCannot, "Expected a number, got null"},
      {"true", "be.above(0)", kCannot, "Expected a number, got true"},
      {"[5]", "be.above(1)", kCannot, "Expected a number, got an array"},
      {"5", "be.above()", kCannot, "Expected a number to compare with, got undefined"},
      {"5", "be.below('x')", kCannot, "Expected a number to compare with, got 'x'"},
  };
  // The expected test is built from the row and compared whole, so a surplus record, a missing
  // error or a changed message fails the row.
  for (const auto& c : cases) {
    // The two forms run as separate scripts because a failed assertion throws, which would keep a
    // second one in the same script from running.
    for (const bool negate : {false, true}) {
      // `not` goes before `to`, so the row {"[]", "be.empty"} becomes pm.expect([]).to.be.empty
      // and then pm.expect([]).not.to.be.empty.
      const std::string expr =
          "pm.expect(" + c.value + ")." + (negate ? "not.to." : "to.") + c.assertion;
      // Comparing with != flips the outcome under negation. A kPasses row gives true != false, a
      // pass, and then true != true, a failure; a kFails row gives the reverse. kCannot is tested
      // first, so it stays false for both values of negate.
      const bool passed = c.outcome != kCannot && (c.outcome == kPasses) != negate;
      // Keys are added in the order the dumped texts of the next test show: name, passed, error,
      // assertions.
      base::ordered_json want = {
          {"name", "t"},
          {"passed", passed},
      };
      // A passing test has no error key at all, so it is added only for failures.
      if (!passed) want["error"] = "AssertionError: " + c.message;
      // The inner braces make one object of two pairs and the outer ones a list holding it, so
      // exactly one record is expected. It is required for passing rows as well, which is how
      // their messages get checked.
      want["assertions"] = {{{"message", c.message}, {"passed", passed}}};
      // The streamed expression names the row and its form, since every row reports from this same
      // line.
      EXPECT_EQ(RunInTest(expr + ";", c.body), want) << expr;
    }
  }
}

// Follows several steps on one chain: what each word or method hands on, and how value and
// negation travel with it. A failure throws out of the callback, so the record list ends at the
// first failed assertion. In the row that ends in not.empty, the type check is recorded as passed,
// then the emptiness check as failed, and the error repeats only the latter.
TEST(ExpectChain, ChainsAndNegation) {
  struct Case {
    std::string body;
    // Exact text, so it fixes the order of the records and of the keys within them as well as
    // their values.
    std::string want;  // the test as JSON
  } cases[] = {
      // Every language word yields the chain itself.
      {"pm.expect(1).to.be.been.is.that.which.and.has.have.with.at.of.same.but.does.still.equal(1)",
       R"({"name":"t","passed":true,"assertions":[{"message":"Expected 1 to equal 1","passed":true}]})"},
      // Methods return the chain, so assertions follow one another.
      {"pm.expect(5).to.be.above(1).and.below(10)",
       R"({"name":"t","passed":true,"assertions":[{"message":"Expected 5 to be above 1","passed":true},)"
       R"({"message":"Expected 5 to be below 10","passed":true}]})"},
      // `property` continues on the property's value.
      {"pm.expect({id: 7}).to.have.property('id').that.equal(7)",
       R"({"name":"t","passed":true,"assertions":[{"message":"Expected object to have property 'id'","passed":true},)"
       R"({"message":"Expected 7 to equal 7","passed":true}]})"},
      // A negated property check that passes goes on, negated, on undefined.
      {"pm.expect({}).not.have.property('x').that.equal(1)",
       R"({"name":"t","passed":true,"assertions":[{"message":"Expected object to have property 'x'","passed":true},)"
       R"({"message":"Expected undefined to equal 1","passed":true}]})"},
      // A second `not` does not cancel the first.
      {"pm.expect(1).not.not.equal(1)",
       R"({"name":"t","passed":false,"error":"AssertionError: Expected 1 to equal 1",)"
       R"("assertions":[{"message":"Expected 1 to equal 1","passed":false}]})"},
      // A list's type, then its emptiness.
      {"pm.expect([]).to.be.an('array').that.is.not.empty",
       R"({"name":"t","passed":false,"error":"AssertionError: Expected value to be empty",)"
       R"("assertions":[{"message":"Expected value to be a array","passed":true},)"
       R"({"message":"Expected value to be empty","passed":false}]})"},
      // The accessors yield the chain too.
      {"pm.expect('').to.be.empty.and.a('string')",
       R"({"name":"t","passed":true,"assertions":[{"message":"Expected value to be empty","passed":true},)"
       R"({"message":"Expected value to be a string","passed":true}]})"},
      // A method detached from its chain still works on its value.
      {"const eq = pm.expect(3).equal; eq(3).above(2)",
       R"({"name":"t","passed":true,"assertions":[{"message":"Expected 3 to equal 3","passed":true},)"
       R"({"message":"Expected 3 to be above 2","passed":true}]})"},
      // A missing argument is undefined.
      {"pm.expect().to.equal()",
       R"({"name":"t","passed":true,"assertions":[{"message":"Expected undefined to equal undefined","passed":true}]})"},
  };
  // Comparing dumps makes a null result from RunInTest show up as the text "null" instead of
  // needing a check of its own.
  for (const auto& c : cases) EXPECT_EQ(RunInTest(c.body).dump(), c.want) << c.body;
}

// A word outside the vocabulary fails the test, negated or not, instead of
// reading as undefined and asserting nothing.
TEST(ExpectChain, UnknownWordsFail) {
  // The word is the first one on the chain that is not in the vocabulary. In to.deep.equal([1])
  // that is "deep": reading it already throws, so equal is never called. The row with
  // property('id') shows that the chain made for a property's value refuses unknown words too.
  struct Case {
    std::string body, word;
  } cases[] = {
      {"pm.expect(false).to.be.true", "true"},
      {"pm.expect('x').to.be.null", "null"},
      {"pm.expect(undefined).to.exist", "exist"},
      {"pm.expect(false).to.not.be.true", "true"},
      {"pm.expect(1).not.to.be.ok", "ok"},
      {"pm.expect(1).to.equal(1).and.be.undefined", "undefined"},
      {"pm.expect({id: 1}).to.have.property('id').that.is.number", "number"},
      {"pm.expect([1]).to.deep.equal([1])", "deep"},
  };
  for (const auto& c : cases) {
    const auto test = RunInTest(c.body + ";");
    // RunInTest gives null when the run itself failed, and the lookups below need an object, so
    // this one stops the test.
    ASSERT_TRUE(test.is_object()) << c.body;
    EXPECT_EQ(test["passed"], false) << c.body;
    EXPECT_EQ(test["error"], "AssertionError: Unknown assertion: " + c.word) << c.body;
    // back() must not be called on an empty list, hence the fatal check.
    ASSERT_FALSE(test["assertions"].empty()) << c.body;
    // Only the last record is compared because earlier assertions may have passed.
    // equal(1).and.be.undefined leaves a passed record for equal and then the failed one for the
    // word.
    EXPECT_EQ(test["assertions"].back().dump(),
              R"({"message":"Unknown assertion: )" + c.word + R"(","passed":false})")
        << c.body;
  }
  // What the language itself reads off an object still works, and a test
  // that returns its chain passes.
  for (const char* body : {"pm.expect(String(pm.expect(1))).to.equal('[object Object]')",
                           "pm.expect(Object.keys(pm.expect(1)).includes('equal')).to.equal(true)",
                           "pm.expect(pm.expect(1).hasOwnProperty('equal')).to.equal(true)",
                           "return pm.expect(2).to.equal(2)"}) {
    // String() looks up Symbol.toPrimitive and toString on the chain, and hasOwnProperty is
    // inherited from Object.prototype. None of these is an assertion word, yet refusing them would
    // break ordinary use of the object. The return in the last body is legal because the fragment
    // is a function body.
    const auto test = RunInTest(std::string(body) + ";");
    ASSERT_TRUE(test.is_object()) << body;
    EXPECT_EQ(test["passed"], true) << body << ": " << test.dump();
  }
  // Outside a test the script itself fails.
  auto r = Engine{}.Execute("pm.expect(1).to.be.one;", nullptr, {});
  // With no pm.test around it, the throw ends the whole script, so Execute gives an error instead
  // of a result. The check is fatal because error() is read next.
  ASSERT_FALSE(r.has_value());
  // A search is enough here, as the text may carry more than the message.
  EXPECT_NE(r.error().text().find("Unknown assertion: one"), std::string::npos) << r.error().text();
}

// Chains are made from the built-ins as the context was made: a script that
// replaces or poisons them before calling pm.expect still gets working chains.
TEST(ExpectChain, ScriptsCannotChangeHowChainsAreMade) {
  // The script saves defineProperty before setting it to null. The inherited `to` setter would
  // throw if a chain were filled by plain assignment. Inherited `has` and `value` could pass for a
  // proxy trap or a descriptor field where a plain object is used as handler or descriptor. The
  // element put on Array.prototype would show up as the argument of equal() if a missing argument
  // were read through an array.
  const auto poisoned = RunInTest(
      "const define = Object.defineProperty;"
      "define(Object.prototype, 'to', { set() { throw 'setter reached'; }, configurable: true });"
      "Object.prototype.has = () => false; Object.prototype.value = 1;"
      "Array.prototype[0] = 'from the prototype';"
      "Proxy = null; Reflect.get = null; Object.defineProperty = null;"
      "pm.expect(2).to.be.above(1).and.not.equal();"
      "pm.expect({id: 7}).to.have.property('id').that.equal(7);"
      "pm.expect('').to.be.empty;");
  // The second record proves the missing argument stays undefined: 2 does not equal undefined,
  // which `not` turns into a pass.
  EXPECT_EQ(
      poisoned.dump(),
      R"({"name":"t","passed":true,"assertions":[{"message":"Expected 2 to be above 1","passed":true},)"
      R"({"message":"Expected 2 to equal undefined","passed":true},)"
      R"({"message":"Expected object to have property 'id'","passed":true},)"
      R"({"message":"Expected 7 to equal 7","passed":true},)"
      R"({"message":"Expected value to be empty","passed":true}]})");
  // What the script can see of a chain: its own properties in their order,
  // with real values (no placeholder shows), and the accessors fixed.
  const auto seen = RunInTest(
      "const c = pm.expect(1);"
      "const d = Object.getOwnPropertyDescriptor(c, 'equal');"
      "pm.expect(typeof d.value).to.equal('function');"
      "pm.expect(Object.getOwnPropertyDescriptor(c, 'not').value.not).to.equal(c.not);"
      "pm.expect(Object.getOwnPropertyDescriptor(c, 'to').value).to.equal(c);"
      "pm.expect(Object.getOwnPropertyDescriptor(c, 'empty').configurable).to.equal(false);"
      "pm.expect(Object.keys(c).join()).to.equal('to,be,been,is,that,which,and,has,have,with,at,"
      "of,same,but,does,still,not,empty,json,a,an,equal,eql,include,contains,property,length,"
      "status,greaterThan,above,below,lessThan');");
  // One flag is enough, because any failed comparison inside the script throws and fails the test,
  // and the dump shows which. Two objects are equal only if they are the same object, so the `not`
  // row shows that a negated chain's own `not` leads back to itself, which is why repeating the
  // word cancels nothing.
  EXPECT_EQ(seen["passed"], true) << seen.dump();
}

// Covers what a script sees when it catches a failure itself, and errors that come from the
// interpreter and not from an assertion.
TEST(ExpectChain, FailureTextAndConversionErrors) {
  // The thrown failure is a plain text, not an error object.
  auto caught = Engine{}.Execute(
      "pm.test('t', () => { try { pm.expect(1).to.equal(2); } catch (e) {"
      " pm.environment.set('type', typeof e); pm.environment.set('text', e); } });",
      nullptr, {});
  // Must hold before caught is dereferenced below.
  ASSERT_TRUE(caught) << caught.error().text();
  // The script reports through environment variables, the way out for values seen inside the catch
  // block. If equal(2) had not thrown, neither variable would be set and the comparison would
  // fail.
  EXPECT_EQ(caught->Env,
            (Environment{{"text", "AssertionError: Expected 1 to equal 2"}, {"type", "string"}}));
  // Guards the index on the next line.
  ASSERT_EQ(caught->Tests.size(), 1u);
  // Passed follows whether the callback threw, so an assertion that failed inside a try block does
  // not fail the test by itself.
  EXPECT_TRUE(caught->Tests[0].Passed);  // the script caught it itself

  // property on null or undefined throws the interpreter's type error and
  // records nothing.
  for (std::string body : {"pm.expect(null).to.have.property('a')",
                           "pm.expect(undefined).not.to.have.property('a')"}) {
    // The second body is negated and must fail just the same: a type error is no assertion
    // outcome, so there is nothing for `not` to invert.
    const auto t = RunInTest(body);
    EXPECT_FALSE(t["passed"].get<bool>()) << body;
    // Only the error's kind is compared, as the rest of the text is the interpreter's own wording.
    EXPECT_TRUE(t["error"].get<std::string>().starts_with("TypeError"))
        << body << ": " << t["error"];
    // A test that recorded nothing has no assertions key, not an empty list. This sets the case
    // apart from an assertion that cannot be made, which does leave a failed record.
    EXPECT_FALSE(t.contains("assertions")) << body;
  }
}

// Values sit on both sides of the limits: 123456 has decimal exponent 5 and stays fixed, while
// 1234567 has 6 and becomes 1.234567e+06; 0.0001 has -4 and stays fixed, while 0.00001 has -5 and
// becomes 1e-05. Exponents are padded to two digits but may grow to three, as in 1e+100.
TEST(FormatNumber, ShortestFormWithExponentOutsideTheFixedRange) {
  struct Case {
    // 0.1 + 0.2 is computed in doubles and is not the double nearest to 0.3, so all 17 digits are
    // needed to read the same value back.
    double value;
    const char* want;
  } cases[] = {
      {1000000, "1e+06"},
      {123456, "123456"},
      {100000, "100000"},
      {1234567, "1.234567e+06"},
      {0.00001, "1e-05"},
      {0.0001, "0.0001"},
      {-2.5e-7, "-2.5e-07"},
      {1.5, "1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0, "0"},
      {-0.0, "-0"},
      {-42, "-42"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // The comparison is on text, which tells "-0" from "0" although the two doubles compare equal,
  // and lets NaN be checked although it equals nothing. The expected text doubles as the row's
  // label.
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.value), c.want) << c.want;
}

}  // namespace
}  // namespace velquin::script
