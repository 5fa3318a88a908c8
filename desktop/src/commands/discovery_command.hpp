// The `scan_servers` command: reads `durationSecs` and answers the team
// servers found on the local network (scans are cut to 60 s).
//
// Thread safety: runs as a task; each call has its own browser. A state of
// type server_discovery::BrowserOptions, when the shell registers one, names
// the interfaces to browse (tests keep the scan on their own links).
#pragma once

#include "desktop/framework/app.hpp"

namespace velquin::commands {

void scan_servers(framework::App& app, const framework::CommandCall& call);

}  // namespace velquin::commands
