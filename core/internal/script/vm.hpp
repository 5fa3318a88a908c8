// The interpreter layer under the script engine: one JavaScriptCore global
// context for one call of Execute, offering exactly the operations that the
// engine and the expectation chain use. Owned by the script package.
//
// Threads: a VM is made, used and destroyed by one thread, and never shared.
// Its context lives in a context group (JavaScriptCore's virtual machine),
// which the VM holds whole, under the group's lock, for its life; groups are
// reused by later VMs, because building one costs several times a whole
// typical script. Nothing a script can reach outlives its context: each VM
// has a fresh global object with fresh built-ins, and the values it pins are
// released when it ends. Groups share nothing, so VMs in different groups
// run in parallel.
//
// Script threads: making a fresh context, with the prelude run and the
// host's library installed, costs more than a typical script, and a script
// runs two to three times faster in a context made by its own thread (the
// context's memory is then in its core's caches). So the process keeps a few
// script threads (vm.cpp says how many), each with its own group, in which it
// makes contexts ahead and runs the calls handed to it by RunOnScriptThread,
// collecting its group between calls. While every script thread sleeps, a
// call runs on its caller's thread instead, in a group one of them lends,
// with a context that thread made ahead: a sleeping thread wakes slowly. A VM
// on any other thread makes its context itself, in its thread's own group.
// Either way a VM's context has run nothing but the prelude and the library's
// installation, and is used by that VM only; whatever differs from call to
// call is given to it after.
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
#include <mutex>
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

// The host API that every context gets while it is prepared, after the
// prelude: made with the VM's operations, its host functions reach the call
// they serve through HostData. What it returns is kept with the context and
// given back by Library(). Throws Thrown when a step fails. Defined by the
// engine (engine.cpp).
std::vector<Value> InstallLibrary(VM& vm);

// Runs `call` on one of the process's script threads, or on this thread in a
// group one of them lends, and returns true once it has run (a throw of
// `call` comes out here); false, without running it, when no script thread
// took it within a moment (all busy with calls), or when the caller is a
// script thread or has a VM alive. The caller then runs it itself.
bool RunOnScriptThread(const std::function<void()>& call);

// How many script threads the process keeps. Each is named "velquin-script".
size_t ScriptThreadCount();
// Sets that count, before the first call runs.
void SetScriptThreadCount(size_t n);

// For a thread that runs its own calls, one at a time, with time between
// them (a script worker's, see workers.cpp), in place of the process's script
// threads: from now on a call on this thread runs here, in a context this
// thread made ahead, and its group is collected between calls, not during one.
void BecomeScriptThread();
// On such a thread, between calls: makes the next call's context when none is
// ready, and collects the group once enough contexts were released since the
// last collection. With `idle`, collects whatever was released, and hands
// free memory back to the system.
void PrepareNextCall(bool idle = false);

class VM {
 public:
  // `time_limit` is the VM's one deadline, counted from now: every Run and
  // every promise job they leave are stopped once it has passed, together.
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

  // The state of the running call, for the host functions of the library,
  // which were made before the call; null until the owner sets it.
  void SetHostData(void* data) { host_data_ = data; }
  void* HostData() const { return host_data_; }
  // What InstallLibrary returned in this context; empty when it failed.
  std::span<const Value> Library() const { return p_.library; }
  // The text of InstallLibrary's failure in this context; empty when it succeeded.
  const std::string& LibraryError() const { return p_.library_error; }

  // Plain data properties (writable, enumerable, configurable). Meant for
  // the host's own few names, which the thread remembers.
  void Set(Object object, std::string_view name, Value value);
  void SetGlobal(std::string_view name, Value value);
  // Removes an own property.
  void Delete(Object object, std::string_view name);
  Object Global() const;
  // Reads a property of the value converted to an object.
  Value Get(Value value, std::string_view name);

  // `holds`, when given, is a value the closure refers to (see Hold).
  Object NewFunction(HostFunction fn, Value holds = nullptr);
  // Makes `owner` keep `value` alive (a hidden, fixed property), for host
  // state of `owner` that refers to `value`. At most once per owner.
  void Hold(Object owner, Value value);
  // Keeps `value` alive until the VM ends.
  Value Keep(Value value);

  // Runs a script text, and the promise jobs it leaves; the error side is the
  // thrown value.
  std::expected<Value, Value> Run(std::string_view source);
  // Runs `body`, which may call into scripts, as one entry into the
  // interpreter under the deadline, with the promise jobs it leaves.
  void Watch(const std::function<void()>& body);
  // Calls a function with an undefined `this` and no arguments.
  std::expected<Value, Value> Call(Value fn);
  // Calls a function with an undefined `this` and the given arguments.
  std::expected<Value, Value> Call(Value fn, std::span<const Value> args);
  // Calls a function as a method of `self`, with no arguments.
  std::expected<Value, Value> CallOn(Value self, Value fn);
  // The value of kPrelude, run in this context before anything else.
  Value Prelude() const { return p_.prelude; }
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
  bool IsDate(Value v) const;
  // An object made as {} or JSON makes one: its prototype is the built-in
  // Object.prototype, or it has none. Arrays and functions are not.
  bool IsPlainObject(Value v) const;

  // The language's conversions; each throws Thrown when the script's
  // conversion throws.
  std::string ToString(Value v);
  // A text's first `units` UTF-16 units, cut by the built-in slice, which
  // copies nothing of the rest; any other value as it is.
  Value TextPrefix(Value v, size_t units);
  double ToNumber(Value v);
  int64_t ToInteger(Value v);  // truncated toward zero, NaN 0, clamped to 64 bits
  Object ToObject(Value v);
  bool LooseEquals(Value a, Value b);         // ==
  bool StrictEquals(Value a, Value b) const;  // ===
  // An object's own enumerable property names, in the language's order, as
  // the built-in Object.keys gives them; throws Thrown when it throws (a
  // proxy's trap).
  std::vector<std::string> Keys(Value object);
  // The element at `index` of the value converted to an object.
  Value At(Value value, size_t index);
  bool ToBoolean(Value v) const;

  // A plain host value: null for null and undefined, booleans, numbers,
  // texts, and lists and maps for arrays and objects (their JSON form; a value
  // without one becomes its text).
  base::ordered_json Export(Value v);

  [[noreturn]] void Throw(Value v) const { throw Thrown{v}; }
  [[noreturn]] void ThrowText(std::string_view text) const { throw Thrown{String(text)}; }

  // A thrown value as text: its ToString, and for error objects the line
  // where they arose. Of a thrown text, only its first `max_units` UTF-16
  // units are read. Never throws.
  std::string ErrorText(Value thrown, size_t max_units = std::string::npos);

  // True once the deadline stopped a script. The interpreter's stop cannot
  // be caught by scripts, but a host function that catches it must pass it
  // on; once the VM ends, its group is replaced.
  bool TimedOut() const { return timed_out_; }

  struct Runtime;  // a thread's context group (vm.cpp)
  struct Lease;    // a script thread's group, lent to another thread (vm.cpp)

 private:
  friend class Pool;
  friend void PrepareNextCall(bool idle);
  static std::shared_ptr<Runtime>& ThreadRuntime();  // the calling thread's
  static int& VMsOnThread();                         // alive on the calling thread

  // A fresh context with the prelude run, the library installed and the
  // built-ins the host relies on taken, before any script could replace them.
  struct Prepared {
    JSGlobalContextRef ctx = nullptr;
    std::vector<Value> kept;
    Object json = nullptr;
    Object json_parse = nullptr;
    Object function_call = nullptr;
    Object string_slice = nullptr;
    Object object_keys = nullptr;
    Value object_prototype = nullptr;
    Object error_ctor = nullptr;
    Value prelude = nullptr;
    Value hold_key = nullptr;
    // The watch's means (see vm.cpp): a settled promise whose reactions find
    // no constructor of a script's, the built-in then, the ticker, and an
    // endless loop.
    Object settled = nullptr;
    Object then = nullptr;
    Object ticker = nullptr;
    Object spin = nullptr;
    std::vector<Value> library;
    std::string library_error;
  };

  // Wraps a context being prepared, in a group its caller holds; it owns
  // nothing and gives the context back through `p`.
  VM(Runtime& runtime, Prepared& p);
  static Prepared Prepare(Runtime& runtime);  // by the group's holder
  static void Discard(Prepared& p);           // likewise
  static bool OnTimeLimit(JSContextRef ctx, void* vm);
  static bool StopAll(JSContextRef ctx, void*);
  // Sets the interpreter's limit to the next look at the deadline.
  void Arm();
  // The ticker's turn between promise jobs, and its queueing (vm.cpp).
  void Tick();
  void QueueTicker();
  std::expected<Value, Value> CallWith(Object fn, Object self, std::span<const Value> args);
  void Check(Value exception);

  std::shared_ptr<Runtime> owner_;  // a pool group, the thread's, or its own (nested VMs)
  Runtime* runtime_ = nullptr;      // owner_'s, or the one a context is prepared in
  bool own_runtime_ = false;
  std::unique_lock<std::mutex> lock_;  // the runtime's, for the VM's whole life
  Prepared* preparing_ = nullptr;      // the context being prepared, else null
  Prepared p_;
  void* host_data_ = nullptr;
  std::chrono::steady_clock::time_point deadline_;
  bool timed_out_ = false;
  uint64_t entries_at_tick_ = 0;  // EntryCount() when the ticker was last queued
};

// A script that every context runs while it is prepared, before any script of
// a call, with the language's built-ins as they were made; its value is what
// Prelude() gives. Defined by the expectation chain (expect.cpp).
extern const std::string_view kPrelude;

}  // namespace velquin::script
