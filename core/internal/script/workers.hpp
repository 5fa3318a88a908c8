// Script worker processes: where the sidecar and the team server run every
// script, so that no script can take the process down with it. Owned by the
// script package; set up once by the program's start, used by Engine::Execute.
//
// A script is outside input, and the interpreter has no bound on a script's
// memory that fails the script rather than the process: past the machine's
// memory it aborts. Nor does it check its time limit inside a long regular
// expression. So each call runs in a worker, a child process of the same
// program started as `<program> script-worker`, which runs one call at a time
// and answers over a socket. The caller watches the worker while it runs: past
// the memory bound (its anonymous resident memory beyond what it held as the
// call began) or shortly past the time limit, the worker is killed, the call
// fails with the bound's error, and a new worker takes its place at the next
// call. Idle workers are kept for the calls that follow, a few at most, and
// only those that hold at most half the bound after their call.
//
// At most `max_workers` workers are alive at once, busy or idle, so scripts
// at once hold at most that many memory bounds together; a call that finds
// them all busy waits its turn, for at most its time limit, and then fails
// with the time limit's error.
//
// What goes to a worker: the script, its time limit, the environment and the
// response; what comes back: the variables the script changed and its tests,
// or the error, and the lines the script printed, which the caller prints as
// its own. What comes back is bounded (wire.hpp counts it): an answer past
// `results_limit_mib` fails the call with the results error, and the caller
// reads no more of it than the bound.
//
// Threads: every function may be called from any thread; ExecuteInWorker from
// many at once, each call with a worker of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "internal/script/engine.hpp"

namespace velquin::script {

struct WorkerOptions {
  std::string program;             // started as `program script-worker`
  int64_t memory_limit_mib = 512;  // of the worker's anonymous resident memory
  int64_t results_limit_mib = 16;  // of what one call's answer brings back
  size_t max_workers = 1;          // alive at once, busy or idle
};

// From now on Engine::Execute runs scripts in workers of `program`. Once, at
// start, before any script runs.
void UseWorkers(const WorkerOptions& options);
bool WorkersInUse();

// Runs one call in a worker (see Engine::Execute for what it returns).
base::Result<ExecuteResult> ExecuteInWorker(std::string_view script, const Response* response,
                                            const Environment& env,
                                            std::chrono::milliseconds limit);

// The worker's side: serves calls read from `fd` until it closes. Called by
// the program's start for `script-worker`, before any other thread starts.
int WorkerMain(int fd);

}  // namespace velquin::script
