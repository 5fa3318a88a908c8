#include "internal/script/engine.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "internal/script/expect.hpp"
#include "internal/script/vm.hpp"
#include "internal/script/workers.hpp"

namespace velquin::script {
namespace {

using Args = std::span<const Value>;

// Defines pm.response.to.be.json; it calls the global, so a script that
// replaces _assertJSON replaces what the accessor does.
constexpr std::string_view kSetupScript =
    R"(Object.defineProperty(pm.response.to.be, "json", { get: function () { _assertJSON(); }, enumerable: true });)";

// Guards pm.response.to, .to.be and .to.have: reading a word none of them
// has fails the test, as an unknown word of pm.expect does, instead of
// reading as undefined and asserting nothing. Made from the built-ins as the
// context was made; `unknown` is the host's, reached by no global name.
constexpr std::string_view kGuardScript = R"JS((function (P, get) {
  "use strict";
  return function (unknown) {
    function guard(o) {
      return new P(o, {
        __proto__: null,
        get(t, k, r) {
          if (typeof k === "symbol" || k in t || k === "then" || k === "toJSON") return get(t, k, r);
          return unknown(k);
        },
      });
    }
    const to = pm.response.to;
    to.be = guard(to.be);
    to.have = guard(to.have);
    pm.response.to = guard(to);
  };
})(Proxy, Reflect.get))JS";

// Reads what scripts commonly use, without calling anything.
constexpr std::string_view kWarmScript =
    R"((function (e, r) { e.get; e.set; pm.test; pm.expect; r.code; r.status; r.body;)"
    R"( r.responseTime; r.responseSize; r.headers.get; r.json; r.to.have.status; r.to.be;)"
    R"( console.log; })(pm.environment, pm.response))";

std::atomic<ConsoleSink> console_sink{nullptr};

// One whole line of the output, or to the sink that takes the lines instead.
// On the output the prefix comes first: a line of a script's never reads as
// one of the program's own (the port line, a log line).
void PrintLine(std::string_view line) {
  if (const ConsoleSink sink = console_sink.load(std::memory_order_acquire)) {
    sink(line);
    return;
  }
  std::string out(kConsolePrefix);
  out += line;
  base::log::PrintLine(out);
}

Value Arg(VM& vm, Args args, size_t i) { return i < args.size() ? args[i] : vm.Undefined(); }

// A script error that the host caught passes on untouched once the time bound
// has stopped the script, so nothing can go on after it.
void RethrowIfTimedOut(VM& vm, Value thrown) {
  if (vm.TimedOut()) vm.Throw(thrown);
}

// Texts as they are, of a long one as much as `max_units` of it; objects and
// lists as the JSON of their exported value; other values as the language
// writes them.
std::string ConsoleText(VM& vm, Value v, size_t max_units) {
  try {
    if (vm.IsString(v)) return vm.ToString(vm.TextPrefix(v, max_units));
    if (vm.IsUndefined(v)) return "undefined";
    if (vm.IsObject(v) && !vm.IsCallable(v)) {
      const auto plain = vm.Export(v);
      if (plain.is_string()) return plain.get<std::string>();
      return plain.dump(-1, ' ', false, base::ordered_json::error_handler_t::replace);
    }
    return vm.ToString(v);
  } catch (const Thrown& e) {
    RethrowIfTimedOut(vm, e.value);
    return "[unprintable]";
  }
}

// The state of one call, reached by every host function of its interpreter
// through the VM's host data. It outlives the interpreter, so nothing the
// interpreter runs while it is torn down can reach a dead call.
struct Call {
  const Response* response;
  Environment env;
  std::vector<TestResult> tests;
  std::vector<AssertionResult> assertions;  // emptied by pm.test before each test
  size_t printed = 0;                       // bytes of text console has printed for this call
  bool printCut = false;
};

Call& CallOf(VM& vm) { return *static_cast<Call*>(vm.HostData()); }

// What the library gives back to every call, by its place in Library().
enum LibraryValue : size_t { kPM, kResponse, kLibraryValues };

// What one call may print through console, line feeds included; past it the
// rest is dropped, after a line that says so.
constexpr size_t kMaxConsoleBytes = 1 << 20;
constexpr std::string_view kConsoleCut =
    "[console output cut: this script printed more than 1 MiB]";

void InstallConsole(VM& vm) {
  const auto print = [](VM& vm, Args args) -> Value {
    Call& call = CallOf(vm);
    if (call.printCut) return vm.Undefined();
    // All on one line: the output's line rule escapes what the texts hold,
    // so a script never starts a line of the sidecar's output. What is left
    // for the line, its feed taken off; with nothing left, not even an empty
    // line fits.
    if (call.printed == kMaxConsoleBytes) {
      call.printCut = true;
      PrintLine(std::string(kConsoleCut));
      return vm.Undefined();
    }
    const size_t room = kMaxConsoleBytes - call.printed - 1;
    std::string line;
    for (size_t i = 0; i < args.size() && line.size() <= room; ++i) {
      if (i > 0) line.push_back(' ');
      // Every unit is a byte at least: one more than fits is enough to cut.
      const size_t left = line.size() <= room ? room - line.size() + 1 : 1;
      line += ConsoleText(vm, args[i], left);
    }
    if (line.size() > room) {
      size_t keep = room;
      while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
      line.resize(keep);
      call.printCut = true;
    }
    call.printed += line.size() + 1;
    PrintLine(line);
    if (call.printCut) {
      PrintLine(std::string(kConsoleCut));
    }
    return vm.Undefined();
  };
  const Object console = vm.NewObject();
  vm.Set(console, "log", vm.NewFunction(print));
  vm.Set(console, "error", vm.NewFunction(print));
  vm.SetGlobal("console", console);
}

Object NewEnvironment(VM& vm) {
  const Object environment = vm.NewObject();
  vm.Set(environment, "get", vm.NewFunction([](VM& vm, Args args) -> Value {
    const Call& c = CallOf(vm);
    const auto it = c.env.find(vm.ToString(Arg(vm, args, 0)));
    return it == c.env.end() ? vm.Undefined() : vm.String(it->second);
  }));
  vm.Set(environment, "set", vm.NewFunction([](VM& vm, Args args) -> Value {
    std::string name = vm.ToString(Arg(vm, args, 0));
    CallOf(vm).env[std::move(name)] = vm.ToString(Arg(vm, args, 1));
    return vm.Undefined();
  }));
  return environment;
}

// The response JSON assertion, behind pm.response.to.be.json.
Value AssertJSON(VM& vm, Call& c) {
  const std::string message = "Expected response body to be valid JSON";
  const auto parsed = vm.ParseJSON(c.response->Body);
  if (!parsed) RethrowIfTimedOut(vm, parsed.error());
  c.assertions.push_back(AssertionResult{message, parsed.has_value()});
  if (!parsed) vm.ThrowText("AssertionError: " + message);
  return vm.Undefined();
}

// Status assertion of pm.response.to.have; `not` does not reach it.
Value AssertStatus(VM& vm, Call& c, Args args) {
  const int64_t expected = vm.ToInteger(Arg(vm, args, 0));
  const int64_t actual = c.response->StatusCode;
  if (expected == actual) {
    c.assertions.push_back(AssertionResult{fmt::format("Expected status code {}", expected), true});
    return vm.Undefined();
  }
  const std::string message = fmt::format("Expected status code {}, got {}", expected, actual);
  c.assertions.push_back(AssertionResult{message, false});
  vm.ThrowText("AssertionError: " + message);
}

// The response's fields, in the order a script sees them; SetResponse gives
// them their values for each call.
constexpr std::string_view kResponseFields[] = {"code", "status", "body", "responseTime",
                                                "responseSize"};

Object NewResponse(VM& vm, Object pm) {
  const Object response = vm.NewObject();
  for (std::string_view field : kResponseFields) vm.Set(response, field, vm.Undefined());

  const Object headers = vm.NewObject();
  vm.Set(headers, "get", vm.NewFunction([](VM& vm, Args args) -> Value {
    const std::string name = vm.ToString(Arg(vm, args, 0));
    for (const auto& [key, value] : CallOf(vm).response->Headers) {
      if (base::ascii::EqualFold(key, name)) return vm.String(value);
    }
    return vm.Undefined();
  }));
  vm.Set(response, "headers", headers);

  vm.Set(response, "json", vm.NewFunction([](VM& vm, Args) -> Value {
    auto parsed = vm.ParseJSON(CallOf(vm).response->Body);
    if (parsed) return *parsed;
    RethrowIfTimedOut(vm, parsed.error());
    vm.ThrowText("Failed to parse JSON: " + vm.ToString(parsed.error()));
  }));

  const Object to = vm.NewObject();
  const Object have = vm.NewObject();
  vm.Set(have, "status",
         vm.NewFunction([](VM& vm, Args args) { return AssertStatus(vm, CallOf(vm), args); }));
  vm.Set(to, "have", have);
  vm.Set(to, "be", vm.NewObject());
  vm.Set(response, "to", to);
  vm.Set(pm, "response", response);

  vm.SetGlobal("_assertJSON",
               vm.NewFunction([](VM& vm, Args) { return AssertJSON(vm, CallOf(vm)); }));
  if (auto setup = vm.Run(kSetupScript); !setup) vm.Throw(setup.error());
  auto guard = vm.Run(kGuardScript);
  if (!guard) vm.Throw(guard.error());
  const Value unknown = vm.NewFunction([](VM& vm, Args args) -> Value {
    failUnknownWord(vm, CallOf(vm).assertions, Arg(vm, args, 0));
  });
  if (auto guarded = vm.Call(*guard, std::span<const Value>(&unknown, 1)); !guarded) {
    vm.Throw(guarded.error());
  }
  return response;
}

void SetResponse(VM& vm, Object response, const Response& r) {
  const Value values[] = {vm.Number(static_cast<double>(r.StatusCode)), vm.String(r.StatusText),
                          vm.String(r.Body), vm.Number(static_cast<double>(r.ResponseTime)),
                          vm.Number(static_cast<double>(r.Size))};
  static_assert(std::size(values) == std::size(kResponseFields));
  for (size_t i = 0; i < std::size(values); ++i) vm.Set(response, kResponseFields[i], values[i]);
}

// A thrown value's text as the results keep it.
std::string ResultErrorText(VM& vm, Value thrown) {
  return CutResultText(vm.ErrorText(thrown, kMaxResultText + 1));
}

// pm.test: records one test; only the time bound gets through it.
Value RunTest(VM& vm, Call& c, Args args) {
  TestResult test;
  try {
    // One unit more than is kept: enough to know it is cut.
    test.Name = CutResultText(vm.ToString(vm.TextPrefix(Arg(vm, args, 0), kMaxResultText + 1)));
  } catch (const Thrown& e) {
    const Value thrown = e.value;
    RethrowIfTimedOut(vm, thrown);
    c.assertions.clear();
    c.tests.push_back(TestResult{"", false, ResultErrorText(vm, thrown), {}});
    return vm.Undefined();
  }
  c.assertions.clear();
  const Value fn = Arg(vm, args, 1);
  if (!vm.IsCallable(fn)) return vm.Undefined();
  const auto ran = vm.Call(fn);
  if (!ran) {
    RethrowIfTimedOut(vm, ran.error());
    test.Error = ResultErrorText(vm, ran.error());
  }
  test.Passed = ran.has_value();
  test.Assertions = std::exchange(c.assertions, {});
  c.tests.push_back(std::move(test));
  return vm.Undefined();
}

// Gives a prepared context the call's data: the response's fields, or, for a
// pre-request script, no response at all.
void Bind(VM& vm, Call& c) {
  vm.SetHostData(&c);
  const auto library = vm.Library();
  if (library.size() != kLibraryValues) {
    throw std::runtime_error("the script library could not be set up: " + vm.LibraryError());
  }
  if (c.response != nullptr) {
    SetResponse(vm, vm.ToObject(library[kResponse]), *c.response);
  } else {
    vm.Delete(vm.ToObject(library[kPM]), "response");
    vm.Delete(vm.Global(), "_assertJSON");
  }
}

}  // namespace

// Everything of pm as a test script sees it, with placeholders where the
// response's fields go; a pre-request script's call removes the response.
std::vector<Value> InstallLibrary(VM& vm) {
  const Object pm = vm.NewObject();
  vm.SetGlobal("pm", pm);
  InstallConsole(vm);
  vm.Set(pm, "environment", NewEnvironment(vm));
  const Object response = NewResponse(vm, pm);
  vm.Set(pm, "test",
         vm.NewFunction([](VM& vm, Args args) { return RunTest(vm, CallOf(vm), args); }));
  vm.Set(pm, "expect",
         buildExpectChain(
             vm, [](VM& vm) -> std::vector<AssertionResult>& { return CallOf(vm).assertions; },
             [](VM& vm, Value v) -> const std::string* {
               const Call& c = CallOf(vm);
               const auto library = vm.Library();
               if (c.response == nullptr || library.size() != kLibraryValues ||
                   !vm.StrictEquals(v, library[kResponse])) {
                 return nullptr;
               }
               return &c.response->Body;
             }));
  // The names every script reads, looked up once here, so that the lookups
  // of the call find them ready.
  if (auto warm = vm.Run(kWarmScript); !warm) vm.Throw(warm.error());
  std::vector<Value> library(kLibraryValues);
  library[kPM] = pm;
  library[kResponse] = response;
  return library;
}

base::Error TimeLimitError(std::chrono::milliseconds limit) {
  return base::Error(fmt::format("script execution failed: script exceeded the time limit of {} ms",
                                 limit.count()),
                     base::ErrorKind::kTimeout);
}

void SetConsoleSink(ConsoleSink sink) { console_sink.store(sink, std::memory_order_release); }

void PrintConsoleLine(std::string line) { PrintLine(std::move(line)); }

base::Result<ExecuteResult> Engine::Execute(std::string_view script, const Response* response,
                                            const Environment& env) const {
  if (script.empty()) return ExecuteResult{env, {}};
  if (WorkersInUse()) return ExecuteInWorker(script, response, env, timeout_);
  return ExecuteInProcess(script, response, env);
}

base::Result<ExecuteResult> Engine::ExecuteInProcess(std::string_view script,
                                                     const Response* response,
                                                     const Environment& env) const {
  if (script.empty()) return ExecuteResult{env, {}};
  std::optional<base::Result<ExecuteResult>> result;
  const std::function<void()> call = [&] {
    result.emplace(ExecuteHere(script, response, env, timeout_));
  };
  if (!RunOnScriptThread(call)) call();
  return std::move(*result);
}

base::Result<ExecuteResult> Engine::ExecuteHere(std::string_view script, const Response* response,
                                                const Environment& env,
                                                std::chrono::milliseconds limit) {
  Call c{response, env, {}, {}};
  VM vm(limit);
  try {
    Bind(vm, c);
  } catch (const Thrown& e) {
    return base::fail("script execution failed: " + vm.ErrorText(e.value));
  } catch (const std::runtime_error& e) {
    return base::fail(std::string("script execution failed: ") + e.what());
  }
  const auto timed_out = [&] { return base::fail(TimeLimitError(limit)); };
  const auto ran = vm.Run(script);
  // Checked first: a script may have caught the stop and ended normally.
  if (vm.TimedOut()) return timed_out();
  if (!ran) {
    // The thrown value's text may run the script's code, and start jobs.
    std::string text;
    vm.Watch([&] { text = ResultErrorText(vm, ran.error()); });
    if (vm.TimedOut()) return timed_out();
    return base::fail("script execution failed: " + text);
  }
  return ExecuteResult{std::move(c.env), std::move(c.tests)};
}

}  // namespace velquin::script
