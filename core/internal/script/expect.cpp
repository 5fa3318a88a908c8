#include "internal/script/expect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>

#include "base/utf8.hpp"

namespace velquin::script {
namespace {

using State = expectState;
using Args = std::span<const Value>;

Value Arg(VM& vm, Args args, size_t i) { return i < args.size() ? args[i] : vm.Undefined(); }

void TypeAssertion(State& s, Args args) {
  const std::string name = s.vm->ToString(Arg(*s.vm, args, 0));
  const auto passed = s.checkType(name);
  if (!passed) {
    s.makeAssertion("Unknown type assertion: " + name, false);
  } else if (name == "object" || name == "Object") {
    s.makeAssertion("Expected value to be an object", *passed);
  } else {
    s.makeAssertion("Expected value to be a " + name, *passed);
  }
}

void EqualAssertion(State& s, Args args, std::string_view verb) {
  VM& vm = *s.vm;
  const Value expected = Arg(vm, args, 0);
  const bool passed = vm.LooseEquals(s.actual, expected);
  s.makeAssertion(
      fmt::format("Expected {} to {} {}", vm.ToString(s.actual), verb, vm.ToString(expected)),
      passed);
}

void IncludeAssertion(State& s, Args args, std::string_view verb) {
  VM& vm = *s.vm;
  const std::string text = vm.ToString(s.actual);
  const std::string part = vm.ToString(Arg(vm, args, 0));
  s.makeAssertion(fmt::format("Expected '{}' to {} '{}'", text, verb, part),
                  text.find(part) != std::string::npos);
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
  const Value length = vm.Get(vm.ToObject(s.actual), "length");
  const int64_t actual = vm.IsUndefined(length) ? static_cast<int64_t>(vm.ToString(s.actual).size())
                                                : vm.ToInteger(length);
  const int64_t expected = vm.ToInteger(Arg(vm, args, 0));
  s.makeAssertion(fmt::format("Expected length to be {}, got {}", expected, actual),
                  actual == expected);
}

void StatusAssertion(State& s, Args args) {
  VM& vm = *s.vm;
  const Value code = vm.Get(vm.ToObject(s.actual), "code");
  const int64_t actual = vm.IsUndefined(code) ? 0 : vm.ToInteger(code);
  const int64_t expected = vm.ToInteger(Arg(vm, args, 0));
  s.makeAssertion(fmt::format("Expected status code {}, got {}", expected, actual),
                  actual == expected);
}

void CompareAssertion(State& s, Args args, std::string_view words, bool greater) {
  VM& vm = *s.vm;
  const double actual = vm.ToNumber(s.actual);
  const double bound = vm.ToNumber(Arg(vm, args, 0));
  s.makeAssertion(
      fmt::format("Expected {} to be {} {}", FormatNumber(actual), words, FormatNumber(bound)),
      greater ? actual > bound : actual < bound);
}

void EmptyAssertion(State& s) {
  VM& vm = *s.vm;
  const Value v = s.actual;
  const bool empty =
      vm.IsNull(v) || vm.IsUndefined(v) || (vm.IsString(v) && vm.ToString(v).empty());
  s.makeAssertion("Expected value to be empty", empty);
}

void JSONAssertion(State& s) {
  // Only the first character is looked at; nothing is parsed.
  const std::string text = s.vm->ToString(s.actual);
  const std::string_view trimmed = base::TrimSpace(text);
  const bool looks = !trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[');
  s.makeAssertion("Expected response to be valid JSON", looks);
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
  results->push_back(AssertionResult{message, passed});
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

void failUnknownWord(VM& vm, std::vector<AssertionResult>& results, Value word) {
  const std::string message = "Unknown assertion: " + vm.ToString(word);
  results.push_back(AssertionResult{message, false});
  vm.ThrowText("AssertionError: " + message);
}

Object buildExpectChain(VM& vm, ResultsOf results) {
  const Object host = vm.NewFunction([results](VM& vm, Args args) -> Value {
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
        EqualAssertion(s, a, "equal");
        break;
      case kEql:
        EqualAssertion(s, a, "eql");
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
        JSONAssertion(s);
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
