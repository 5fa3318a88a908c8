// The interpreter layer under the script engine: one JavaScriptCore global
// context for one call of Execute, offering exactly the operations that the
// engine and the expectation chain use. Owned by the script package.
//
// Threads: a VM is made, used and destroyed by one thread, and never shared.
// Its context lives in a context group (JavaScriptCore's virtual machine)
// that belongs to the calling thread and is reused by that thread's later
// calls, because building a group costs several times a whole typical script.
// Nothing a script can reach outlives its context: each VM has a fresh global
// object with fresh built-ins, and the values it pins are released when it
// ends. Groups of different threads share nothing, so VMs on different threads
// run in parallel.
//
// Values: a Value is only safe while it is on the stack of the VM's thread (the
// collector scans it) or reachable from script objects. State that a host
// function keeps on the heap must be reachable through Hold or Keep.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace velquin::script {

using Value = JSValueRef;
using Object = JSObjectRef;

class VM;

// A script-level throw travelling through host code. The host-call wrapper
// hands it to the interpreter, so it never leaves a host function.
struct Thrown {
  Value value;
};

// A host function: gets the call's arguments, returns its result or throws
// Thrown. The closure is the state the function carries.
using HostFunction = std::function<Value(VM& vm, std::span<const Value> args)>;

class VM {
 public:
  // `time_limit` bounds the processor time of each Run, with everything it
  // calls; the promise jobs that run as a Run ends get the same bound each.
  explicit VM(std::chrono::milliseconds time_limit);
  ~VM();
  VM(const VM&) = delete;
  VM& operator=(const VM&) = delete;

  Value Undefined() const;
  Value Null() const;
  Value Boolean(bool b) const;
  Value Number(double d) const;
  Value String(std::string_view utf8) const;
  Object NewObject() const;

  // Plain data properties (writable, enumerable, configurable). Meant for
  // the host's own few names, which the thread remembers.
  void Set(Object object, std::string_view name, Value value);
  void SetGlobal(std::string_view name, Value value);
  // Reads a property of the value converted to an object.
  Value Get(Value value, std::string_view name);

  // `holds`, when given, is a value the closure refers to (see Hold).
  Object NewFunction(HostFunction fn, Value holds = nullptr);
  // An enumerable, non-configurable accessor without setter.
  void DefineAccessor(Object object, std::string_view name, HostFunction getter,
                      Value holds = nullptr);
  // A proxy of `target` whose reads of names the target lacks (own or
  // inherited) call `unknown` with the name and give its result. Symbols,
  // and `then` and `toJSON`, which the language itself probes for, read
  // through unchanged.
  Object NewGuarded(Object target, HostFunction unknown);
  // Makes `owner` keep `value` alive (a hidden, fixed property), for host
  // state of `owner` that refers to `value`. At most once per owner.
  void Hold(Object owner, Value value);
  // Keeps `value` alive until the VM ends.
  Value Keep(Value value);

  // Runs a script text; the error side is the thrown value.
  std::expected<Value, Value> Run(std::string_view source);
  // Calls a function with an undefined `this` and no arguments.
  std::expected<Value, Value> Call(Value fn);
  // The built-in JSON.parse as it was before any script ran.
  std::expected<Value, Value> ParseJSON(std::string_view text);

  bool IsUndefined(Value v) const;
  bool IsNull(Value v) const;
  bool IsBoolean(Value v) const;
  bool IsNumber(Value v) const;
  bool IsString(Value v) const;
  bool IsObject(Value v) const;
  bool IsArray(Value v) const;
  bool IsCallable(Value v) const;

  // The language's conversions; each throws Thrown when the script's
  // conversion throws.
  std::string ToString(Value v);
  double ToNumber(Value v);
  int64_t ToInteger(Value v);  // truncated toward zero, NaN 0, clamped to 64 bits
  Object ToObject(Value v);
  bool LooseEquals(Value a, Value b);  // ==

  // A plain host value: null for null and undefined, booleans, numbers,
  // texts, and lists and maps for arrays and objects (their JSON form; a value
  // without one becomes its text).
  base::ordered_json Export(Value v);

  [[noreturn]] void Throw(Value v) const { throw Thrown{v}; }
  [[noreturn]] void ThrowText(std::string_view text) const { throw Thrown{String(text)}; }

  // A thrown value as text: its ToString, and for error objects the line
  // where they arose. Never throws.
  std::string ErrorText(Value thrown);

  // True once the time limit stopped a script. The interpreter's stop cannot
  // be caught by scripts, but a host function that catches it must pass it
  // on; once the VM ends, its thread's group is replaced.
  bool TimedOut() const { return timed_out_; }

 private:
  struct Runtime;
  static std::unique_ptr<Runtime>& ThreadRuntime();  // the calling thread's
  static bool OnTimeLimit(JSContextRef ctx, void* vm);
  static bool StopAll(JSContextRef ctx, void*);
  std::expected<Value, Value> CallWith(Object fn, Object self, std::span<const Value> args);
  void Check(Value exception);

  std::unique_ptr<Runtime> own_runtime_;  // only while the thread's is in use
  Runtime* runtime_ = nullptr;
  JSGlobalContextRef ctx_ = nullptr;
  std::vector<Value> kept_;
  Object object_ctor_ = nullptr;
  Object define_property_ = nullptr;
  Object guard_factory_ = nullptr;
  Object json_ = nullptr;
  Object json_parse_ = nullptr;
  Object function_call_ = nullptr;
  Object error_ctor_ = nullptr;
  Value hold_key_ = nullptr;
  bool timed_out_ = false;
};

}  // namespace velquin::script
