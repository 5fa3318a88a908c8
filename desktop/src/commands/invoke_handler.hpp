// The shell's native command table: the page's calls that no plugin owns.
//
// `invoke_handler` matches the command name exactly against the shell's
// commands; the secure-item commands run at once on the main thread (they are
// short calls to the credential store), every other command runs as a task
// of the framework's run time and answers from there. A name that is not in
// the table is left to the framework, which answers "Command NAME not found".
//
// Thread safety: `invoke_handler` runs on the main thread; the tasks it
// starts reach the shared states only through their own locks.
#pragma once

#include "desktop/framework/app.hpp"

namespace velquin::commands {

bool invoke_handler(framework::App& app, const framework::CommandCall& call);

}  // namespace velquin::commands
