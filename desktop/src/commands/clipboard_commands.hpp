// The clipboard commands of the shell's command table: the monitor's switch
// and status, and the stored history (one page newest first, delete by id).
//
// Thread safety: each runs as a task of the run time; the monitor and the
// store are reached through their own locks.
#pragma once

#include "desktop/framework/app.hpp"

namespace velquin::commands {

void start_clipboard_monitor(framework::App& app, const framework::CommandCall& call);
void stop_clipboard_monitor(framework::App& app, const framework::CommandCall& call);
void get_clipboard_monitor_status(framework::App& app, const framework::CommandCall& call);
void get_clipboard_history(framework::App& app, const framework::CommandCall& call);
void delete_clipboard_item(framework::App& app, const framework::CommandCall& call);

}  // namespace velquin::commands
