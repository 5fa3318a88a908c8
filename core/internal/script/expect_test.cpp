#include "internal/script/expect.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/json.hpp"
#include "internal/script/engine.hpp"

namespace velquin::script {
namespace {

// Runs `body` as the function of one pm.test and returns that test as JSON.
base::ordered_json RunInTest(const std::string& body) {
  auto r = Engine{}.Execute("pm.test('t', () => { " + body + " });", nullptr, {});
  EXPECT_TRUE(r.has_value()) << body << ": " << r.error().text();
  if (!r || r->Tests.size() != 1) return nullptr;
  return ToJSON(r->Tests[0]);
}

// Every word, with and without `not`: the message stays, the outcome flips,
// and a failed outcome throws "AssertionError: <message>" out of the test.
TEST(ExpectChain, VocabularyWithAndWithoutNot) {
  struct Case {
    std::string value, assertion, message;
    bool passed;
  } cases[] = {
      {"''", "be.empty", "Expected value to be empty", true},
      {"null", "be.empty", "Expected value to be empty", true},
      {"undefined", "be.empty", "Expected value to be empty", true},
      {"[]", "be.empty", "Expected value to be empty", false},
      {"({})", "be.empty", "Expected value to be empty", false},
      {"' '", "be.empty", "Expected value to be empty", false},
      {"' {\"a\":1}'", "be.json", "Expected response to be valid JSON", true},
      {"'[oops'", "be.json", "Expected response to be valid JSON", true},  // only the start counts
      {"'x{}'", "be.json", "Expected response to be valid JSON", false},
      {"''", "be.json", "Expected response to be valid JSON", false},
      {"'abc'", "be.a('string')", "Expected value to be a string", true},
      {"new String('abc')", "be.a('string')", "Expected value to be a string", false},
      {"[]", "be.an('object')", "Expected value to be an object", false},
      {"[]", "be.an('array')", "Expected value to be a array", true},
      {"null", "be.an('object')", "Expected value to be an object", false},
      {"null", "be.a('null')", "Expected value to be a null", true},
      {"undefined", "be.a('undefined')", "Expected value to be a undefined", true},
      {"new Date(0)", "be.an('Object')", "Expected value to be an object", true},
      {"() => 1", "be.an('object')", "Expected value to be an object", false},
      {"() => 1", "be.a('Function')", "Expected value to be a Function", true},
      {"NaN", "be.a('number')", "Expected value to be a number", true},
      {"false", "be.a('Boolean')", "Expected value to be a Boolean", true},
      {"1", "be.a('foo')", "Unknown type assertion: foo", false},
      {"null", "be.a('Null')", "Unknown type assertion: Null", false},
      {"'1'", "equal(1)", "Expected 1 to equal 1", true},
      {"1", "equal(2)", "Expected 1 to equal 2", false},
      {"null", "equal(undefined)", "Expected null to equal undefined", true},
      {"[1, 2]", "equal('1,2')", "Expected 1,2 to equal 1,2", true},
      {"({a: 1})", "eql({a: 1})", "Expected [object Object] to eql [object Object]", false},
      {"[1, 2, 3]", "include(2)", "Expected '1,2,3' to include '2'", true},
      {"[12]", "include(1)", "Expected '12' to include '1'", true},
      {"({})", "include('object')", "Expected '[object Object]' to include 'object'", true},
      {"'hello'", "contains('z')", "Expected 'hello' to contain 'z'", false},
      {"({id: 7})", "have.property('id')", "Expected object to have property 'id'", true},
      {"({id: undefined})", "have.property('id')", "Expected object to have property 'id'", false},
      {"'abc'", "have.property('length')", "Expected object to have property 'length'", true},
      {"({id: 7})", "have.property('id', '7')", "Expected property 'id' to equal 7", true},
      {"({id: 7})", "have.property('id', 8)", "Expected property 'id' to equal 8", false},
      {"({id: 7})", "have.property('x', 8)", "Expected object to have property 'x'", false},
      {"'abc'", "have.length(3)", "Expected length to be 3, got 3", true},
      {"[1, 2]", "have.length('3.9')", "Expected length to be 3, got 2", false},
      {"5", "have.length(1)", "Expected length to be 1, got 1", true},  // the text "5"
      {"({})", "have.length(2)", "Expected length to be 2, got 15", false},
      {"({code: '201'})", "have.status(201)", "Expected status code 201, got 201", true},
      {"({})", "have.status(200)", "Expected status code 200, got 0", false},
      {"5", "be.above(3)", "Expected 5 to be above 3", true},
      {"1000000", "be.above(2000000)", "Expected 1e+06 to be above 2e+06", false},
      {"'10'", "be.greaterThan(9.5)", "Expected 10 to be greater than 9.5", true},
      {"NaN", "be.above(0)", "Expected NaN to be above 0", false},
      {"NaN", "be.below(0)", "Expected NaN to be below 0", false},
      {"2", "be.below(1)", "Expected 2 to be below 1", false},
      {"0.00001", "be.lessThan(1)", "Expected 1e-05 to be less than 1", true},
      {"-Infinity", "be.below(0)", "Expected -Inf to be below 0", true},
  };
  for (const auto& c : cases) {
    for (const bool negate : {false, true}) {
      const std::string expr =
          "pm.expect(" + c.value + ")." + (negate ? "not.to." : "to.") + c.assertion;
      const bool passed = c.passed != negate;
      base::ordered_json want = {
          {"name", "t"},
          {"passed", passed},
      };
      if (!passed) want["error"] = "AssertionError: " + c.message;
      want["assertions"] = {{{"message", c.message}, {"passed", passed}}};
      EXPECT_EQ(RunInTest(expr + ";"), want) << expr;
    }
  }
}

TEST(ExpectChain, ChainsAndNegation) {
  struct Case {
    std::string body;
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
  for (const auto& c : cases) EXPECT_EQ(RunInTest(c.body).dump(), c.want) << c.body;
}

// A word outside the vocabulary fails the test, negated or not, instead of
// reading as undefined and asserting nothing.
TEST(ExpectChain, UnknownWordsFail) {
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
    ASSERT_TRUE(test.is_object()) << c.body;
    EXPECT_EQ(test["passed"], false) << c.body;
    EXPECT_EQ(test["error"], "AssertionError: Unknown assertion: " + c.word) << c.body;
    ASSERT_FALSE(test["assertions"].empty()) << c.body;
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
    const auto test = RunInTest(std::string(body) + ";");
    ASSERT_TRUE(test.is_object()) << body;
    EXPECT_EQ(test["passed"], true) << body << ": " << test.dump();
  }
  // Outside a test the script itself fails.
  auto r = Engine{}.Execute("pm.expect(1).to.be.one;", nullptr, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("Unknown assertion: one"), std::string::npos) << r.error().text();
}

// Chains are made from the built-ins as the context was made: a script that
// replaces or poisons them before calling pm.expect still gets working chains.
TEST(ExpectChain, ScriptsCannotChangeHowChainsAreMade) {
  const auto poisoned = RunInTest(
      "const define = Object.defineProperty;"
      "define(Object.prototype, 'to', { set() { throw 'setter reached'; }, configurable: true });"
      "Object.prototype.has = () => false; Object.prototype.value = 1;"
      "Array.prototype[0] = 'from the prototype';"
      "Proxy = null; Reflect.get = null; Object.defineProperty = null;"
      "pm.expect(2).to.be.above(1).and.not.equal();"
      "pm.expect({id: 7}).to.have.property('id').that.equal(7);"
      "pm.expect('').to.be.empty;");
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
  EXPECT_EQ(seen["passed"], true) << seen.dump();
}

TEST(ExpectChain, FailureTextAndConversionErrors) {
  // The thrown failure is a plain text, not an error object.
  auto caught = Engine{}.Execute(
      "pm.test('t', () => { try { pm.expect(1).to.equal(2); } catch (e) {"
      " pm.environment.set('type', typeof e); pm.environment.set('text', e); } });",
      nullptr, {});
  ASSERT_TRUE(caught) << caught.error().text();
  EXPECT_EQ(caught->Env,
            (Environment{{"text", "AssertionError: Expected 1 to equal 2"}, {"type", "string"}}));
  ASSERT_EQ(caught->Tests.size(), 1u);
  EXPECT_TRUE(caught->Tests[0].Passed);  // the script caught it itself

  // property, length and status on null or undefined throw the interpreter's
  // type error and record nothing.
  for (std::string body :
       {"pm.expect(null).to.have.property('a')", "pm.expect(undefined).to.have.length(0)",
        "pm.expect(null).to.have.status(200)"}) {
    const auto t = RunInTest(body);
    EXPECT_FALSE(t["passed"].get<bool>()) << body;
    EXPECT_TRUE(t["error"].get<std::string>().starts_with("TypeError"))
        << body << ": " << t["error"];
    EXPECT_FALSE(t.contains("assertions")) << body;
  }
}

TEST(FormatNumber, ShortestFormWithExponentOutsideTheFixedRange) {
  struct Case {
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
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.value), c.want) << c.want;
}

}  // namespace
}  // namespace velquin::script
