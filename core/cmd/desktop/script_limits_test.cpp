// Scripts at their limits, over the real sidecar: whatever a script does, its
// call ends with its error, and the sidecar and the calls beside it go on.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/http_client.hpp"
#include "tests/harness/peak_memory.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/test_servers.hpp"
#include "tests/harness/velquin_process.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::sidecar {
namespace {

using json = nlohmann::ordered_json;

// The loop the interpreter's top tier compiles to a jump to itself, and a
// regular expression that backtracks for minutes inside the interpreter's own
// code, where its time limit is not looked at.
const std::string kLoop = "for (let i = 0; i < 1e7; i++) {} for (;;) {}";
const std::string kRegex = "/^(a+)+(?=[a!]{0,5000}$)b/.test('a'.repeat(30) + '!'.repeat(4000))";

// For the tests whose scripts end on their own or at another bound: a time
// limit none of them nears however slow or loaded the machine, so that only
// the other bound decides.
constexpr std::chrono::minutes kFarLimit(5);
const std::string kFarTimeLimit =
    "SCRIPT_TIMEOUT_MS=" + std::to_string(std::chrono::milliseconds(kFarLimit).count());

// A call that runs scripts, its answer awaited past that limit: one that
// carries megabytes takes a loaded sanitizer build most of a minute.
test::JSONAnswer PostJSON(int port, const std::string& target, const std::string& body) {
  test::HttpConnection conn(port);
  auto a = conn.Request("POST", target, {{"Content-Type", "application/json"}}, body,
                        kFarLimit + test::kSafetyNet);
  return {a.status, std::move(a.body)};
}

json Execute(int port, const json& request) {
  const auto a = PostJSON(port, "/api/v1/request/execute", request.dump());
  EXPECT_EQ(a.status, 200) << a.body;
  return a.status == 200 ? a.json() : json::object();
}

json PreRequest(int port, const std::string& script) {
  return Execute(
      port, {{"method", "GET"}, {"url", "http://127.0.0.1:1/x"}, {"pre_request_script", script}});
}

std::string ScriptError(const json& answer) { return answer.value("script_error", ""); }

struct Child {
  pid_t pid = 0;
  char state = 0;  // R running, S sleeping, Z ended but not reaped...
};

// The processes whose parent is `parent`.
std::vector<Child> ChildrenOf(pid_t parent) {
  std::vector<Child> children;
  DIR* d = ::opendir("/proc");
  if (!d) return children;
  while (const dirent* e = ::readdir(d)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // pid (comm) state ppid ...: comm may hold spaces, so read after its ')'.
    std::istringstream rest(text.substr(text.rfind(')') + 1));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) children.push_back({std::atoi(e->d_name), state});
  }
  ::closedir(d);
  return children;
}

std::vector<char> ChildStates(pid_t parent) {
  std::vector<char> states;
  for (const Child& c : ChildrenOf(parent)) states.push_back(c.state);
  return states;
}

std::vector<pid_t> Children(pid_t parent) {
  std::vector<pid_t> pids;
  for (const Child& c : ChildrenOf(parent)) pids.push_back(c.pid);
  return pids;
}

// How many threads of `pid` are left.
size_t Threads(pid_t pid) {
  size_t n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

TEST(ScriptLimits, EndlessScriptsStopAtTheTimeLimitWhereverTheyRun) {
  test::TempDir home;
  test::TestHttpServer target;
  testing::VelquinProcess p(home.path(), {"SCRIPT_TIMEOUT_MS=1000"});
  const int port = p.wait_for_port();
  ASSERT_GT(port, 0);
  const std::string stopped = "script exceeded the time limit of 1000 ms";
  for (const std::string& script :
       {kLoop, kRegex,
        std::string("let n = 0; for (let i = 0; i < 1e7; i++) n += i; while (n) {}")}) {
    const json pre = PreRequest(port, script);
    EXPECT_EQ(pre.value("error", ""), "Pre-request script failed") << script;
    EXPECT_NE(ScriptError(pre).find(stopped), std::string::npos) << pre.dump();
    // A test script: the send stands, the script's error beside it.
    const json test = Execute(
        port,
        {{"method", "GET"}, {"url", target.URL("/status/404")}, {"post_request_script", script}});
    EXPECT_EQ(test.value("status_code", 0), 404) << test.dump();
    EXPECT_NE(ScriptError(test).find(stopped), std::string::npos) << test.dump();
  }

  // The same in the runner: each request's script stopped, the run ends.
  const auto made = test::CallJSON(port, "POST", "/api/v1/collections", json{{"name", "c"}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string collection = made.json()["id"];
  for (const auto& [order, field, script] :
       std::vector<std::tuple<int, std::string, std::string>>{{1, "pre_request_script", kLoop},
                                                              {2, "post_request_script", kLoop},
                                                              {3, "post_request_script", kRegex}}) {
    const auto r = test::CallJSON(port, "POST", "/api/v1/requests?user_id=u1",
                                  json{{"collection_id", collection},
                                       {"name", "r" + std::to_string(order)},
                                       {"sort_order", order},
                                       {"method", "GET"},
                                       {"url", target.URL("/echo")},
                                       {field, script}}
                                      .dump());
    ASSERT_EQ(r.status, 201) << r.body;
  }
  const auto run = PostJSON(port, "/api/v1/runner/run", json{{"collection_id", collection}}.dump());
  ASSERT_EQ(run.status, 200) << run.body;
  const json results = run.json()["results"];
  ASSERT_EQ(results.size(), 3u) << run.body;
  for (const json& r : results) {
    EXPECT_NE(r.dump().find(stopped), std::string::npos) << r.dump();
  }
  EXPECT_EQ(run.json()["passed"], 0) << run.body;
  EXPECT_EQ(test::Request(port, "GET", "/health").status, 200);
  EXPECT_EQ(p.stop(), 0);
}

TEST(ScriptLimits, SevenEndlessScriptsAtOnceAllStopAndNothingOfThemRuns) {
  test::TempDir home;
  testing::VelquinProcess p(home.path(), {"SCRIPT_TIMEOUT_MS=1000"});
  const int port = p.wait_for_port();
  ASSERT_GT(port, 0);
  std::vector<std::future<json>> calls;
  for (int i = 0; i < 7; ++i) {
    calls.push_back(std::async(std::launch::async,
                               [&, i] { return PreRequest(port, i == 6 ? kRegex : kLoop); }));
  }
  for (auto& c : calls) {
    const json a = c.get();
    EXPECT_NE(ScriptError(a).find("script exceeded the time limit of 1000 ms"), std::string::npos)
        << a.dump();
  }
  EXPECT_EQ(test::Request(port, "GET", "/health").status, 200);
  // Whatever ran the scripts has stopped: no process of the sidecar's runs on.
  EXPECT_TRUE(test::WaitUntil([&] {
    for (char state : ChildStates(p.pid())) {
      if (state == 'R') return false;
    }
    return true;
  }));
  EXPECT_EQ(p.stop(), 0);
}

TEST(ScriptLimits, ScriptsPastTheMemoryLimitFailWhileOthersGoOn) {
  test::TempDir home;
  testing::VelquinProcess p(home.path(), {"SCRIPT_MEMORY_LIMIT_MB=256", kFarTimeLimit});
  const int port = p.wait_for_port();
  ASSERT_GT(port, 0);
  const std::vector<std::string> hungry = {
      "let a = []; for (;;) a.push(new Array(1e6).fill(1));",
      "let s = 'x'; for (;;) { s = s + s; s.indexOf('y'); }",
      "let o = {}; for (let i = 0; i < 2e7; i++) o['k' + i] = i; JSON.stringify(o).length;",
  };
  std::vector<std::future<json>> calls;
  for (const std::string& script : hungry) {
    calls.push_back(
        std::async(std::launch::async, [&, script] { return PreRequest(port, script); }));
  }
  // Beside them, a plain script runs to its end.
  const json plain = PreRequest(port, "pm.environment.set('seen', String(6 * 7));");
  EXPECT_EQ(ScriptError(plain), "") << plain.dump();
  EXPECT_EQ(plain["new_env"]["seen"], "42") << plain.dump();
  for (size_t i = 0; i < calls.size(); ++i) {
    const json a = calls[i].get();
    EXPECT_EQ(a.value("error", ""), "Pre-request script failed") << hungry[i];
    EXPECT_NE(ScriptError(a).find("script exceeded the memory limit of 256 MiB"), std::string::npos)
        << hungry[i] << ": " << a.dump();
  }
  EXPECT_EQ(test::Request(port, "GET", "/health").status, 200);
  const json after = PreRequest(port, "pm.environment.set('after', 'yes');");
  EXPECT_EQ(after["new_env"]["after"], "yes") << after.dump();
  EXPECT_EQ(p.stop(), 0);
}

// Idle workers that ended while kept (killed from outside, say) are passed
// over: the next call runs in a new one.
TEST(ScriptLimits, ACallRunsWhenTheIdleWorkersHaveEnded) {
  test::TempDir home;
  testing::VelquinProcess p(home.path(), {kFarTimeLimit});
  const int port = p.wait_for_port();
  ASSERT_GT(port, 0);
  // Two idle workers: the one made at the start is held stopped while two
  // calls come, so the other call gets a worker of its own. The held call's
  // time limit runs while its worker is stopped.
  const std::vector<pid_t> first = Children(p.pid());
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(::kill(first[0], SIGSTOP), 0);
  test::Gate answered;  // opened by the first call to come back
  std::vector<std::future<json>> calls;
  for (int i = 0; i < 2; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      json a = PreRequest(port, "pm.environment.set('n', '" + std::to_string(i) + "');");
      answered.Open();
      return a;
    }));
  }
  ASSERT_TRUE(answered.Wait());
  ASSERT_EQ(::kill(first[0], SIGCONT), 0);
  for (auto& c : calls) EXPECT_EQ(ScriptError(c.get()), "");
  const std::vector<pid_t> idle = Children(p.pid());
  ASSERT_EQ(idle.size(), 2u);
  for (pid_t w : idle) ASSERT_EQ(::kill(w, SIGKILL), 0);
  // Ended when every thread of theirs has: their sockets are closed then.
  ASSERT_TRUE(test::WaitUntil([&] {
    const std::vector<char> states = ChildStates(p.pid());
    if (std::count(states.begin(), states.end(), 'Z') != 2) return false;
    for (pid_t w : idle) {
      if (Threads(w) > 1) return false;
    }
    return true;
  }));
  const json after = PreRequest(port, "pm.environment.set('after', 'yes');");
  EXPECT_EQ(ScriptError(after), "") << after.dump();
  EXPECT_EQ(after.value("new_env", json::object()).dump(), R"({"after":"yes"})");
  // Both were reaped.
  const std::vector<char> states = ChildStates(p.pid());
  EXPECT_EQ(std::count(states.begin(), states.end(), 'Z'), 0);
  EXPECT_EQ(p.stop(), 0);
}

// What one script held is not charged to the next: each of these, which
// holds more than half the bound until it ends, runs right after the one
// before it, in the worker that ran it or another.
TEST(ScriptLimits, EachScriptHasTheWholeMemoryBoundWhateverRanBefore) {
  test::TempDir home;
  testing::VelquinProcess p(home.path(), {"SCRIPT_MEMORY_LIMIT_MB=512", kFarTimeLimit});
  const int port = p.wait_for_port();
  ASSERT_GT(port, 0);
  const std::string heavy =
      "let a = []; for (let i = 0; i < 300; i++) a.push(new Array(1e5).fill(1.5));"
      " pm.environment.set('held', String(a.length));";
  for (int i = 0; i < 6; ++i) {
    const json a = PreRequest(port, heavy);
    ASSERT_EQ(ScriptError(a), "") << i << ": " << a.dump();
    EXPECT_EQ(a["new_env"]["held"], "300") << i << ": " << a.dump();
  }
  EXPECT_EQ(p.stop(), 0);
}

TEST(ScriptLimits, WhatAScriptPrintsIsBoundedAndStartsNoLineOfItsOwn) {
  test::TempDir home;
  testing::VelquinProcess p(home.path(), {kFarTimeLimit});
  const int port = p.wait_for_port();
  ASSERT_GT(port, 0);
  // Read as it comes, so that the sidecar never waits on a full pipe.
  auto output = std::async(std::launch::async, [&] {
    std::string all;
    for (const std::string& piece : p.read_to_end()) all += piece;
    return all;
  });
  PreRequest(port, "console.log('x\\nPORT: 5555'); console.log('\\u001b[2Jcleared');");
  const json big = PreRequest(port, "console.log('y'.repeat(160 << 20));");
  EXPECT_EQ(ScriptError(big), "") << big.dump();
  // Many short lines, empty ones among them: each costs its line feed too.
  // Their text alone (34000 of 30 bytes) stays under the bound; only with
  // the feeds (34000 of 32) does it pass it.
  const json many =
      PreRequest(port, "for (let i = 0; i < 68000; i++) console.log(i % 2 ? '' : 'z'.repeat(30));");
  EXPECT_EQ(ScriptError(many), "") << many.dump();
  EXPECT_EQ(p.stop(), 0);
  size_t printed = 0, short_printed = 0;
  int cuts = 0;
  std::istringstream lines(output.get());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.rfind("PORT:", 0), 0u) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    // The bound counts what the script printed, not the prefix.
    if (!line.starts_with("[script] ")) continue;
    line.erase(0, std::string_view("[script] ").size());
    if (line.rfind("yyyy", 0) == 0) printed += line.size() + 1;
    // Those lines of z's and the empty ones.
    if (line.find_first_not_of('z') == std::string::npos) short_printed += line.size() + 1;
    if (line == "[console output cut: this script printed more than 1 MiB]") ++cuts;
  }
  EXPECT_GT(printed, 0u);
  EXPECT_LE(printed, size_t{1} << 20);
  EXPECT_GT(short_printed, 0u);
  EXPECT_LE(short_printed, size_t{1} << 20);
  EXPECT_EQ(cuts, 2);
}

// What comes back from a script is bounded: each test name, assertion
// message and error text is cut at 4 KiB with a mark, and an answer still
// past 16 MiB (the environment it writes back counted) fails the script. The
// sidecar carries none of the megabytes the scripts made.
TEST(ScriptLimits, WhatAScriptSendsBackIsBounded) {
  test::TempDir home;
  test::TestHttpServer target;
  testing::VelquinProcess p(home.path(), {kFarTimeLimit});
  const int port = p.wait_for_port();
  ASSERT_GT(port, 0);
  const std::string cut = "\u2026[cut]";
  const size_t kept = 4096;
  const std::string over = "script execution failed: script results exceeded the limit of 16 MiB";
  struct Case {
    std::string what;
    bool pre;  // a pre-request script, else a test script
    std::string script;
    std::string script_error;  // "": the script succeeds
    size_t tests;              // of a test script that succeeds
  } cases[] = {
      {"150 tests with 1 MB names", false,
       "const n = 'n'.repeat(1 << 20); for (let i = 0; i < 150; i++) pm.test(n, () => {});", "",
       150},
      {"150 tests failing on 64 KiB texts", false,
       "const v = 'v'.repeat(1 << 16);"
       " for (let i = 0; i < 150; i++) pm.test('t', () => pm.expect(v).to.equal('w'));",
       "", 150},
      {"a thrown 100 MB text", false, "throw 'x'.repeat(100 << 20);",
       "script execution failed: " + std::string(kept, 'x') + cut, 0},
      {"8000 tests with 4 KiB names", false,
       "const n = 'n'.repeat(4096); for (let i = 0; i < 8000; i++) pm.test(n, () => {});", over, 0},
      {"20 variables of 1 MB", false,
       "const v = 'v'.repeat(1 << 20); for (let i = 0; i < 20; i++) pm.environment.set('k' + i, "
       "v);",
       over, 0},
      {"20 variables of 1 MB before the send", true,
       "const v = 'v'.repeat(1 << 20); for (let i = 0; i < 20; i++) pm.environment.set('k' + i, "
       "v);",
       "Pre-request script error: " + over, 0},
  };
  test::PeakGrowth peak(p.pid());
  for (const Case& c : cases) {
    const auto a = PostJSON(port, "/api/v1/request/execute",
                            json{{"method", "GET"},
                                 {"url", target.URL("/echo")},
                                 {c.pre ? "pre_request_script" : "post_request_script", c.script}}
                                .dump());
    ASSERT_EQ(a.status, 200) << c.what;
    if (a.body.size() > size_t{4} << 20) {
      ADD_FAILURE() << c.what << ": an answer of " << a.body.size() << " bytes";
      continue;
    }
    const json answer = a.json();
    EXPECT_EQ(ScriptError(answer), c.script_error) << c.what;
    EXPECT_EQ(answer.value("error", ""), c.pre ? "Pre-request script failed" : "") << c.what;
    if (!c.script_error.empty()) {
      EXPECT_TRUE(c.pre ? answer["test_results"] == json::array()
                        : answer["test_results"].is_null())
          << c.what;
      continue;
    }
    EXPECT_EQ(answer["test_results"].size(), c.tests) << c.what;
    for (const json& t : answer["test_results"]) {
      const std::string name = t["name"];
      if (name != "t") {
        EXPECT_EQ(name, std::string(kept, 'n') + cut) << c.what;
      }
      std::vector<std::string> texts;
      if (t.contains("error")) texts.push_back(t["error"]);
      for (const json& assertion : t.value("assertions", json::array())) {
        texts.push_back(assertion["message"]);
      }
      for (const std::string& text : texts) {
        EXPECT_EQ(text.size(), kept + cut.size()) << c.what;
        EXPECT_TRUE(text.ends_with(cut)) << c.what;
      }
    }
  }
  std::printf("the sidecar grew by at most %.0f MiB\n", peak.MiB());
  if (test::kPeakMemoryMeasured) {
    EXPECT_LT(peak.MiB(), 48.0);
  }
  // Only what a script changes counts: a larger environment it was given
  // comes back whole.
  json env = json::object();
  for (int i = 0; i < 17; ++i) env["k" + std::to_string(i)] = std::string(1 << 20, 'e');
  const json given = Execute(port, {{"method", "GET"},
                                    {"url", target.URL("/echo")},
                                    {"env", env},
                                    {"pre_request_script", "pm.environment.set('seen', 'yes');"}});
  EXPECT_EQ(ScriptError(given), "");
  EXPECT_EQ(given.value("new_env", json::object()).size(), 18u);
  EXPECT_EQ(p.stop(), 0);
}

// Scripts at once are bounded in sum: past SCRIPT_MAX_WORKERS the calls wait
// their turn, so sixteen scripts that each allocate up to their bound hold
// at most two bounds at any time, and every one of them answers.
TEST(ScriptLimits, ScriptsAtOnceHoldNoMoreThanTheirWorkersBounds) {
  constexpr long kWorkers = 2, kLimitMiB = 128, kCalls = 16;
  test::TempDir home;
  testing::VelquinProcess p(home.path(),
                            {"SCRIPT_MAX_WORKERS=" + std::to_string(kWorkers),
                             "SCRIPT_MEMORY_LIMIT_MB=" + std::to_string(kLimitMiB), kFarTimeLimit});
  const int port = p.wait_for_port();
  ASSERT_GT(port, 0);
  // The sidecar's own peak, and that of its workers together, looked at
  // while the calls run (a look can only miss a peak, never add one).
  test::PeakGrowth sidecar(p.pid());
  std::atomic<bool> running{true};
  long workers_kib = 0;
  std::thread watch([&] {
    while (running.load()) {
      long sum = 0;
      for (pid_t w : Children(p.pid())) sum += std::max(0L, test::StatusKiB(w, "RssAnon"));
      workers_kib = std::max(workers_kib, sum);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::future<json>> calls;
  for (long i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      return PreRequest(port, "let a = []; for (;;) a.push(new Array(1e6).fill(1));");
    }));
  }
  for (auto& c : calls) {
    const json a = c.get();
    EXPECT_NE(ScriptError(a).find("script exceeded the memory limit of 128 MiB"), std::string::npos)
        << a.dump();
  }
  running = false;
  watch.join();
  // Each worker's bound, what it holds before its script, how far past the
  // bound a script gets before it is stopped, and the sidecar's own growth.
  const long margin_mib = kWorkers * 64 + 64;
  const long total_mib = (sidecar.KiB() + workers_kib) >> 10;
  std::printf("sidecar and workers at most %ld MiB above the sidecar's start\n", total_mib);
  if (test::kPeakMemoryMeasured) {
    EXPECT_LT(total_mib, kWorkers * kLimitMiB + margin_mib);
  }
  EXPECT_EQ(p.stop(), 0);
}

}  // namespace
}  // namespace velquin::sidecar
