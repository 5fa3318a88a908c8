#include "internal/script/vm.hpp"

#include <cmath>
#include <limits>
#include <optional>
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
  VM* vm;
  HostFunction fn;
};

JSValueRef CallHost(JSContextRef ctx, JSObjectRef function, JSObjectRef, size_t argc,
                    const JSValueRef argv[], JSValueRef* exception) {
  auto* call = static_cast<HostCall*>(JSObjectGetPrivate(function));
  if (call == nullptr) return JSValueMakeUndefined(ctx);  // the prototype probe of a VM
  try {
    Value result = call->fn(*call->vm, std::span<const Value>(argv, argc));
    return result != nullptr ? result : JSValueMakeUndefined(ctx);
  } catch (const Thrown& t) {
    *exception = t.value;
  } catch (const std::exception& e) {
    // A fault in host code must not unwind through the interpreter's frames.
    *exception = call->vm->String(std::string("internal error: ") + e.what());
  }
  return JSValueMakeUndefined(ctx);
}

void FinalizeHost(JSObjectRef object) { delete static_cast<HostCall*>(JSObjectGetPrivate(object)); }

}  // namespace

// The context group a thread reuses, with the class of its host functions.
struct VM::Runtime {
  Runtime() : group(JSContextGroupCreate()) {
    JSClassDefinition def = kJSClassDefinitionEmpty;
    def.className = "Function";
    def.callAsFunction = CallHost;
    def.finalize = FinalizeHost;
    function_class = JSClassCreate(&def);
  }
  ~Runtime() {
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
  JSContextGroupRef group;
  JSClassRef function_class;
  std::unordered_map<std::string, JSStringRef, Hash, std::equal_to<>> names;
  uint64_t calls = 0;
  bool busy = false;
};

std::unique_ptr<VM::Runtime>& VM::ThreadRuntime() {
  thread_local std::unique_ptr<Runtime> runtime;
  return runtime;
}

VM::VM(std::chrono::milliseconds time_limit) {
  auto& thread_runtime = ThreadRuntime();
  if (!thread_runtime) thread_runtime = std::make_unique<Runtime>();
  if (thread_runtime->busy) {
    own_runtime_ = std::make_unique<Runtime>();  // a VM made while another runs on this thread
    runtime_ = own_runtime_.get();
  } else {
    runtime_ = thread_runtime.get();
  }
  runtime_->busy = true;
  JSContextGroupSetExecutionTimeLimit(
      runtime_->group, static_cast<double>(time_limit.count()) / 1000.0, &VM::OnTimeLimit, this);
  ctx_ = JSGlobalContextCreateInGroup(runtime_->group, nullptr);

  // The built-ins the host relies on, taken before any script can replace them.
  Object global = JSContextGetGlobalObject(ctx_);
  object_ctor_ = ToObject(Keep(Get(global, "Object")));
  define_property_ = ToObject(Keep(Get(object_ctor_, "defineProperty")));
  json_ = ToObject(Keep(Get(global, "JSON")));
  json_parse_ = ToObject(Keep(Get(json_, "parse")));
  Object function_ctor = ToObject(Get(global, "Function"));
  Object function_prototype = ToObject(Get(function_ctor, "prototype"));
  function_call_ = ToObject(Keep(Get(function_prototype, "call")));
  // Host functions share their class's prototype in this context; under
  // Function.prototype, call, apply and bind work on them as on the script's
  // own. Kept, because the class remembers that prototype only weakly.
  Object probe = JSObjectMake(ctx_, runtime_->function_class, nullptr);
  Object host_prototype = ToObject(Keep(JSObjectGetPrototype(ctx_, probe)));
  JSObjectSetPrototype(ctx_, host_prototype, function_prototype);
  error_ctor_ = ToObject(Keep(Get(global, "Error")));
  JSString key("velquin.hold");
  hold_key_ = Keep(JSValueMakeSymbol(ctx_, key.get()));
}

VM::~VM() {
  // Promise jobs still queued (only after a stop) would run when the calls
  // below release the interpreter; from now on anything is stopped at once.
  JSContextGroupSetExecutionTimeLimit(runtime_->group, 0, &VM::StopAll, nullptr);
  for (Value v : kept_) JSValueUnprotect(ctx_, v);
  if (!timed_out_ && ++runtime_->calls % kCollectEvery == 0) {
    JSSynchronousGarbageCollectForDebugging(ctx_);
  }
  JSGlobalContextRelease(ctx_);
  JSContextGroupClearExecutionTimeLimit(runtime_->group);
  runtime_->busy = false;
  // A group that was stopped by the limit is not trusted with later calls.
  if (timed_out_ && runtime_ == ThreadRuntime().get()) ThreadRuntime().reset();
}

bool VM::StopAll(JSContextRef, void*) { return true; }

bool VM::OnTimeLimit(JSContextRef, void* vm) {
  static_cast<VM*>(vm)->timed_out_ = true;
  return true;
}

void VM::Check(Value exception) {
  if (exception != nullptr) throw Thrown{exception};
}

Value VM::Undefined() const { return JSValueMakeUndefined(ctx_); }
Value VM::Null() const { return JSValueMakeNull(ctx_); }
Value VM::Boolean(bool b) const { return JSValueMakeBoolean(ctx_, b); }
Value VM::Number(double d) const { return JSValueMakeNumber(ctx_, d); }
Value VM::String(std::string_view utf8) const {
  JSString s(utf8);
  return JSValueMakeString(ctx_, s.get());
}
Object VM::NewObject() const { return JSObjectMake(ctx_, nullptr, nullptr); }

void VM::Set(Object object, std::string_view name, Value value) {
  JSStringRef cached = runtime_->Name(name);
  std::optional<JSString> made;
  if (cached == nullptr) cached = made.emplace(name).get();
  Value exc = nullptr;
  JSObjectSetProperty(ctx_, object, cached, value, kJSPropertyAttributeNone, &exc);
  Check(exc);
}

void VM::SetGlobal(std::string_view name, Value value) {
  Set(JSContextGetGlobalObject(ctx_), name, value);
}

Value VM::Get(Value value, std::string_view name) {
  Object object = ToObject(value);
  JSString n(name);
  Value exc = nullptr;
  Value result = JSObjectGetProperty(ctx_, object, n.get(), &exc);
  Check(exc);
  return result;
}

Object VM::NewFunction(HostFunction fn, Value holds) {
  Object f = JSObjectMake(ctx_, runtime_->function_class, new HostCall{this, std::move(fn)});
  if (holds != nullptr) Hold(f, holds);
  return f;
}

void VM::DefineAccessor(Object object, std::string_view name, HostFunction getter, Value holds) {
  Object descriptor = NewObject();
  Set(descriptor, "get", NewFunction(std::move(getter), holds));
  Set(descriptor, "enumerable", Boolean(true));
  const Value args[] = {object, String(name), descriptor};
  auto r = CallWith(define_property_, object_ctor_, args);
  if (!r) throw Thrown{r.error()};
}

void VM::Hold(Object owner, Value value) {
  Value exc = nullptr;
  JSObjectSetPropertyForKey(
      ctx_, owner, hold_key_, value,
      kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontEnum | kJSPropertyAttributeDontDelete,
      &exc);
  Check(exc);
}

Value VM::Keep(Value value) {
  JSValueProtect(ctx_, value);
  kept_.push_back(value);
  return value;
}

std::expected<Value, Value> VM::Run(std::string_view source) {
  JSString text(source);
  Value exc = nullptr;
  Value result = JSEvaluateScript(ctx_, text.get(), nullptr, nullptr, 1, &exc);
  if (exc != nullptr) return std::unexpected(exc);
  return result;
}

std::expected<Value, Value> VM::CallWith(Object fn, Object self, std::span<const Value> args) {
  Value exc = nullptr;
  Value result = JSObjectCallAsFunction(ctx_, fn, self, args.size(), args.data(), &exc);
  if (exc != nullptr) return std::unexpected(exc);
  return result;
}

std::expected<Value, Value> VM::Call(Value fn) {
  // The C interface would pass the global object for a missing `this`.
  const Value args[] = {Undefined()};
  return CallWith(function_call_, JSValueToObject(ctx_, fn, nullptr), args);
}

std::expected<Value, Value> VM::ParseJSON(std::string_view text) {
  const Value args[] = {String(text)};
  return CallWith(json_parse_, json_, args);
}

bool VM::IsUndefined(Value v) const { return JSValueIsUndefined(ctx_, v); }
bool VM::IsNull(Value v) const { return JSValueIsNull(ctx_, v); }
bool VM::IsBoolean(Value v) const { return JSValueIsBoolean(ctx_, v); }
bool VM::IsNumber(Value v) const { return JSValueIsNumber(ctx_, v); }
bool VM::IsString(Value v) const { return JSValueIsString(ctx_, v); }
bool VM::IsObject(Value v) const { return JSValueIsObject(ctx_, v); }
bool VM::IsArray(Value v) const { return JSValueIsArray(ctx_, v); }
bool VM::IsCallable(Value v) const {
  return JSValueIsObject(ctx_, v) && JSObjectIsFunction(ctx_, const_cast<JSObjectRef>(v));
}

std::string VM::ToString(Value v) {
  Value exc = nullptr;
  JSStringRef s = JSValueToStringCopy(ctx_, v, &exc);
  Check(exc);
  return JSString(s).UTF8();
}

double VM::ToNumber(Value v) {
  Value exc = nullptr;
  const double d = JSValueToNumber(ctx_, v, &exc);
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
  Object o = JSValueToObject(ctx_, v, &exc);
  Check(exc);
  return o;
}

bool VM::LooseEquals(Value a, Value b) {
  Value exc = nullptr;
  const bool eq = JSValueIsEqual(ctx_, a, b, &exc);
  Check(exc);
  return eq;
}

base::ordered_json VM::Export(Value v) {
  if (IsUndefined(v) || IsNull(v)) return nullptr;
  if (IsBoolean(v)) return JSValueToBoolean(ctx_, v);
  if (IsNumber(v)) {
    const double d = JSValueToNumber(ctx_, v, nullptr);
    if (std::trunc(d) == d && std::fabs(d) < 0x1p53) return static_cast<int64_t>(d);
    return d;
  }
  if (IsString(v)) return ToString(v);
  Value exc = nullptr;
  if (JSStringRef json = JSValueCreateJSONString(ctx_, v, 0, &exc); json != nullptr) {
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
  if (IsObject(thrown) && JSValueIsInstanceOfConstructor(ctx_, thrown, error_ctor_, &exc) &&
      exc == nullptr) {
    JSString name("line");
    Value line = JSObjectGetProperty(ctx_, const_cast<JSObjectRef>(thrown), name.get(), &exc);
    if (exc == nullptr && IsNumber(line)) {
      const double n = JSValueToNumber(ctx_, line, nullptr);
      if (n >= 1 && n < 1e15) text += " at line " + std::to_string(static_cast<int64_t>(n));
    }
  }
  return text;
}

}  // namespace velquin::script
