// The script engine: runs a request's pre-request or test script in a fresh
// interpreter that holds the host API (pm.environment, pm.response, pm.test,
// pm.expect, console, _assertJSON), and reports the environment the script
// left, the tests it recorded and its error. Owned by the script package;
// called by the request execution handler and the collection runner.
//
// Threads: Engine holds only its time bound, fixed when it is made. Execute
// may run on many threads at once; every call has its own interpreter and
// state, and nothing carries over from one call to the next (see vm.hpp for
// how a thread's calls share the interpreter's heap, but no script values).
// In the sidecar and the team server a call runs in a script worker process
// (workers.hpp), on the worker's thread that read it; elsewhere on one of the
// process's script threads while the caller waits, or on the caller's thread
// when they are all busy. Either way it is done when Execute returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "internal/script/result.hpp"

namespace velquin::script {

// The response a test script sees, filled by the caller from the executor's
// response record.
struct Response {
  int64_t StatusCode = 0;
  std::string StatusText;  // "404 Not Found"
  std::string Body;
  std::map<std::string, std::string> Headers;  // name -> first value
  int64_t ResponseTime = 0;                    // milliseconds
  int64_t Size = 0;                            // bytes
};

using Environment = std::map<std::string, std::string>;

struct ExecuteResult {
  Environment Env;                // the working copy as the script left it
  std::vector<TestResult> Tests;  // in the order the tests ran
};

// A call's running time, the script's own code and every promise job it
// starts together, is bounded by the engine's time bound, by default this.
// The bound is one deadline, counted from the moment the script starts; work
// in the interpreter's own code (a long regular expression, say) is stopped
// at its next check, which can come somewhat after it.
inline constexpr int64_t kDefaultScriptTimeoutMs = 30000;

// The error of a call stopped at its time limit.
base::Error TimeLimitError(std::chrono::milliseconds limit);

// What begins every line that scripts print on standard output.
inline constexpr std::string_view kConsolePrefix = "[script] ";

// Where the lines that scripts print through console go instead of standard
// output (null: standard output again); each comes whole, as the script's
// texts hold it, without the prefix: the output's line rule escapes it where
// it is written. Called from the script's thread.
using ConsoleSink = void (*)(std::string_view line);
void SetConsoleSink(ConsoleSink sink);
// One line as console prints it: to the sink, or on standard output after
// kConsolePrefix.
void PrintConsoleLine(std::string line);

class Engine {
 public:
  explicit Engine(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(kDefaultScriptTimeoutMs))
      : timeout_(timeout) {}

  // Runs `script` with a working copy of `env`; `response` is null for a
  // pre-request script, and then pm.response does not exist.
  //
  // An empty script returns `env` and no tests without making an interpreter.
  // A syntax error, an uncaught throw (a failed assertion outside pm.test
  // included) or hitting the time bound fails with "script execution failed: "
  // and the cause, dropping the environment and every test of the call; the
  // time bound's error has kind kTimeout. console.log and console.error write
  // their lines on standard output, after kConsolePrefix; nothing of them
  // comes back.
  //
  // A test's name and error and an assertion's message are cut as
  // CutResultText cuts them (result.hpp), and so is the thrown value's text
  // in the error.
  //
  // Where the program set up script workers (workers.hpp), the call runs in
  // one of them, and may also fail with the memory bound's error, the results
  // bound's, or the time limit's when it waited that long for a worker.
  base::Result<ExecuteResult> Execute(std::string_view script, const Response* response,
                                      const Environment& env) const;
  // Execute in this process, whatever the program set up.
  base::Result<ExecuteResult> ExecuteInProcess(std::string_view script, const Response* response,
                                               const Environment& env) const;
  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  // Execute on the calling thread.
  static base::Result<ExecuteResult> ExecuteHere(std::string_view script, const Response* response,
                                                 const Environment& env,
                                                 std::chrono::milliseconds limit);

  std::chrono::milliseconds timeout_;
};

}  // namespace velquin::script
