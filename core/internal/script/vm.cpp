#include "internal/script/vm.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "internal/script/jsc_private.hpp"

namespace {
// Reads of the calling thread's processor clock (see EntryCount below).
thread_local uint64_t t_thread_clock_reads = 0;
}  // namespace

// Every clock_gettime of the process passes through here.
extern "C" int clock_gettime(clockid_t clock, struct timespec* out) noexcept {
  using Real = int (*)(clockid_t, struct timespec*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
  if (clock == CLOCK_THREAD_CPUTIME_ID) ++t_thread_clock_reads;
  return real(clock, out);
}

namespace velquin::script {
namespace {

// Contexts released by earlier calls stay on the heap until a collection.
// JavaScriptCore's timed collections need a run loop that these threads do not
// have, so every so many calls the group is collected in full.
constexpr uint64_t kCollectEvery = 8;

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

// A context group (one interpreter heap), with the class of its host
// functions and the contexts prepared for its next calls.
struct VM::Runtime {
  explicit Runtime(bool script_thread)
      : group(JSContextGroupCreate()), script_thread(script_thread) {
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

  // The host's own property names, made once per group; null once the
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
  // A group is used by the thread that made it, under `mu`: by a VM for its
  // whole life, or by its script thread between calls.
  std::mutex mu;
  JSContextGroupRef group;
  JSClassRef function_class;
  const bool script_thread;  // a script thread's group, which collects between calls
  std::unordered_map<std::string, JSStringRef, Hash, std::equal_to<>> names;
  std::deque<Prepared> ready;  // made ahead by the script thread
  uint64_t uncollected = 0;    // contexts released since the last full collection
  // Stopped by the time limit: never used again, and replaced by its thread.
  std::atomic<bool> retired{false};
  bool busy = false;      // a VM of this thread's own runtime is alive (its thread only)
  VM* current = nullptr;  // the VM using the group, whose calls host functions serve
};

// A script thread's group, locked for a VM on another thread.
struct VM::Lease {
  std::shared_ptr<Runtime> runtime;
  std::unique_lock<std::mutex> lock;
  size_t worker;  // the script thread's place in the pool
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

// How many script threads the process keeps: each makes contexts ahead in
// its own group and runs calls in them, so a call finds a context made by
// the thread it runs on. A script runs in such a context in half the time
// or less than in one another thread made, whose memory is in another
// core's caches. The cores left to script threads are those a run does not
// need for its sends and its order of scripts; past six, more threads only
// make more heaps.
std::atomic<size_t> script_threads_set{0};

size_t WorkerCount() {
  if (const size_t set = script_threads_set.load()) return set;
  // The cores this process may run on, which a CPU set can make fewer than
  // the machine's.
  cpu_set_t set;
  const size_t cores = sched_getaffinity(0, sizeof set, &set) == 0
                           ? static_cast<size_t>(CPU_COUNT(&set))
                           : std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores > 2 ? cores - 2 : 1, 1, 6);
}
constexpr size_t kReadyDepth = 2;

// How long a call waits for a script thread to take it before it runs on the
// caller's own thread, as when every script thread is busy with long scripts.
// Longer than a context takes to make, so that a call waits out a thread that
// is only making its next one.
constexpr std::chrono::milliseconds kTakePatience{2};

// Released contexts left uncollected once the script threads fall idle are
// collected after this pause, so memory goes back soon after a run ends.
constexpr std::chrono::milliseconds kIdleCollectAfter{200};

// Past this many released contexts a script thread collects its group during
// a call, when calls come so fast that it never gets to it between them.
constexpr uint64_t kCollectInlineAfter = 4 * kCollectEvery;

void Collect(JSContextRef ctx) { JSSynchronousGarbageCollectForDebugging(ctx); }

// The deadline of a call. The interpreter checks its time limit within one
// entry from outside, and every promise job is such an entry of its own, so
// its limit alone lets an endless chain of short jobs run for ever. Instead:
//
// - The interpreter's limit is only the next look at the deadline, at most
//   kLookEvery ahead; at each look (VM::OnTimeLimit) the call stops once the
//   deadline has passed, else sets the next look. This bounds every single
//   entry, the script's own code and each job alike.
// - A ticker of ours (VM::Tick) takes a turn among the promise jobs, queued
//   behind those already waiting each time; at a turn after the deadline it
//   stops the jobs itself. It tells that no job ran since its last turn, and
//   so that none is left, from the entries the interpreter made meanwhile:
//   at each entry it reads the thread's processor clock once (that is where
//   its limit starts to count), and clock_gettime below counts those reads.
//   Any other read only makes the ticker take one more turn.
//
// Looks are few and cheap; the interpreter cannot take one at every entry:
// a limit that makes it look that often stops the process (it aborts in its
// signal thread). Hence the ticker.
constexpr std::chrono::milliseconds kLookEvery{100};

uint64_t EntryCount() { return t_thread_clock_reads; }

// The interpreter's allocator hands pages back to the system once they have
// been free for 300 ms, looking every 100 ms. Every script makes a fresh
// context of about 200 KiB, so under a run of scripts the same memory is
// freed, handed back and faulted in again all the time, and each hand-back
// stops every core the sidecar runs on to flush its address cache. Free
// pages are kept longer while scripts run, and handed back at once when the
// script threads fall idle (ReturnFreeMemory). The knobs are the allocator's
// own exported settings, looked up at run time: a library without them keeps
// its policy.
void TuneAllocator() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto* delta = static_cast<uint64_t*>(dlsym(RTLD_DEFAULT, "pas_scavenger_max_epoch_delta"));
    auto* period =
        static_cast<double*>(dlsym(RTLD_DEFAULT, "pas_scavenger_period_in_milliseconds"));
    // Only over the layout we know: both still hold the defaults described
    // above, read as the types we write. Any other build keeps its policy.
    if (delta == nullptr || period == nullptr || *delta != 300'000'000 || *period != 100.0) return;
    *delta = 5'000'000'000;  // nanoseconds
    *period = 500;
  });
}

void ReturnFreeMemory() {
  using Scavenge = void (*)();
  static const auto scavenge =
      reinterpret_cast<Scavenge>(dlsym(RTLD_DEFAULT, "pas_scavenger_run_synchronously_now"));
  if (scavenge != nullptr) scavenge();
}

bool& OnScriptThread() {
  thread_local bool worker = false;
  return worker;
}

}  // namespace

// The process's script threads. Each owns its thread's group: it makes
// contexts there ahead of the calls, runs the calls handed to it, and
// collects the group between calls. Calls are taken in the order they came.
//
// A script thread that has slept a while wakes slowly, and runs slowly on
// caches gone cold: a lone call costs more handed over than made where it
// is. So while every script thread sleeps, a call runs on its caller's
// thread instead, in a sleeping script thread's group, with one of the
// contexts that thread made ahead; the group's lock keeps its owner out
// meanwhile.
class Pool {
 public:
  static Pool& Get() {
    static Pool p;
    return p;
  }

  // Runs `call` on a script thread, or in a sleeping one's group, and
  // returns true once it has run; false, without running it, when no script
  // thread took it in time.
  bool Run(const std::function<void()>& call) {
    // A call made on a script thread, or while a VM is alive on this thread
    // (whose group's lock it holds), runs where it is.
    if (OnScriptThread() || VM::VMsOnThread() > 0) return false;
    Job job;
    job.call = &call;
    const auto start = std::chrono::steady_clock::now();
    size_t wake = kNone;
    {
      std::unique_lock l(mu_);
      if (!started_) Start();
      if (AllIdle()) {
        if (auto lease = Borrow()) {
          l.unlock();
          RunBorrowed(call, *lease);
          return true;
        }
      }
      queue_.push_back(&job);
      queued_.store(queue_.size(), std::memory_order_release);
      for (size_t i = 0; i < workers_.size() && wake == kNone; ++i) {
        if (workers_[i].asleep && !workers_[i].lent) wake = i;
      }
    }
    if (wake != kNone) workers_[wake].wake.notify_one();
    // A typical call is done within a wake-up's time: look for it a while
    // before sleeping.
    for (auto until = start + kSpin; !job.done.load(std::memory_order_acquire);) {
      if (std::chrono::steady_clock::now() >= until) break;
      Relax();
    }
    if (!job.done.load(std::memory_order_acquire)) {
      std::unique_lock l(mu_);
      job.waiting = true;
      const bool taken = job.done_cv.wait_until(l, start + kTakePatience, [&] {
        return job.taken || job.done.load(std::memory_order_relaxed);
      });
      if (!taken) {
        queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
        queued_.store(queue_.size(), std::memory_order_release);
        return false;
      }
      job.done_cv.wait(l, [&] { return job.done.load(std::memory_order_relaxed); });
    }
    if (job.fault) std::rethrow_exception(job.fault);
    return true;
  }

  // The group lent to the VM made on this thread, while a call runs in it.
  static VM::Lease*& Lent() {
    thread_local VM::Lease* lent = nullptr;
    return lent;
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  struct Job {
    const std::function<void()>* call = nullptr;
    bool taken = false;    // under mu_
    bool waiting = false;  // the caller sleeps on done_cv; under mu_
    std::exception_ptr fault;
    std::atomic<bool> done{false};  // set under mu_, after `fault`
    std::condition_variable done_cv;
  };

  // A script thread's state, under mu_.
  struct Worker {
    std::shared_ptr<VM::Runtime> runtime;  // its group, as it last made it
    bool asleep = false;                   // waiting on `wake`
    bool lent = false;                     // its group is lent to a caller
    // Released contexts since its last idle collection, the last at `busy`.
    bool dirty = false;
    std::chrono::steady_clock::time_point busy;
    std::condition_variable wake;
  };

  // How long a caller, and a script thread with nothing to do, look for
  // their next event before sleeping. Waking a thread on another core costs
  // more here than a whole typical call.
  static constexpr std::chrono::microseconds kSpin{300};

  static void Relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  Pool() = default;
  ~Pool() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    for (auto& w : workers_) w.wake.notify_all();
    for (auto& t : threads_) t.join();
  }

  void Start() {
    started_ = true;
    TuneAllocator();
    workers_ = std::vector<Worker>(WorkerCount());
    for (size_t i = 0; i < workers_.size(); ++i) threads_.emplace_back([this, i] { Loop(i); });
  }

  // Every script thread sleeps, or has lent its group; under mu_.
  bool AllIdle() const {
    return std::all_of(workers_.begin(), workers_.end(),
                       [](const Worker& w) { return w.asleep || w.lent; });
  }

  // A sleeping script thread's group with a context ready, locked and marked
  // lent; under mu_.
  std::optional<VM::Lease> Borrow() {
    for (size_t k = 0; k < workers_.size(); ++k) {
      const size_t i = (next_ + k) % workers_.size();
      Worker& w = workers_[i];
      const auto& r = w.runtime;
      if (w.lent || !r || r->retired) continue;
      std::unique_lock gl(r->mu, std::try_to_lock);
      if (!gl || r->ready.empty()) continue;
      next_ = (i + 1) % workers_.size();
      w.lent = true;
      return VM::Lease{r, std::move(gl), i};
    }
    return std::nullopt;
  }

  void RunBorrowed(const std::function<void()>& call, VM::Lease& lease) {
    // However the call ends, the group goes back to its owner, who makes the
    // next context and collects what the call left once it has been idle a
    // while.
    struct Lend {
      Pool& pool;
      VM::Lease& lease;
      Lend(Pool& p, VM::Lease& l) : pool(p), lease(l) { Lent() = &l; }
      ~Lend() {
        Lent() = nullptr;
        if (lease.lock.owns_lock()) lease.lock.unlock();
        std::lock_guard l(pool.mu_);
        Worker& w = pool.workers_[lease.worker];
        w.lent = false;
        pool.MarkDirty(w);
        w.wake.notify_one();
      }
    } lend(*this, lease);
    call();  // the VM takes the lease's lock, and releases it as it ends
  }

  // A script thread: calls first, then its ready contexts, then its
  // collection; once every script thread has been idle a while, the released
  // contexts are collected and the free memory handed back.
  void Loop(size_t self) {
    OnScriptThread() = true;
    pthread_setname_np(pthread_self(), "velquin-script");
    Worker& me = workers_[self];
    std::unique_lock l(mu_);
    while (!stop_) {
      if (me.lent) {  // its caller wakes it when the group is back
        me.wake.wait(l);
        continue;
      }
      // A group lent to a call that hit the time limit comes back retired:
      // replaced before the next call, which would otherwise be stopped in it.
      auto& runtime = VM::ThreadRuntime();
      if (!runtime || runtime->retired) {
        runtime = std::make_shared<VM::Runtime>(true);
        me.runtime = runtime;
      }
      if (!queue_.empty()) {
        Job* job = queue_.front();
        queue_.pop_front();
        queued_.store(queue_.size(), std::memory_order_release);
        job->taken = true;
        l.unlock();
        std::exception_ptr fault;
        try {
          (*job->call)();
        } catch (...) {
          fault = std::current_exception();
        }
        l.lock();
        job->fault = fault;
        // A caller that is not waiting on the job's condition sees `done`
        // without the lock and may end the job at once: it is not touched
        // after that.
        const bool waiting = job->waiting;
        job->done.store(true, std::memory_order_release);
        if (waiting) job->done_cv.notify_all();
        MarkDirty(me);
        continue;
      }
      std::unique_lock gl(runtime->mu);  // free: no one borrows from a thread awake
      if (runtime->ready.size() < kReadyDepth || runtime->uncollected >= kCollectEvery) {
        l.unlock();
        if (runtime->ready.size() < kReadyDepth) {
          runtime->ready.push_back(VM::Prepare(*runtime));
        } else {
          Collect(runtime->ready.back().ctx);
          runtime->uncollected = 0;
        }
        gl.unlock();
        l.lock();
        me.busy = std::chrono::steady_clock::now();
        continue;
      }
      gl.unlock();
      if (!me.dirty) {
        Sleep(l, me, std::nullopt);
        continue;
      }
      if (const auto due = me.busy + kIdleCollectAfter; std::chrono::steady_clock::now() < due) {
        Sleep(l, me, due);
        continue;
      }
      l.unlock();
      gl.lock();
      if (runtime->uncollected > 0) Collect(runtime->ready.back().ctx);
      runtime->uncollected = 0;
      gl.unlock();
      l.lock();
      me.dirty = false;
      // The last script thread to collect hands the free memory back.
      if (--dirty_count_ == 0) {
        l.unlock();
        ReturnFreeMemory();
        l.lock();
      }
    }
  }

  void MarkDirty(Worker& w) {
    w.busy = std::chrono::steady_clock::now();
    if (!w.dirty) ++dirty_count_;
    w.dirty = true;
  }

  // Waits for a call, looking a while before sleeping, until `due` when given.
  void Sleep(std::unique_lock<std::mutex>& l, Worker& w,
             std::optional<std::chrono::steady_clock::time_point> due) {
    l.unlock();
    for (auto until = std::chrono::steady_clock::now() + kSpin;
         queued_.load(std::memory_order_acquire) == 0 &&
         std::chrono::steady_clock::now() < until;) {
      Relax();
    }
    l.lock();
    if (!queue_.empty() || stop_) return;
    w.asleep = true;
    if (due) {
      w.wake.wait_until(l, *due);
    } else {
      w.wake.wait(l);
    }
    w.asleep = false;
  }

  std::mutex mu_;
  bool started_ = false;
  bool stop_ = false;
  std::deque<Job*> queue_;
  std::atomic<size_t> queued_{0};  // queue_.size(), for a look without the lock
  std::vector<Worker> workers_;
  size_t next_ = 0;         // where Borrow looks first
  size_t dirty_count_ = 0;  // workers with `dirty` set
  std::vector<std::thread> threads_;
};

bool RunOnScriptThread(const std::function<void()>& call) { return Pool::Get().Run(call); }

size_t ScriptThreadCount() { return WorkerCount(); }

void SetScriptThreadCount(size_t n) { script_threads_set.store(n); }

void BecomeScriptThread() {
  TuneAllocator();
  OnScriptThread() = true;
  pthread_setname_np(pthread_self(), "velquin-script");
}

void PrepareNextCall(bool idle) {
  auto& runtime = VM::ThreadRuntime();
  // A group that a call's time limit stopped is replaced, as a script
  // thread's is.
  if (!runtime || runtime->retired) runtime = std::make_shared<VM::Runtime>(true);
  std::lock_guard gl(runtime->mu);
  if (runtime->ready.empty()) runtime->ready.push_back(VM::Prepare(*runtime));
  if (runtime->uncollected == 0 || (!idle && runtime->uncollected < kCollectEvery)) return;
  Collect(runtime->ready.back().ctx);
  runtime->uncollected = 0;
  if (idle) ReturnFreeMemory();
}

std::shared_ptr<VM::Runtime>& VM::ThreadRuntime() {
  thread_local std::shared_ptr<Runtime> runtime;
  return runtime;
}

int& VM::VMsOnThread() {
  thread_local int alive = 0;
  return alive;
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
  p.string_slice = object(keep(get(get(get(global, "String"), "prototype"), "slice")));
  Value object_ctor = get(global, "Object");
  p.object_keys = object(keep(get(object_ctor, "keys")));
  p.object_prototype = keep(get(object_ctor, "prototype"));
  // Host functions share their class's prototype in this context; under
  // Function.prototype, call, apply and bind work on them as on the script's
  // own. Kept, because the class remembers that prototype only weakly.
  Object probe = JSObjectMake(ctx, runtime.function_class, nullptr);
  Object host_prototype = object(keep(JSObjectGetPrototype(ctx, probe)));
  JSObjectSetPrototype(ctx, host_prototype, function_prototype);
  p.error_ctor = object(keep(get(global, "Error")));
  JSString key("velquin.hold");
  p.hold_key = keep(JSValueMakeSymbol(ctx, key.get()));
  // The watch's means, taken before any script runs here. Reactions to the
  // settled promise look for its constructor; it has none, so they use the
  // built-in one and run nothing of a script's. One reaction runs now, so
  // that the built-ins it uses are ready in this context before a call.
  JSString watch(
      "(function () { const settled = Promise.resolve();"
      " Object.defineProperty(settled, 'constructor', { value: undefined });"
      " settled.then(function () {});"
      " return [settled, Promise.prototype.then, function () { for (;;) {} }]; })()");
  Value means = JSEvaluateScript(ctx, watch.get(), nullptr, nullptr, 1, nullptr);
  auto at = [&](unsigned i) {
    return object(keep(JSObjectGetPropertyAtIndex(ctx, object(means), i, nullptr)));
  };
  p.settled = at(0);
  p.then = at(1);
  p.spin = at(2);
  const auto tick = [](VM& vm, std::span<const Value>) {
    vm.Tick();
    return vm.Undefined();
  };
  p.ticker = object(keep(JSObjectMake(ctx, runtime.function_class, new HostCall{&runtime, tick})));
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
  // A sleeping script thread's group lent for this call, else the thread's
  // own group, with the contexts it made ahead on a script thread; a VM made
  // while another runs on this thread gets a group of its own.
  ++VMsOnThread();
  if (Lease* lent = Pool::Lent(); lent != nullptr && lent->lock.owns_lock()) {
    owner_ = lent->runtime;
    lock_ = std::move(lent->lock);
  } else {
    auto& thread_runtime = ThreadRuntime();
    if (!thread_runtime) thread_runtime = std::make_shared<Runtime>(OnScriptThread());
    if (thread_runtime->busy) {
      owner_ = std::make_shared<Runtime>(false);
      own_runtime_ = true;
    } else {
      owner_ = thread_runtime;
    }
    lock_ = std::unique_lock(owner_->mu);
  }
  owner_->busy = true;
  runtime_ = owner_.get();
  if (!runtime_->ready.empty()) {
    p_ = std::move(runtime_->ready.front());
    runtime_->ready.pop_front();
  } else {
    p_ = Prepare(*runtime_);
  }
  runtime_->current = this;
  deadline_ = std::chrono::steady_clock::now() + time_limit;
  Arm();
}

VM::~VM() {
  runtime_->current = nullptr;
  if (preparing_ != nullptr) {
    *preparing_ = std::move(p_);
    return;
  }
  --VMsOnThread();
  // Promise jobs still queued (only after a stop) would run when the calls
  // below release the interpreter; from now on anything is stopped at once.
  JSContextGroupSetExecutionTimeLimit(runtime_->group, 0, &VM::StopAll, nullptr);
  // A script thread collects its group between calls; any other thread
  // collects its own group itself.
  const uint64_t collect_at = runtime_->script_thread ? kCollectInlineAfter : kCollectEvery;
  if (!timed_out_ && ++runtime_->uncollected >= collect_at) {
    Collect(p_.ctx);
    runtime_->uncollected = 0;
  }
  Discard(p_);
  JSContextGroupClearExecutionTimeLimit(runtime_->group);
  runtime_->busy = false;
  // A group that was stopped by the limit is not trusted with later calls.
  if (timed_out_) runtime_->retired = true;
  lock_.unlock();
  if (own_runtime_) return;
  auto& thread_runtime = ThreadRuntime();
  if (timed_out_ && owner_ == thread_runtime) thread_runtime.reset();
}

bool VM::StopAll(JSContextRef, void*) { return true; }

bool VM::OnTimeLimit(JSContextRef, void* self) {
  VM& vm = *static_cast<VM*>(self);
  if (std::chrono::steady_clock::now() < vm.deadline_) {
    vm.Arm();  // the interpreter looks again only when the limit is set anew
    return false;
  }
  vm.timed_out_ = true;
  return true;
}

void VM::Arm() {
  const std::chrono::duration<double> left = deadline_ - std::chrono::steady_clock::now();
  const double next =
      std::clamp(left.count(), 0.0, std::chrono::duration<double>(kLookEvery).count());
  JSContextGroupSetExecutionTimeLimit(runtime_->group, next, &VM::OnTimeLimit, this);
}

void VM::Tick() {
  if (std::chrono::steady_clock::now() >= deadline_) {
    // A loop is where the interpreter is surest to take its look.
    JSContextGroupSetExecutionTimeLimit(runtime_->group, 0, &VM::OnTimeLimit, this);
    if (auto spun = CallWith(p_.spin, nullptr, {}); !spun) throw Thrown{spun.error()};
    return;
  }
  // One entry since it was queued, this turn's own, means that no job ran
  // meanwhile, and so none is waiting.
  if (EntryCount() - entries_at_tick_ > 1) QueueTicker();
}

void VM::QueueTicker() {
  entries_at_tick_ = EntryCount();
  const Value args[] = {p_.ticker};
  (void)CallWith(p_.then, p_.settled, args);
}

void VM::Watch(const std::function<void()>& body) {
  // The ticker goes behind the jobs that `body` queues. Also after a stop:
  // jobs left then are stopped at its turn.
  const Object entry = NewFunction([&body](VM& vm, std::span<const Value>) -> Value {
    body();
    vm.QueueTicker();
    return vm.Undefined();
  });
  (void)CallWith(entry, nullptr, {});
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
  Value result = nullptr;
  const auto evaluate = [&] {
    result = JSEvaluateScript(p_.ctx, text.get(), nullptr, nullptr, 1, &exc);
  };
  if (preparing_ != nullptr) {
    evaluate();  // the host's own code, with no deadline and no jobs
  } else {
    Watch(evaluate);
  }
  if (exc != nullptr) return std::unexpected(exc);
  return result != nullptr ? result : Undefined();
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

std::expected<Value, Value> VM::CallOn(Value self, Value fn) {
  const Value args[] = {self};
  return CallWith(p_.function_call, JSValueToObject(p_.ctx, fn, nullptr), args);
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

bool VM::IsDate(Value v) const { return JSValueIsDate(p_.ctx, v); }
bool VM::IsPlainObject(Value v) const {
  if (!IsObject(v) || IsArray(v) || IsCallable(v)) return false;
  const Value prototype = JSObjectGetPrototype(p_.ctx, const_cast<JSObjectRef>(v));
  return JSValueIsNull(p_.ctx, prototype) ||
         JSValueIsStrictEqual(p_.ctx, prototype, p_.object_prototype);
}

std::string VM::ToString(Value v) {
  Value exc = nullptr;
  JSStringRef s = JSValueToStringCopy(p_.ctx, v, &exc);
  Check(exc);
  return JSString(s).UTF8();
}

Value VM::TextPrefix(Value v, size_t units) {
  if (!IsString(v)) return v;
  const Value args[] = {v, Number(0), Number(static_cast<double>(units))};
  auto cut = CallWith(p_.function_call, p_.string_slice, args);
  if (!cut) Throw(cut.error());
  return *cut;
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

bool VM::StrictEquals(Value a, Value b) const { return JSValueIsStrictEqual(p_.ctx, a, b); }

std::vector<std::string> VM::Keys(Value object) {
  const Value args[] = {object};
  auto keys = CallWith(p_.object_keys, nullptr, args);
  if (!keys) Throw(keys.error());
  const size_t n = static_cast<size_t>(ToInteger(Get(*keys, "length")));
  std::vector<std::string> names;
  names.reserve(n);
  for (size_t i = 0; i < n; ++i) names.push_back(ToString(At(*keys, i)));
  return names;
}

Value VM::At(Value value, size_t index) {
  Object object = ToObject(value);
  Value exc = nullptr;
  Value result = JSObjectGetPropertyAtIndex(p_.ctx, object, static_cast<unsigned>(index), &exc);
  Check(exc);
  return result;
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

std::string VM::ErrorText(Value thrown, size_t max_units) {
  std::string text;
  try {
    text = ToString(max_units == std::string::npos ? thrown : TextPrefix(thrown, max_units));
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
