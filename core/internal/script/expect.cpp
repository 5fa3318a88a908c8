#include "internal/script/expect.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <span>
#include <type_traits>

#include "base/utf8.hpp"

namespace velquin::script {
namespace {

constexpr std::string_view kLanguageWords[] = {"to",   "be",  "been", "is",   "that", "which",
                                               "and",  "has", "have", "with", "at",   "of",
                                               "same", "but", "does", "still"};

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
  return createExpectChain(vm, value, s.negated, *s.results);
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

// A method; it returns its own chain unless its body returns another.
template <typename Body>
void AddMethod(Object chain, const std::shared_ptr<State>& state, std::string_view name,
               Body body) {
  VM& vm = *state->vm;
  auto method = [state, body](VM&, Args args) -> Value {
    if constexpr (std::is_void_v<decltype(body(*state, args))>) {
      body(*state, args);
      return state->chain;
    } else {
      return body(*state, args);
    }
  };
  vm.Set(chain, name, vm.NewFunction(std::move(method), state->chain));
}

}  // namespace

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

Object buildExpectChain(VM& vm, Value value, std::vector<AssertionResult>& results) {
  return createExpectChain(vm, value, false, results);
}

Object createExpectChain(VM& vm, Value value, bool negated, std::vector<AssertionResult>& results) {
  // The words live on `chain`; scripts see it through a guard that fails a
  // word outside the vocabulary instead of reading it as undefined, which
  // would make `to.be.true` pass without asserting anything.
  const Object chain = vm.NewObject();
  vm.Hold(chain, value);
  auto state = std::make_shared<State>(State{&vm, value, negated, &results, nullptr});
  auto* results_of_call = &results;
  state->chain = vm.NewGuarded(chain, [results_of_call](VM& vm, Args args) -> Value {
    const std::string message = "Unknown assertion: " + vm.ToString(Arg(vm, args, 0));
    // Negation does not turn a word nobody knows into a pass.
    results_of_call->push_back(AssertionResult{message, false});
    vm.ThrowText("AssertionError: " + message);
  });
  const Object guarded = state->chain;

  for (std::string_view word : kLanguageWords) vm.Set(chain, word, guarded);
  // A second `not` keeps the chain negated.
  vm.Set(chain, "not", negated ? guarded : createExpectChain(vm, value, true, results));
  buildEmptyAccessor(chain, state);
  buildJSONAccessor(chain, state);

  AddMethod(chain, state, "a", TypeAssertion);
  AddMethod(chain, state, "an", TypeAssertion);
  AddMethod(chain, state, "equal", [](State& s, Args a) { EqualAssertion(s, a, "equal"); });
  AddMethod(chain, state, "eql", [](State& s, Args a) { EqualAssertion(s, a, "eql"); });
  AddMethod(chain, state, "include", [](State& s, Args a) { IncludeAssertion(s, a, "include"); });
  AddMethod(chain, state, "contains", [](State& s, Args a) { IncludeAssertion(s, a, "contain"); });
  AddMethod(chain, state, "property", [](State& s, Args a) { return PropertyAssertion(s, a); });
  AddMethod(chain, state, "length", LengthAssertion);
  AddMethod(chain, state, "status", StatusAssertion);
  AddMethod(chain, state, "greaterThan",
            [](State& s, Args a) { CompareAssertion(s, a, "greater than", true); });
  AddMethod(chain, state, "above", [](State& s, Args a) { CompareAssertion(s, a, "above", true); });
  AddMethod(chain, state, "below",
            [](State& s, Args a) { CompareAssertion(s, a, "below", false); });
  AddMethod(chain, state, "lessThan",
            [](State& s, Args a) { CompareAssertion(s, a, "less than", false); });
  return guarded;
}

void buildEmptyAccessor(Object chain, const std::shared_ptr<expectState>& state) {
  state->vm->DefineAccessor(
      chain, "empty",
      [state](VM& vm, Args) -> Value {
        const Value v = state->actual;
        const bool empty =
            vm.IsNull(v) || vm.IsUndefined(v) || (vm.IsString(v) && vm.ToString(v).empty());
        state->makeAssertion("Expected value to be empty", empty);
        return state->chain;
      },
      state->chain);
}

void buildJSONAccessor(Object chain, const std::shared_ptr<expectState>& state) {
  state->vm->DefineAccessor(
      chain, "json",
      [state](VM& vm, Args) -> Value {
        // Only the first character is looked at; nothing is parsed.
        const std::string text = vm.ToString(state->actual);
        const std::string_view trimmed = base::TrimSpace(text);
        const bool looks = !trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[');
        state->makeAssertion("Expected response to be valid JSON", looks);
        return state->chain;
      },
      state->chain);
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
