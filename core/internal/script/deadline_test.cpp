// The call's one deadline, promise jobs included, against the real
// interpreter. A binary of its own: it looks at the states of the process's
// threads once the calls are over.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/script/engine.hpp"
#include "internal/script/vm.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::script {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kLimitMs = 300;
const std::string kTimeLimitError =
    "script execution failed: script exceeded the time limit of 300 ms";

// Scripts whose work never ends, most of it in promise jobs.
const char* const kEndless[] = {
    // A chain of `then` jobs, each short.
    "(function f() { Promise.resolve().then(f); })();",
    // An async loop of awaits.
    "(async () => { for (;;) await null; })();",
    // A chain beside an endless loop of the script's own.
    "(function f() { Promise.resolve().then(f); })(); for (;;) {}",
    // Awaits beside a job that loops for ever.
    "(async () => { for (;;) await null; })(); (async () => { await null; for (;;) {} })();",
    // Jobs that run no script code, then a chain.
    "Promise.resolve().then().then().then().then(function f() { Promise.resolve().then(f); });",
    // Many chains at once.
    "for (let i = 0; i < 50; i++) (async () => { for (;;) await i; })();",
    // A chain started inside a test, which catches what it can.
    "pm.test('t', () => { (function f() { Promise.resolve().then(f); })(); });",
    // A chain started while the thrown value is turned into text.
    "throw { toString() { (function f() { Promise.resolve().then(f); })(); return 'x'; } };",
};

// Each endless script is answered with the time limit's error, not before
// the limit, and the engine serves the next call.
TEST(Deadline, EndlessPromiseJobsEndWithTheTimeLimitError) {
  const Engine engine{std::chrono::milliseconds(kLimitMs)};
  for (const char* script : kEndless) {
    const auto start = Clock::now();
    auto r = engine.Execute(script, nullptr, {});
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r.has_value()) << script;
    EXPECT_EQ(r.error().text(), kTimeLimitError) << script;
    EXPECT_TRUE(r.error().is(base::ErrorKind::kTimeout)) << script;
    EXPECT_GE(took, std::chrono::milliseconds(kLimitMs)) << script;
    EXPECT_LT(took, test::kSafetyNet) << script;
    auto after = engine.Execute("pm.environment.set('ok', 'yes');", nullptr, {});
    ASSERT_TRUE(after.has_value()) << script << ": " << after.error().text();
    EXPECT_EQ(after->Env, (Environment{{"ok", "yes"}})) << script;
  }
}

// Scripts with many promise jobs that do end: their calls end when their
// jobs do, with everything the jobs did, and never reach the limit.
TEST(Deadline, FiniteJobsRunToTheirEnd) {
  const Engine engine;
  struct Case {
    std::string script;
    Environment want;
  } cases[] = {
      {"(async () => { let n = 0; for (let i = 0; i < 5000; i++) { await null; n++; }"
       " pm.environment.set('n', String(n)); })();",
       {{"n", "5000"}}},
      {"let p = Promise.resolve(0); for (let i = 0; i < 2000; i++) p = p.then((v) => v + 1);"
       " p.then((v) => pm.environment.set('v', String(v)));",
       {{"v", "2000"}}},
      {"let p = Promise.resolve('end'); for (let i = 0; i < 2000; i++) p = p.then();"
       " p.then((v) => pm.environment.set('v', v));",
       {{"v", "end"}}},
      {"Promise.all([1, 2, 3].map(async (x) => { await null; return x * 2; }))"
       ".then((xs) => pm.environment.set('xs', xs.join(',')));",
       {{"xs", "2,4,6"}}},
      {"Promise.reject(new Error('no')).catch((e) => pm.environment.set('caught', e.message));",
       {{"caught", "no"}}},
  };
  for (const auto& c : cases) {
    auto r = engine.Execute(c.script, nullptr, {});
    ASSERT_TRUE(r.has_value()) << c.script << ": " << r.error().text();
    EXPECT_EQ(r->Env, c.want) << c.script;
  }
}

// The one-letter state of each of this process's threads but the calling
// one, by name ("R" running or ready to run, "S" asleep, ...).
std::vector<std::pair<std::string, char>> OtherThreads() {
  std::vector<std::pair<std::string, char>> out;
  const std::string self = std::to_string(gettid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // the thread has ended
    // "tid (name) S ...": the name may hold blanks and parentheses.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) {
      continue;
    }
    out.emplace_back(line.substr(open + 1, close - open - 1), line[close + 2]);
  }
  return out;
}

// More endless calls at once than there are script threads: every one is
// answered with the time limit's error, a normal call is answered after,
// and then no thread of the process is left running. A thread that still
// ran a script would never sleep; a healthy process gets to a moment when
// all of its threads but this one sleep.
TEST(Deadline, EndlessCallsOnEveryScriptThreadLeaveTheProcessIdle) {
  const Engine engine{std::chrono::milliseconds(kLimitMs)};
  const size_t calls = ScriptThreadCount() + 1;
  std::vector<std::string> errors(calls);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < calls; ++i) {
    callers.emplace_back([&, i] {
      auto r = engine.Execute(kEndless[i % 2], nullptr, {});
      errors[i] = r ? "answered without error" : r.error().text();
    });
  }
  for (auto& t : callers) t.join();
  for (size_t i = 0; i < calls; ++i) EXPECT_EQ(errors[i], kTimeLimitError) << "call " << i;

  auto after = engine.Execute("pm.environment.set('ok', 'yes');", nullptr, {});
  ASSERT_TRUE(after.has_value()) << after.error().text();
  EXPECT_EQ(after->Env, (Environment{{"ok", "yes"}}));

  size_t script_threads = 0;
  std::string running;
  test::WaitUntil([&] {
    running.clear();
    script_threads = 0;
    for (const auto& [name, state] : OtherThreads()) {
      if (name == "velquin-script") ++script_threads;
      if (state == 'R') running += name + " ";
    }
    return running.empty();
  });
  EXPECT_EQ(running, "") << "threads still running";
  // Threads the interpreter starts from a script thread take its name too.
  EXPECT_GE(script_threads, ScriptThreadCount());
}

}  // namespace
}  // namespace velquin::script
