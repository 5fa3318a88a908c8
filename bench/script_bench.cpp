// Script execution: the time one Engine::Execute of a typical test script
// (three pm.test calls with expectations on a JSON body) takes, beside the bare
// interpreter doing the same checks in plain ECMAScript on a fresh context in
// the same run. Each timed call follows a pause of PAUSE_MS, as a script
// follows its request's network wait, during which the engine's preparer
// threads make the next contexts; the bare call gets the same pause. Then
// the same calls back to back (no pause, so the preparers fall behind and
// many contexts are made on the calling thread's time), and calls per second
// on every core, whose scaling is shown beside the scaling of a plain C++ JSON
// workload on the same machine (so a machine that does not scale is not
// blamed on the engine). Then the same one call and threads as the sidecar
// runs them, each in a script worker process (the program's own binary,
// VELQUIN_PROGRAM or the velquin built beside this bench), beside the same
// bare interpreter. The process runs the interpreter with the sidecar's
// options (polling traps on, one marking thread) unless the environment sets
// them, so the bare interpreter runs with the same ones.
//
//   script_bench [CALLS_PER_ROUND [ROUNDS [PAUSE_MS]]]    (defaults 300, 7 and 2)
#include <JavaScriptCore/JavaScript.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "internal/script/engine.hpp"
#include "internal/script/workers.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBody =
    R"({"id":42,"name":"Ada Lovelace","email":"ada@example.com","roles":["admin","dev"],"active":true})";

constexpr const char* kScript = R"(
pm.test("status is 200", () => {
  pm.response.to.have.status(200);
});
pm.test("body has the user", () => {
  const body = pm.response.json();
  pm.expect(body).to.have.property("id", 42);
  pm.expect(body.name).to.be.a("string").and.include("Ada");
  pm.expect(body.roles).to.have.length(2);
});
pm.test("fast and JSON", () => {
  pm.expect(pm.response.responseTime).to.be.below(500);
  pm.expect(pm.response.headers.get("content-type")).to.include("application/json");
});
)";

// The same checks without the host API: what the interpreter itself costs.
constexpr const char* kBareScript = R"(
const results = [];
function test(name, fn) {
  try { fn(); results.push([name, true]); } catch (e) { results.push([name, false, String(e)]); }
}
function check(ok, message) { if (!ok) throw "AssertionError: " + message; }
test("status is 200", () => { check(code === 200, "Expected status code 200"); });
test("body has the user", () => {
  const body = JSON.parse(text);
  check(body.id == 42, "Expected property 'id' to equal 42");
  check(typeof body.name === "string", "Expected value to be a string");
  check(String(body.name).includes("Ada"), "Expected name to include Ada");
  check(body.roles.length === 2, "Expected length to be 2");
});
test("fast and JSON", () => {
  check(time < 500, "Expected time to be below 500");
  check(type.includes("application/json"), "Expected type to include application/json");
});
results.length === 3 && results.every((r) => r[1]);
)";

const velquin::script::Response& BenchResponse() {
  static const velquin::script::Response r{
      200, "200 OK", kBody, {{"Content-Type", "application/json; charset=utf-8"}}, 87, 96};
  return r;
}

bool OneExecute() {
  static const velquin::script::Engine engine;
  auto r = engine.Execute(kScript, &BenchResponse(), {{"base_url", "http://127.0.0.1"}});
  return r && r->Tests.size() == 3 &&
         std::all_of(r->Tests.begin(), r->Tests.end(), [](const auto& t) { return t.Passed; });
}

void SetGlobal(JSContextRef ctx, const char* name, JSValueRef value) {
  JSStringRef n = JSStringCreateWithUTF8CString(name);
  JSObjectSetProperty(ctx, JSContextGetGlobalObject(ctx), n, value, kJSPropertyAttributeNone,
                      nullptr);
  JSStringRelease(n);
}

JSValueRef MakeString(JSContextRef ctx, const char* text) {
  JSStringRef s = JSStringCreateWithUTF8CString(text);
  JSValueRef v = JSValueMakeString(ctx, s);
  JSStringRelease(s);
  return v;
}

// A fresh context in the thread's own group, as the engine makes one.
bool OneBare() {
  thread_local JSContextGroupRef group = JSContextGroupCreate();
  JSGlobalContextRef ctx = JSGlobalContextCreateInGroup(group, nullptr);
  SetGlobal(ctx, "text", MakeString(ctx, kBody));
  SetGlobal(ctx, "type", MakeString(ctx, "application/json; charset=utf-8"));
  SetGlobal(ctx, "code", JSValueMakeNumber(ctx, 200));
  SetGlobal(ctx, "time", JSValueMakeNumber(ctx, 87));
  JSStringRef script = JSStringCreateWithUTF8CString(kBareScript);
  JSValueRef exc = nullptr;
  JSValueRef result = JSEvaluateScript(ctx, script, nullptr, nullptr, 1, &exc);
  JSStringRelease(script);
  const bool ok = exc == nullptr && JSValueToBoolean(ctx, result);
  JSGlobalContextRelease(ctx);
  return ok;
}

// A plain C++ workload that scales as far as the machine does.
bool OneJSON() {
  auto j = velquin::base::ParseJSON(kBody);
  if (!j) return false;
  for (int i = 0; i < 20; ++i) j = velquin::base::ParseJSON(velquin::base::WriteJSON(*j));
  return j && (*j)["id"] == 42;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Microseconds per call on one thread, the median of `rounds` rounds.
double PerCall(const std::function<bool()>& one, int per_round, int rounds) {
  std::vector<double> us;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    for (int i = 0; i < per_round; ++i) {
      if (!one()) {
        std::fprintf(stderr, "script_bench: a call gave the wrong result\n");
        std::exit(1);
      }
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / per_round);
  }
  return median(us);
}

// Microseconds per call, each call after a pause, the median of `rounds` rounds.
double PerPausedCall(const std::function<bool()>& one, int per_round, int rounds,
                     std::chrono::milliseconds pause) {
  std::vector<double> us;
  for (int r = 0; r < rounds; ++r) {
    double sum = 0;
    for (int i = 0; i < per_round; ++i) {
      std::this_thread::sleep_for(pause);
      const auto t0 = Clock::now();
      const bool ok = one();
      sum += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      if (!ok) {
        std::fprintf(stderr, "script_bench: a call gave the wrong result\n");
        std::exit(1);
      }
    }
    us.push_back(sum / per_round);
  }
  return median(us);
}

// Calls per second over `threads` threads, each making `per_thread` calls.
double Throughput(const std::function<bool()>& one, unsigned threads, int per_thread) {
  std::atomic<bool> failed = false;
  std::vector<std::thread> pool;
  one();  // each thread warms up its own interpreter below; this warms the code
  const auto t0 = Clock::now();
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) {
        if (!one()) failed = true;
      }
    });
  }
  for (auto& th : pool) th.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed) {
    std::fprintf(stderr, "script_bench: a call gave the wrong result\n");
    std::exit(1);
  }
  return threads * per_thread / secs;
}

// The velquin binary whose workers the sidecar would run.
std::string Program() {
  if (const char* p = std::getenv("VELQUIN_PROGRAM")) return p;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string dir(self, static_cast<size_t>(n));
  dir.resize(dir.rfind('/'));
  return dir + "/../core/cmd/desktop/velquin";
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("JSC_numberOfGCMarkers", "1", 0);
  ::setenv("JSC_usePollingTraps", "true", 0);
  const int per_round = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const auto pause = std::chrono::milliseconds(argc > 3 ? std::max(0, std::atoi(argv[3])) : 2);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

  // Warm-up: the thread's context group, code caches, the allocator.
  PerCall(OneExecute, per_round / 5 + 1, 1);
  PerCall(OneBare, per_round / 5 + 1, 1);
  std::vector<double> ours_rounds, bare_rounds, ours_tight, bare_tight;
  for (int r = 0; r < rounds; ++r) {  // alternated so drift hits both alike
    ours_rounds.push_back(PerPausedCall(OneExecute, per_round, 1, pause));
    bare_rounds.push_back(PerPausedCall(OneBare, per_round, 1, pause));
    ours_tight.push_back(PerCall(OneExecute, per_round, 1));
    bare_tight.push_back(PerCall(OneBare, per_round, 1));
  }
  const double ours = median(ours_rounds);
  const double bare = median(bare_rounds);
  const double ours_b2b = median(ours_tight);
  const double bare_b2b = median(bare_tight);

  const int per_thread = per_round * 2;
  const double ours_1 = Throughput(OneExecute, 1, per_thread);
  const double ours_n = Throughput(OneExecute, cores, per_thread);
  const double json_1 = Throughput(OneJSON, 1, per_thread * 4);
  const double json_n = Throughput(OneJSON, cores, per_thread * 4);
  const double ours_scale = ours_n / ours_1;
  const double json_scale = json_n / json_1;

  std::printf("%-40s %13s %13s %8s %15s  %s\n", "benchmark", "ours", "baseline", "ratio", "target",
              "result");
  std::printf("%-40s %11.1fus %11.1fus %7.2fx %15s  %s\n", "script Execute, one call (vs bare JSC)",
              ours, bare, ours / bare, "<= 1.2x", ours <= 1.2 * bare ? "PASS" : "MISS");
  std::printf("%-40s %11.1fus %11.1fus %7.2fx %15s  %s\n", "script Execute, back to back (vs bare)",
              ours_b2b, bare_b2b, ours_b2b / bare_b2b, "< 1000 us",
              ours_b2b < 1000 ? "PASS" : "MISS");
  std::printf("%-40s %11.0f/s %11.0f/s %7.2fx %15s  %s\n",
              ("script Execute, " + std::to_string(cores) + " threads (vs 1)").c_str(), ours_n,
              ours_1, ours_scale, "-", "info");
  std::printf("%-40s %12.2fx %12.2fx %7.2fx %15s  %s\n", "scaling (vs C++ JSON workload)",
              ours_scale, json_scale, ours_scale / json_scale, ">= 0.75x",
              ours_scale >= 0.75 * json_scale ? "PASS" : "MISS");
  // The same calls, each in a script worker, as the sidecar makes them.
  const std::string program = Program();
  double worker = 0, worker_bare = 0, worker_1 = 0, worker_n = 0;
  const bool workers = ::access(program.c_str(), X_OK) == 0;
  if (workers) {
    velquin::script::UseWorkers({program, 512, 16, static_cast<size_t>(cores)});
    PerCall(OneExecute, per_round / 5 + 1, 1);
    std::vector<double> w_rounds, b_rounds;
    for (int r = 0; r < rounds; ++r) {
      w_rounds.push_back(PerPausedCall(OneExecute, per_round, 1, pause));
      b_rounds.push_back(PerPausedCall(OneBare, per_round, 1, pause));
    }
    worker = median(w_rounds);
    worker_bare = median(b_rounds);
    worker_1 = Throughput(OneExecute, 1, per_thread);
    worker_n = Throughput(OneExecute, cores, per_thread);
    // What the sidecar runs: held to the in-process call's target.
    std::printf("%-40s %11.1fus %11.1fus %7.2fx %15s  %s\n", "in a worker, one call (vs bare JSC)",
                worker, worker_bare, worker / worker_bare, "<= 1.2x",
                worker <= 1.2 * worker_bare ? "PASS" : "MISS");
    std::printf("%-40s %11.0f/s %11.0f/s %7.2fx %15s  %s\n",
                ("in a worker, " + std::to_string(cores) + " threads (vs in-process)").c_str(),
                worker_n, ours_n, worker_n / ours_n, "-", "info");
  } else {
    std::printf("%-40s %13s %13s %8s %15s  %s\n", "in a worker, one call (vs bare JSC)", "n/a",
                "n/a", "-", "-", "SKIP");
  }
  std::printf(
      "  note: polling traps %s in this process, for both sides; %s\n",
      std::string_view(std::getenv("JSC_usePollingTraps")) == "true" ? "on" : "off",
      workers ? ("worker calls to " + program + ", " + std::to_string(worker_1) + "/s on 1 thread")
                    .c_str()
              : "no velquin binary found for the worker rows");
  std::printf(
      "  note: median of %d rounds of %d calls, one call each after a %lld ms pause; %u cores; C++ "
      "JSON workload %.0f/s on 1, %.0f/s on %u\n",
      rounds, per_round, static_cast<long long>(pause.count()), cores, json_1, json_n, cores);
  return 0;
}
