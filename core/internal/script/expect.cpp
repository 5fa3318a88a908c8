#include "internal/script/expect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace velquin::script {
namespace {

using State = expectState;
using Args = std::span<const Value>;

Value Arg(VM& vm, Args args, size_t i) { return i < args.size() ? args[i] : vm.Undefined(); }

// How a message names a value that a word could not judge.
std::string Describe(VM& vm, Value v) {
  if (vm.IsString(v)) return "'" + vm.ToString(v) + "'";
  if (vm.IsArray(v)) return "an array";
  if (vm.IsCallable(v)) return "a function";
  if (vm.IsObject(v)) return "an object";
  return vm.ToString(v);  // undefined, null, booleans and numbers as the language writes them
}

// A number, or a text that reads as one; none for anything else, not-a-number
// included. A blank text would read as 0.
std::optional<double> Numeric(VM& vm, Value v) {
  if (!vm.IsNumber(v) && !(vm.IsString(v) && !base::TrimSpace(vm.ToString(v)).empty())) {
    return std::nullopt;
  }
  const double d = vm.ToNumber(v);
  if (std::isnan(d)) return std::nullopt;
  return d;
}

// What an order is judged on: Numeric, or a date's time.
std::optional<double> Ordered(VM& vm, Value v) {
  if (!vm.IsDate(v)) return Numeric(vm, v);
  const double d = vm.ToNumber(v);
  if (std::isnan(d)) return std::nullopt;
  return d;
}

// Deep equality as eql and include judge it: primitives as ===, arrays
// element by element, plain objects by their own enumerable keys, dates by
// their time, any other object only as itself. Within one comparison a pair
// met again (a cycle, or a part shared) counts as equal: the comparison ends
// at its first difference, so a pair met before is equal or still being
// compared. Nesting is bounded as every document the sidecar reads is.
class DeepEqual {
 public:
  explicit DeepEqual(VM& vm) : vm_(vm) {}
  bool operator()(Value a, Value b) {
    seen_.clear();
    return Equal(a, b, 0);
  }
  // Some comparison reached the bound, and so judged nothing.
  bool TooDeep() const { return too_deep_; }
  static std::string TooDeepMessage() {
    return fmt::format("Expected values nested at most {} deep", base::kMaxJSONDepth);
  }

 private:
  bool Equal(Value a, Value b, int depth) {
    VM& vm = vm_;
    if (vm.StrictEquals(a, b)) return true;
    if (!vm.IsObject(a) || !vm.IsObject(b)) return false;
    if (depth == base::kMaxJSONDepth) {
      too_deep_ = true;
      return false;
    }
    if (!seen_.emplace(a, b).second) return true;
    if (vm.IsArray(a) || vm.IsArray(b)) {
      if (!vm.IsArray(a) || !vm.IsArray(b)) return false;
      const int64_t n = vm.ToInteger(vm.Get(a, "length"));
      if (n != vm.ToInteger(vm.Get(b, "length"))) return false;
      for (int64_t i = 0; i < n; ++i) {
        const auto at = static_cast<size_t>(i);
        if (!Equal(vm.At(a, at), vm.At(b, at), depth + 1)) return false;
      }
      return true;
    }
    if (vm.IsDate(a) || vm.IsDate(b)) {
      return vm.IsDate(a) && vm.IsDate(b) && vm.ToNumber(a) == vm.ToNumber(b);
    }
    if (!vm.IsPlainObject(a) || !vm.IsPlainObject(b)) return false;
    const std::vector<std::string> keys = vm.Keys(a);
    std::vector<std::string> others = vm.Keys(b);
    if (keys.size() != others.size()) return false;
    std::sort(others.begin(), others.end());
    for (const auto& k : keys) {
      if (!std::binary_search(others.begin(), others.end(), k)) return false;
    }
    for (const auto& k : keys) {
      if (!Equal(vm.Get(a, k), vm.Get(b, k), depth + 1)) return false;
    }
    return true;
  }

  VM& vm_;
  std::set<std::pair<Value, Value>> seen_;
  bool too_deep_ = false;
};

// What empty and include can look into.
constexpr std::string_view kContainers = "a text, an array or a plain object";

void TypeAssertion(State& s, Args args) {
  const std::string name = s.vm->ToString(Arg(*s.vm, args, 0));
  const auto passed = s.checkType(name);
  if (!passed) s.cannotMake("Unknown type assertion: " + name);
  if (name == "object" || name == "Object") {
    s.makeAssertion("Expected value to be an object", *passed);
  } else {
    s.makeAssertion("Expected value to be a " + name, *passed);
  }
}

void EqualAssertion(State& s, Args args) {
  VM& vm = *s.vm;
  const Value expected = Arg(vm, args, 0);
  const bool passed = vm.LooseEquals(s.actual, expected);
  s.makeAssertion(
      fmt::format("Expected {} to equal {}", vm.ToString(s.actual), vm.ToString(expected)), passed);
}

void EqlAssertion(State& s, Args args) {
  VM& vm = *s.vm;
  const Value expected = Arg(vm, args, 0);
  DeepEqual equal(vm);
  const bool passed = equal(s.actual, expected);
  if (!passed && equal.TooDeep()) s.cannotMake(DeepEqual::TooDeepMessage());
  s.makeAssertion(
      fmt::format("Expected {} to eql {}", vm.ToString(s.actual), vm.ToString(expected)), passed);
}

void IncludeAssertion(State& s, Args args, std::string_view verb) {
  VM& vm = *s.vm;
  const Value v = s.actual;
  const Value part = Arg(vm, args, 0);
  DeepEqual equal(vm);
  bool found = false;
  if (vm.IsString(v)) {
    found = vm.ToString(v).find(vm.ToString(part)) != std::string::npos;
  } else if (vm.IsArray(v)) {
    const int64_t n = vm.ToInteger(vm.Get(v, "length"));
    for (int64_t i = 0; i < n && !found; ++i) found = equal(vm.At(v, static_cast<size_t>(i)), part);
  } else if (vm.IsPlainObject(v)) {
    if (!vm.IsPlainObject(part)) {
      s.cannotMake("Expected an object of properties to include, got " + Describe(vm, part));
    }
    std::vector<std::string> own = vm.Keys(v);
    std::sort(own.begin(), own.end());
    found = true;
    for (const auto& k : vm.Keys(part)) {
      found = std::binary_search(own.begin(), own.end(), k) && equal(vm.Get(v, k), vm.Get(part, k));
      if (!found) break;
    }
  } else {
    s.cannotMake(fmt::format("Expected {}, got {}", kContainers, Describe(vm, v)));
  }
  if (!found && equal.TooDeep()) s.cannotMake(DeepEqual::TooDeepMessage());
  s.makeAssertion(fmt::format("Expected '{}' to {} '{}'", vm.ToString(v), verb, vm.ToString(part)),
                  found);
}

Value PropertyAssertion(State& s, Args args) {
  VM& vm = *s.vm;
  const Object object = vm.ToObject(s.actual);
  const std::string name = vm.ToString(Arg(vm, args, 0));
  const Value value = vm.Get(object, name);
  const bool present = !vm.IsUndefined(value);
  const std::string missing = fmt::format("Expected object to have property '{}'", name);
  if (args.size() < 2) {
    s.makeAssertion(missing, present);
  } else if (!present) {
    s.makeAssertion(missing, false);
  } else {
    s.makeAssertion(fmt::format("Expected property '{}' to equal {}", name, vm.ToString(args[1])),
                    vm.LooseEquals(value, args[1]));
  }
  return value;
}

void LengthAssertion(State& s, Args args) {
  VM& vm = *s.vm;
  const Value v = s.actual;
  // Texts count as the language counts them, in UTF-16 units.
  const Value length = vm.IsString(v) || vm.IsObject(v) ? vm.Get(v, "length") : vm.Undefined();
  if (!vm.IsNumber(length) || std::isnan(vm.ToNumber(length))) {
    s.cannotMake("Expected a text, an array or an object with a numeric length, got " +
                 Describe(vm, v));
  }
  const int64_t actual = vm.ToInteger(length);
  const int64_t expected = vm.ToInteger(Arg(vm, args, 0));
  s.makeAssertion(fmt::format("Expected length to be {}, got {}", expected, actual),
                  actual == expected);
}

void StatusAssertion(State& s, Args args) {
  VM& vm = *s.vm;
  const Value v = s.actual;
  const Value code = vm.IsNull(v) || vm.IsUndefined(v) ? vm.Undefined() : vm.Get(v, "code");
  if (!Numeric(vm, code)) s.cannotMake("Expected a numeric status code, got " + Describe(vm, code));
  const int64_t actual = vm.ToInteger(code);
  const int64_t expected = vm.ToInteger(Arg(vm, args, 0));
  s.makeAssertion(fmt::format("Expected status code {}, got {}", expected, actual),
                  actual == expected);
}

void CompareAssertion(State& s, Args args, std::string_view words, bool greater) {
  VM& vm = *s.vm;
  const auto actual = Ordered(vm, s.actual);
  if (!actual) s.cannotMake("Expected a number, got " + Describe(vm, s.actual));
  const Value given = Arg(vm, args, 0);
  const auto bound = Ordered(vm, given);
  if (!bound) s.cannotMake("Expected a number to compare with, got " + Describe(vm, given));
  s.makeAssertion(
      fmt::format("Expected {} to be {} {}", FormatNumber(*actual), words, FormatNumber(*bound)),
      greater ? *actual > *bound : *actual < *bound);
}

void EmptyAssertion(State& s) {
  VM& vm = *s.vm;
  const Value v = s.actual;
  const std::string message = "Expected value to be empty";
  if (vm.IsString(v) || vm.IsArray(v)) {
    s.makeAssertion(message, vm.ToInteger(vm.Get(v, "length")) == 0);
  } else if (vm.IsPlainObject(v)) {
    s.makeAssertion(message, vm.Keys(v).empty());
  } else {
    s.cannotMake(fmt::format("Expected {}, got {}", kContainers, Describe(vm, v)));
  }
}

// A text, pm.response's body, or what a value's text() gives, parsed whole.
void JSONAssertion(State& s, ResponseBodyOf bodyOf) {
  VM& vm = *s.vm;
  const Value v = s.actual;
  std::string text;
  if (const std::string* body = bodyOf(vm, v)) {
    text = *body;
  } else if (vm.IsString(v)) {
    text = vm.ToString(v);
  } else if (const Value fn = vm.IsObject(v) ? vm.Get(v, "text") : vm.Undefined();
             vm.IsCallable(fn)) {
    const auto got = vm.CallOn(v, fn);
    if (!got) vm.Throw(got.error());
    if (!vm.IsString(*got))
      s.cannotMake("Expected text() to give a text, got " + Describe(vm, *got));
    text = vm.ToString(*got);
  } else {
    s.cannotMake("Expected a text or a response, got " + Describe(vm, v));
  }
  const auto parsed = vm.ParseJSON(text);
  if (!parsed && vm.TimedOut()) vm.Throw(parsed.error());
  s.makeAssertion("Expected response to be valid JSON", parsed.has_value());
}

// The assertions as the prelude numbers them.
enum Op : int {
  kUnknownWord,
  kType,
  kEqual,
  kEql,
  kInclude,
  kContains,
  kProperty,
  kLength,
  kStatus,
  kGreaterThan,
  kAbove,
  kBelow,
  kLessThan,
  kEmpty,
  kJSON
};

}  // namespace

// The chain is built in the interpreter itself, from the built-ins as the
// context was made, so a script that replaces Proxy, Reflect or
// Object.defineProperty, or adds setters or fields to Object.prototype,
// cannot change how chains are made; the guard's handler and descriptors have
// no prototype for the same reason. Every assertion calls the one host
// function `host` (op, actual, negated, number of arguments, first, second);
// `property` answers the property's value, which gets a new chain.
//
// The chain is an object literal, which keeps the order of the properties
// and defines them without reaching any setter. Words, `not` and the methods
// start as a placeholder that the guard replaces with the real value when the
// property is first read or described, so a chain costs one object and its
// guard however many words it offers; the negated chain is built on first use.
const std::string_view kPrelude = R"JS((function (P, get, describe, defineProperty) {
  "use strict";
  const lazy = Object.freeze({});
  const fixed = { __proto__: null, configurable: false };
  const ops = { __proto__: null, a: 1, an: 1, equal: 2, eql: 3, include: 4, contains: 5, length: 7,
                status: 8, greaterThan: 9, above: 10, below: 11, lessThan: 12 };
  function make(host) {
    function createExpectChain(actual, negated) {
      const L = lazy;
      const chain = {
        to: L, be: L, been: L, is: L, that: L, which: L, and: L, has: L, have: L, with: L, at: L,
        of: L, same: L, but: L, does: L, still: L, not: L,
        get empty() { host(13, actual, negated, 0); return guarded; },
        get json() { host(14, actual, negated, 0); return guarded; },
        a: L, an: L, equal: L, eql: L, include: L, contains: L, property: L, length: L, status: L,
        greaterThan: L, above: L, below: L, lessThan: L,
      };
      function fill(k) {
        let v;
        if (k === "not") {
          v = negated ? guarded : createExpectChain(actual, true);
        } else if (k === "property") {
          v = (...a) => createExpectChain(host(6, actual, negated, a.length, a[0], a[1]), negated);
        } else if (ops[k] !== undefined) {
          const op = ops[k];
          v = (...a) => { host(op, actual, negated, a.length, a[0], a[1]); return guarded; };
        } else {
          v = guarded;
        }
        chain[k] = v;
        return v;
      }
      const guarded = new P(chain, {
        __proto__: null,
        get(o, k, r) {
          if (typeof k === "symbol") return get(o, k, r);
          if (k in o) {
            const v = get(o, k, r);
            return v === lazy ? fill(k) : v;
          }
          if (k === "then" || k === "toJSON") return get(o, k, r);
          return host(0, actual, negated, 1, k);
        },
        getOwnPropertyDescriptor(o, k) {
          const d = describe(o, k);
          if (d !== undefined && d.value === lazy) {
            fill(k);
            return describe(o, k);
          }
          return d;
        },
      });
      defineProperty(chain, "empty", fixed);
      defineProperty(chain, "json", fixed);
      return guarded;
    }
    return function expect(value) { return createExpectChain(value, false); };
  }
  // A chain used here, through a word, `not`, a method, `property` and an
  // accessor, links their code in this context ahead of the first call.
  {
    const c = make(() => undefined)(undefined);
    c.not.to.equal(undefined);
    c.to.have.property("x").that.is.a("x");
    c.to.be.empty;
  }
  return make;
})(Proxy, Reflect.get, Reflect.getOwnPropertyDescriptor, Object.defineProperty))JS";

void expectState::makeAssertion(const std::string& message, bool passed) const {
  if (negated) passed = !passed;
  results->push_back(AssertionResult{CutResultText(message), passed});
  if (!passed) vm->ThrowText("AssertionError: " + message);
}

std::optional<bool> expectState::checkType(std::string_view t) const {
  const VM& v = *vm;
  if (t == "null") return v.IsNull(actual);
  if (t == "undefined") return v.IsUndefined(actual);
  if (t == "array" || t == "Array") return v.IsArray(actual);
  if (t == "object" || t == "Object") {
    return v.IsObject(actual) && !v.IsArray(actual) && !v.IsCallable(actual);
  }
  if (t == "string" || t == "String") return v.IsString(actual);
  if (t == "number" || t == "Number") return v.IsNumber(actual);
  if (t == "boolean" || t == "Boolean") return v.IsBoolean(actual);
  if (t == "function" || t == "Function") return v.IsCallable(actual);
  return std::nullopt;
}

void expectState::cannotMake(const std::string& why) const { failUnmade(*vm, *results, why); }

void failUnmade(VM& vm, std::vector<AssertionResult>& results, const std::string& why) {
  results.push_back(AssertionResult{CutResultText(why), false});
  vm.ThrowText("AssertionError: " + why);
}

void failUnknownWord(VM& vm, std::vector<AssertionResult>& results, Value word) {
  failUnmade(vm, results, "Unknown assertion: " + vm.ToString(word));
}

Object buildExpectChain(VM& vm, ResultsOf results, ResponseBodyOf body) {
  const Object host = vm.NewFunction([results, body](VM& vm, Args args) -> Value {
    auto* list = &results(vm);
    const auto op = static_cast<Op>(vm.ToInteger(Arg(vm, args, 0)));
    State s{&vm, Arg(vm, args, 1), vm.ToBoolean(Arg(vm, args, 2)), list};
    const auto given =
        static_cast<size_t>(std::clamp<int64_t>(vm.ToInteger(Arg(vm, args, 3)), 0, 2));
    const Args a = args.size() > 4 ? args.subspan(4, std::min(given, args.size() - 4)) : Args{};
    switch (op) {
      case kUnknownWord:
        failUnknownWord(vm, *list, Arg(vm, a, 0));
      case kType:
        TypeAssertion(s, a);
        break;
      case kEqual:
        EqualAssertion(s, a);
        break;
      case kEql:
        EqlAssertion(s, a);
        break;
      case kInclude:
        IncludeAssertion(s, a, "include");
        break;
      case kContains:
        IncludeAssertion(s, a, "contain");
        break;
      case kProperty:
        return PropertyAssertion(s, a);
      case kLength:
        LengthAssertion(s, a);
        break;
      case kStatus:
        StatusAssertion(s, a);
        break;
      case kGreaterThan:
        CompareAssertion(s, a, "greater than", true);
        break;
      case kAbove:
        CompareAssertion(s, a, "above", true);
        break;
      case kBelow:
        CompareAssertion(s, a, "below", false);
        break;
      case kLessThan:
        CompareAssertion(s, a, "less than", false);
        break;
      case kEmpty:
        EmptyAssertion(s);
        break;
      case kJSON:
        JSONAssertion(s, body);
        break;
    }
    return vm.Undefined();
  });
  const Value hostArg[] = {host};
  auto made = vm.Call(vm.Prelude(), hostArg);
  if (!made) vm.Throw(made.error());
  return vm.ToObject(*made);
}

std::string FormatNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Shortest round-trip digits; the exponent decides the form.
  const auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view text(buf, sci.ptr - buf);
  const size_t e = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  if (exponent < -4 || exponent >= 6) return std::string(text);
  const auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

}  // namespace velquin::script
