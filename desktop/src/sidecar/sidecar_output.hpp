// The shell's side of the sidecar's port hand-over and the two probes the page
// uses: the output reader that echoes the sidecar's standard output and
// captures the port from its first "PORT: n" line, the port wait behind
// `get_server_port`, and the `/health` probe behind `check_backend_health`.
//
// Thread safety: every function may run on any worker thread at the same time
// as the others; they meet only in `SharedSidecarState`, whose lock each holds
// just long enough to read or write a field (never across a sleep or a
// request). Printed lines are written whole and flushed one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "desktop/src/sidecar/sidecar_state.hpp"

namespace velquin::sidecar {

// One event of the child's output stream as the child-process plugin delivers it.
struct OutputEvent {
  enum class Kind { kStdout, kStderr, kError, kTerminated };
  Kind kind = Kind::kStdout;
  std::string data;  // the line's raw bytes, or the error text
};

// The port a trimmed output line announces: only a line that begins with
// "PORT:"; the text up to a second "PORT:" (or the end), trimmed, as an
// unsigned 16-bit decimal with an optional leading "+".
std::optional<uint16_t> parse_port_line(std::string_view trimmed_line);

// What one run of the sidecar has announced: the port it captured first.
struct SidecarRun {
  std::optional<uint16_t> port;
};

// Handles one standard-output line of `run`: prints "[sidecar] " and the
// trimmed text (nothing for a blank line) and, for the run's first port line,
// "Captured Sidecar Port: n" before storing the port. A later port line of
// the same run is only logged as ignored: the sidecar prints its port once,
// so another can only come from a text it echoed. False when the state's
// lock is poisoned: the reader then stops.
bool handle_sidecar_stdout_line(SharedSidecarState& state, SidecarRun& run,
                                std::string_view raw_line);

// The reader task of one run of the sidecar: takes events until `next`
// returns nothing (the stream closed) or the lock is poisoned, capturing the
// run's first port. Standard-error lines, errors and the end of the process
// are taken and dropped.
void watch_sidecar_output(SharedSidecarState& state,
                          const std::function<std::optional<OutputEvent>()>& next);

// One look at the port: the port, nothing while none is captured, or the
// poisoned-lock error. For a caller that schedules its own 100 ms steps.
base::Result<std::optional<uint16_t>> check_sidecar_port(SharedSidecarState& state);

inline constexpr std::chrono::milliseconds kPortPollInterval{100};
inline constexpr std::chrono::seconds kPortWaitLimit{5};
inline constexpr std::chrono::seconds kHealthTimeout{5};

// The port wait, holding no thread between looks: a look at once, then one
// every 100 ms while no port is set. `deadline` is fixed once, when the call
// starts; a wait that has not seen the port looks once more at or after it
// (the step before it is cut short to land there), so a port captured at any
// time before the deadline is answered. `done` gets the port, the time-out
// error "Timeout waiting for sidecar port (5s)" (kind kTimeout) or the
// poisoned-lock error, exactly once. `now` is the wait's clock and `after`
// its timer, which runs the next look once the given time has passed: the run
// time's in the shell, a test's own when it drives the wait. `state` must
// outlive the wait; `after` may hold it.
using PortWaitClock = std::function<std::chrono::steady_clock::time_point()>;
using PortWaitTimer =
    std::function<void(std::chrono::steady_clock::duration, std::function<void()>)>;
void wait_for_sidecar_port(SharedSidecarState& state,
                           std::chrono::steady_clock::time_point deadline, PortWaitClock now,
                           PortWaitTimer after, std::function<void(base::Result<uint16_t>)> done);

// The same wait blocking the calling thread between looks, never holding the
// lock: the port, nothing once `deadline` has passed, or the poisoned-lock
// error.
base::Result<std::optional<uint16_t>> poll_sidecar_port(
    SharedSidecarState& state, std::chrono::steady_clock::time_point deadline);

// The body of `get_server_port`: the port within 5 s of the call, else
// "Timeout waiting for sidecar port (5s)", or the poisoned-lock error.
base::Result<uint16_t> get_server_port(SharedSidecarState& state);

// The body of `check_backend_health`: GET http://127.0.0.1:PORT/health with a
// 5 s limit. "Backend is healthy" for 2xx; otherwise the errors
// "Sidecar port not available", "Failed to connect to backend: " + cause,
// "Backend returned status: " + code and reason, or the poisoned-lock error.
base::Result<std::string> check_backend_health(SharedSidecarState& state);

// The standard reason phrase of an HTTP status, "<unknown status code>" when
// it has none.
std::string_view status_reason(long code);

}  // namespace velquin::sidecar
