// The shell's log, memory and file commands: `get_app_logs` (the tail of the
// sidecar's app.log), `get_memory_usage` (the resident memory of the shell and
// its sidecar) and `write_text_file` (a page's export saved to a path), each
// with the step it wraps, which tests call directly.
//
// Thread safety: every function may run on any worker at the same time as
// the others; `memory_usage` holds the sidecar state's lock only to read the
// child's process id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "desktop/framework/app.hpp"
#include "desktop/src/records/records.hpp"
#include "desktop/src/sidecar/sidecar_state.hpp"

namespace velquin::commands {

inline constexpr std::size_t kLogTailBytes = 100'000;
inline constexpr std::string_view kLogTruncatedLine = "[... logs truncated to show last 100KB ...]";
inline constexpr std::string_view kNoLogYet = "Log file has not been created yet.";

// The log under the user's configuration folder `config_dir`: first the
// sidecar's own (com.velquin.app/app.log), then velquin/app.log, then
// zubrik/app.log; the first that exists is read.
base::Result<std::string> read_app_logs(const std::string& config_dir);

// The resident set of a process in bytes, from /proc; 0 when it is gone.
uint64_t resident_bytes(int pid);
base::Result<records::MemoryUsage> memory_usage(sidecar::SharedSidecarState& state);

base::Status write_text_file(const std::string& path, std::string_view contents);

// The command bodies; each answers through `call.reply`.
void get_app_logs(framework::App& app, const framework::CommandCall& call);
void get_memory_usage(framework::App& app, const framework::CommandCall& call);
void write_text_file(framework::App& app, const framework::CommandCall& call);

}  // namespace velquin::commands
