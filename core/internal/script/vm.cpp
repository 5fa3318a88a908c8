#include "internal/script/vm.hpp"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "internal/script/jsc_private.hpp"

namespace velquin::script {
namespace {

// Contexts released by earlier calls stay on the heap until a collection.
// JavaScriptCore's timed collections need a run loop that these threads do not
// have, so every so many calls the group is collected in full.
constexpr uint64_t kCollectEvery = 32;

// An owned JSStringRef made from UTF-8; ill-formed bytes become U+FFFD and
// NUL bytes are kept.
class JSString {
 public:
  explicit JSString(std::string_view utf8) {
    std::vector<JSChar> units;
    units.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
      const auto c = static_cast<unsigned char>(utf8[i]);
      if (c < 0x80) {
        units.push_back(c);
        ++i;
        continue;
      }
      const auto r = base::DecodeRune(utf8, i);
      i += r.size;
      char32_t cp = r.rune;
      if (cp >= 0x10000) {
        cp -= 0x10000;
        units.push_back(static_cast<JSChar>(0xD800 + (cp >> 10)));
        units.push_back(static_cast<JSChar>(0xDC00 + (cp & 0x3FF)));
      } else {
        units.push_back(static_cast<JSChar>(cp));
      }
    }
    // No characters would make a null string, which is not the empty text.
    ref_ = units.empty() ? JSStringCreateWithUTF8CString("")
                         : JSStringCreateWithCharacters(units.data(), units.size());
  }
  explicit JSString(JSStringRef adopted) : ref_(adopted) {}
  ~JSString() {
    if (ref_ != nullptr) JSStringRelease(ref_);
  }
  JSString(const JSString&) = delete;
  JSString& operator=(const JSString&) = delete;

  JSStringRef get() const { return ref_; }
  JSStringRef Release() { return std::exchange(ref_, nullptr); }

  // UTF-8; a lone surrogate becomes U+FFFD.
  std::string UTF8() const {
    const JSChar* p = JSStringGetCharactersPtr(ref_);
    const size_t n = JSStringGetLength(ref_);
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const char32_t u = p[i];
      if (u < 0x80) {
        out.push_back(static_cast<char>(u));
      } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 &&
                 p[i + 1] <= 0xDFFF) {
        base::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (p[i + 1] - 0xDC00));
        ++i;
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        base::AppendRune(out, base::kReplacementChar);
      } else {
        base::AppendRune(out, u);
      }
    }
    return out;
  }

 private:
  JSStringRef ref_ = nullptr;
};

struct HostCall {
  VM::Runtime* runtime;  // whose running VM the call serves
  HostFunction fn;
};

JSValueRef CallHost(JSContextRef ctx, JSObjectRef function, JSObjectRef, size_t argc,
                    const JSValueRef argv[], JSValueRef* exception);
void FinalizeHost(JSObjectRef object);

}  // namespace

// The context group a thread reuses, with the class of its host functions and
// the contexts prepared for its next calls.
struct VM::Runtime {
  Runtime() : group(JSContextGroupCreate()) {
    JSClassDefinition def = kJSClassDefinitionEmpty;
    def.className = "Function";
    def.callAsFunction = CallHost;
    def.finalize = FinalizeHost;
    function_class = JSClassCreate(&def);
  }
  ~Runtime() {
    for (auto& p : ready) Discard(p);
    JSContextGroupRelease(group);  // finalizes every object left, so before the class
    JSClassRelease(function_class);
    for (auto& [text, name] : names) JSStringRelease(name);
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The host's own property names, made once per thread; null once the
  // table is full, so that names from scripts cannot grow it.
  JSStringRef Name(std::string_view text) {
    auto it = names.find(text);
    if (it != names.end()) return it->second;
    if (names.size() >= kMaxNames) return nullptr;
    JSStringRef name = JSString(text).Release();
    names.emplace(std::string(text), name);
    return name;
  }
  static constexpr size_t kMaxNames = 256;

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Everything below `mu` is used only under it: by a VM of this runtime for
  // its whole life, or by the preparer.
  std::mutex mu;
  JSContextGroupRef group;
  JSClassRef function_class;
  std::unordered_map<std::string, JSStringRef, Hash, std::equal_to<>> names;
  std::deque<Prepared> ready;
  uint64_t uncollected = 0;  // contexts released since the last full collection
  bool retired = false;      // stopped by the time limit: not prepared for again
  bool busy = false;         // a VM of this runtime is alive (read by its thread only)
  bool queued = false;       // waiting for the preparer; guarded by the preparer's lock
  // When its last VM ended, in steady-clock nanoseconds; read by the preparer.
  std::atomic<int64_t> ended{0};
  VM* current = nullptr;  // the VM using the group, whose calls host functions serve
};

namespace {

JSValueRef CallHost(JSContextRef ctx, JSObjectRef function, JSObjectRef, size_t argc,
                    const JSValueRef argv[], JSValueRef* exception) {
  auto* call = static_cast<HostCall*>(JSObjectGetPrivate(function));
  // Null for the prototype probe of a context, and after its VM ended.
  VM* vm = call != nullptr ? call->runtime->current : nullptr;
  if (vm == nullptr) return JSValueMakeUndefined(ctx);
  try {
    Value result = call->fn(*vm, std::span<const Value>(argv, argc));
    return result != nullptr ? result : JSValueMakeUndefined(ctx);
  } catch (const Thrown& t) {
    *exception = t.value;
  } catch (const std::exception& e) {
    // A fault in host code must not unwind through the interpreter's frames.
    *exception = vm->String(std::string("internal error: ") + e.what());
  }
  return JSValueMakeUndefined(ctx);
}

void FinalizeHost(JSObjectRef object) { delete static_cast<HostCall*>(JSObjectGetPrivate(object)); }

// Prepared contexts a thread keeps ready: a request's pre-request and test
// scripts each find one.
constexpr size_t kReadyDepth = 2;

// How long a group must have been left alone before the preparer takes it. A
// thread running scripts back to back makes its contexts itself, as fast as
// ever, instead of waiting for the preparer and then getting a context whose
// memory sits in another core's cache; a thread that waits for the network
// between scripts finds its next context ready.
constexpr std::chrono::microseconds kIdleBeforePreparing{500};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Past this many released contexts the owning thread collects itself, for a
// thread so busy that the preparer never finds its group free.
constexpr uint64_t kCollectInlineAfter = 4 * kCollectEvery;

void Collect(JSContextRef ctx) { JSSynchronousGarbageCollectForDebugging(ctx); }

}  // namespace

// The one thread that prepares contexts for every thread's group and runs the
// groups' full collections, off the threads that run scripts.
class Preparer {
 public:
  static Preparer& Get() {
    static Preparer p;
    return p;
  }

  void Want(const std::shared_ptr<VM::Runtime>& r) {
    std::lock_guard l(mu_);
    if (stop_ || r->queued) return;
    r->queued = true;
    queue_.push_back(r);
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    cv_.notify_one();
  }

 private:
  Preparer() = default;
  ~Preparer() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
      queue_.clear();
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void Loop() {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      std::shared_ptr<VM::Runtime> r = queue_.front().lock();
      queue_.pop_front();
      if (!r) continue;
      r->queued = false;
      // Until the group has been idle long enough; a VM ending meanwhile moves that on.
      for (;;) {
        const auto due = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(r->ended)) +
                         kIdleBeforePreparing;
        if (std::chrono::steady_clock::now() >= due) break;
        cv_.wait_until(l, due, [this] { return stop_; });
        if (stop_) return;
      }
      l.unlock();
      Fill(*r);
      r.reset();  // a runtime whose thread has ended goes here, its group with it
      l.lock();
    }
  }

  // One context at a time, so that a VM waiting for the group waits for at
  // most one. A group in use is left alone: its VM asks again when it ends.
  static void Fill(VM::Runtime& r) {
    for (;;) {
      std::unique_lock gl(r.mu, std::try_to_lock);
      if (!gl || r.retired || r.ready.size() >= kReadyDepth) break;
      r.ready.push_back(VM::Prepare(r));
      if (r.uncollected >= kCollectEvery) {
        Collect(r.ready.back().ctx);
        r.uncollected = 0;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::weak_ptr<VM::Runtime>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

std::shared_ptr<VM::Runtime>& VM::ThreadRuntime() {
  thread_local std::shared_ptr<Runtime> runtime;
  return runtime;
}

VM::Prepared VM::Prepare(Runtime& runtime) {
  Prepared p;
  p.ctx = JSGlobalContextCreateInGroup(runtime.group, nullptr);
  JSGlobalContextRef ctx = p.ctx;
  auto get = [ctx](Value from, const char* name) {
    JSString n(name);
    return JSObjectGetProperty(ctx, JSValueToObject(ctx, from, nullptr), n.get(), nullptr);
  };
  auto keep = [&p, ctx](Value v) {
    JSValueProtect(ctx, v);
    p.kept.push_back(v);
    return v;
  };
  auto object = [ctx](Value v) { return JSValueToObject(ctx, v, nullptr); };
  Object global = JSContextGetGlobalObject(ctx);
  p.json = object(keep(get(global, "JSON")));
  p.json_parse = object(keep(get(p.json, "parse")));
  Object function_prototype = object(get(get(global, "Function"), "prototype"));
  p.function_call = object(keep(get(function_prototype, "call")));
  // Host functions share their class's prototype in this context; under
  // Function.prototype, call, apply and bind work on them as on the script's
  // own. Kept, because the class remembers that prototype only weakly.
  Object probe = JSObjectMake(ctx, runtime.function_class, nullptr);
  Object host_prototype = object(keep(JSObjectGetPrototype(ctx, probe)));
  JSObjectSetPrototype(ctx, host_prototype, function_prototype);
  p.error_ctor = object(keep(get(global, "Error")));
  JSString key("velquin.hold");
  p.hold_key = keep(JSValueMakeSymbol(ctx, key.get()));
  JSString prelude(kPrelude);
  Value exc = nullptr;
  Value made = JSEvaluateScript(ctx, prelude.get(), nullptr, nullptr, 1, &exc);
  p.prelude = keep(exc == nullptr && made != nullptr ? made : JSValueMakeUndefined(ctx));
  {
    VM vm(runtime, p);
    try {
      std::vector<Value> library = InstallLibrary(vm);
      for (Value v : library) vm.Keep(v);
      vm.p_.library = std::move(library);
    } catch (const Thrown& t) {
      vm.p_.library_error = vm.ErrorText(t.value);
    }
  }
  return p;
}

void VM::Discard(Prepared& p) {
  for (Value v : p.kept) JSValueUnprotect(p.ctx, v);
  JSGlobalContextRelease(p.ctx);
  p.ctx = nullptr;
}

VM::VM(Runtime& runtime, Prepared& p) : runtime_(&runtime), preparing_(&p), p_(std::move(p)) {
  runtime_->current = this;
}

VM::VM(std::chrono::milliseconds time_limit) {
  auto& thread_runtime = ThreadRuntime();
  if (!thread_runtime) thread_runtime = std::make_shared<Runtime>();
  if (thread_runtime->busy) {
    owner_ = std::make_shared<Runtime>();  // a VM made while another runs on this thread
    own_runtime_ = true;
  } else {
    owner_ = thread_runtime;
  }
  runtime_ = owner_.get();
  lock_ = std::unique_lock(runtime_->mu);
  runtime_->busy = true;
  if (!runtime_->ready.empty()) {
    p_ = std::move(runtime_->ready.front());
    runtime_->ready.pop_front();
  } else {
    p_ = Prepare(*runtime_);
  }
  runtime_->current = this;
  JSContextGroupSetExecutionTimeLimit(
      runtime_->group, static_cast<double>(time_limit.count()) / 1000.0, &VM::OnTimeLimit, this);
}

VM::~VM() {
  runtime_->current = nullptr;
  if (preparing_ != nullptr) {
    *preparing_ = std::move(p_);
    return;
  }
  // Promise jobs still queued (only after a stop) would run when the calls
  // below release the interpreter; from now on anything is stopped at once.
  JSContextGroupSetExecutionTimeLimit(runtime_->group, 0, &VM::StopAll, nullptr);
  if (!timed_out_ && ++runtime_->uncollected >= kCollectInlineAfter) {
    Collect(p_.ctx);
    runtime_->uncollected = 0;
  }
  Discard(p_);
  JSContextGroupClearExecutionTimeLimit(runtime_->group);
  runtime_->busy = false;
  // A group that was stopped by the limit is not trusted with later calls.
  if (timed_out_) runtime_->retired = true;
  runtime_->ended = NowNs();
  lock_.unlock();
  if (own_runtime_) return;
  auto& thread_runtime = ThreadRuntime();
  if (timed_out_) {
    if (owner_ == thread_runtime) thread_runtime.reset();
    return;
  }
  Preparer::Get().Want(owner_);
}

bool VM::StopAll(JSContextRef, void*) { return true; }

bool VM::OnTimeLimit(JSContextRef, void* vm) {
  static_cast<VM*>(vm)->timed_out_ = true;
  return true;
}

void VM::Check(Value exception) {
  if (exception != nullptr) throw Thrown{exception};
}

Value VM::Undefined() const { return JSValueMakeUndefined(p_.ctx); }
Value VM::Null() const { return JSValueMakeNull(p_.ctx); }
Value VM::Boolean(bool b) const { return JSValueMakeBoolean(p_.ctx, b); }
Value VM::Number(double d) const { return JSValueMakeNumber(p_.ctx, d); }
Value VM::String(std::string_view utf8) const {
  JSString s(utf8);
  return JSValueMakeString(p_.ctx, s.get());
}
Object VM::NewObject() const { return JSObjectMake(p_.ctx, nullptr, nullptr); }

void VM::Set(Object object, std::string_view name, Value value) {
  JSStringRef cached = runtime_->Name(name);
  std::optional<JSString> made;
  if (cached == nullptr) cached = made.emplace(name).get();
  Value exc = nullptr;
  JSObjectSetProperty(p_.ctx, object, cached, value, kJSPropertyAttributeNone, &exc);
  Check(exc);
}

void VM::SetGlobal(std::string_view name, Value value) { Set(Global(), name, value); }

Object VM::Global() const { return JSContextGetGlobalObject(p_.ctx); }

void VM::Delete(Object object, std::string_view name) {
  JSStringRef cached = runtime_->Name(name);
  std::optional<JSString> made;
  if (cached == nullptr) cached = made.emplace(name).get();
  Value exc = nullptr;
  JSObjectDeleteProperty(p_.ctx, object, cached, &exc);
  Check(exc);
}

Value VM::Get(Value value, std::string_view name) {
  Object object = ToObject(value);
  JSString n(name);
  Value exc = nullptr;
  Value result = JSObjectGetProperty(p_.ctx, object, n.get(), &exc);
  Check(exc);
  return result;
}

Object VM::NewFunction(HostFunction fn, Value holds) {
  Object f = JSObjectMake(p_.ctx, runtime_->function_class, new HostCall{runtime_, std::move(fn)});
  if (holds != nullptr) Hold(f, holds);
  return f;
}

void VM::Hold(Object owner, Value value) {
  Value exc = nullptr;
  JSObjectSetPropertyForKey(
      p_.ctx, owner, p_.hold_key, value,
      kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontEnum | kJSPropertyAttributeDontDelete,
      &exc);
  Check(exc);
}

Value VM::Keep(Value value) {
  JSValueProtect(p_.ctx, value);
  p_.kept.push_back(value);
  return value;
}

std::expected<Value, Value> VM::Run(std::string_view source) {
  JSString text(source);
  Value exc = nullptr;
  Value result = JSEvaluateScript(p_.ctx, text.get(), nullptr, nullptr, 1, &exc);
  if (exc != nullptr) return std::unexpected(exc);
  return result;
}

std::expected<Value, Value> VM::CallWith(Object fn, Object self, std::span<const Value> args) {
  Value exc = nullptr;
  Value result = JSObjectCallAsFunction(p_.ctx, fn, self, args.size(), args.data(), &exc);
  if (exc != nullptr) return std::unexpected(exc);
  return result;
}

std::expected<Value, Value> VM::Call(Value fn) {
  // The C interface would pass the global object for a missing `this`.
  const Value args[] = {Undefined()};
  return CallWith(p_.function_call, JSValueToObject(p_.ctx, fn, nullptr), args);
}

std::expected<Value, Value> VM::Call(Value fn, std::span<const Value> args) {
  std::vector<Value> all;
  all.reserve(args.size() + 1);
  all.push_back(Undefined());
  all.insert(all.end(), args.begin(), args.end());
  return CallWith(p_.function_call, JSValueToObject(p_.ctx, fn, nullptr), all);
}

std::expected<Value, Value> VM::ParseJSON(std::string_view text) {
  const Value args[] = {String(text)};
  return CallWith(p_.json_parse, p_.json, args);
}

bool VM::IsUndefined(Value v) const { return JSValueIsUndefined(p_.ctx, v); }
bool VM::IsNull(Value v) const { return JSValueIsNull(p_.ctx, v); }
bool VM::IsBoolean(Value v) const { return JSValueIsBoolean(p_.ctx, v); }
bool VM::IsNumber(Value v) const { return JSValueIsNumber(p_.ctx, v); }
bool VM::IsString(Value v) const { return JSValueIsString(p_.ctx, v); }
bool VM::IsObject(Value v) const { return JSValueIsObject(p_.ctx, v); }
bool VM::IsArray(Value v) const { return JSValueIsArray(p_.ctx, v); }
bool VM::IsCallable(Value v) const {
  return JSValueIsObject(p_.ctx, v) && JSObjectIsFunction(p_.ctx, const_cast<JSObjectRef>(v));
}

std::string VM::ToString(Value v) {
  Value exc = nullptr;
  JSStringRef s = JSValueToStringCopy(p_.ctx, v, &exc);
  Check(exc);
  return JSString(s).UTF8();
}

double VM::ToNumber(Value v) {
  Value exc = nullptr;
  const double d = JSValueToNumber(p_.ctx, v, &exc);
  Check(exc);
  return d;
}

int64_t VM::ToInteger(Value v) {
  const double d = std::trunc(ToNumber(v));
  if (std::isnan(d)) return 0;
  if (d >= 0x1p63) return std::numeric_limits<int64_t>::max();
  if (d < -0x1p63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

Object VM::ToObject(Value v) {
  Value exc = nullptr;
  Object o = JSValueToObject(p_.ctx, v, &exc);
  Check(exc);
  return o;
}

bool VM::LooseEquals(Value a, Value b) {
  Value exc = nullptr;
  const bool eq = JSValueIsEqual(p_.ctx, a, b, &exc);
  Check(exc);
  return eq;
}

bool VM::ToBoolean(Value v) const { return JSValueToBoolean(p_.ctx, v); }

base::ordered_json VM::Export(Value v) {
  if (IsUndefined(v) || IsNull(v)) return nullptr;
  if (IsBoolean(v)) return JSValueToBoolean(p_.ctx, v);
  if (IsNumber(v)) {
    const double d = JSValueToNumber(p_.ctx, v, nullptr);
    if (std::trunc(d) == d && std::fabs(d) < 0x1p53) return static_cast<int64_t>(d);
    return d;
  }
  if (IsString(v)) return ToString(v);
  Value exc = nullptr;
  if (JSStringRef json = JSValueCreateJSONString(p_.ctx, v, 0, &exc); json != nullptr) {
    // Bounded like every document the sidecar reads; a deeper value ends up
    // as its text, as a cycle does.
    if (auto parsed = base::ParseJSON(JSString(json).UTF8())) return std::move(*parsed);
  }
  if (exc != nullptr && timed_out_) throw Thrown{exc};
  return ToString(v);  // functions, cycles, symbols: their text
}

std::string VM::ErrorText(Value thrown) {
  std::string text;
  try {
    text = ToString(thrown);
  } catch (const Thrown&) {
    return "an exception whose value cannot be shown as text";
  }
  Value exc = nullptr;
  if (IsObject(thrown) && JSValueIsInstanceOfConstructor(p_.ctx, thrown, p_.error_ctor, &exc) &&
      exc == nullptr) {
    JSString name("line");
    Value line = JSObjectGetProperty(p_.ctx, const_cast<JSObjectRef>(thrown), name.get(), &exc);
    if (exc == nullptr && IsNumber(line)) {
      const double n = JSValueToNumber(p_.ctx, line, nullptr);
      if (n >= 1 && n < 1e15) text += " at line " + std::to_string(static_cast<int64_t>(n));
    }
  }
  return text;
}

}  // namespace velquin::script
