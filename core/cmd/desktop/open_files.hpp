// The process's open-file limit. Every connection, websocket, database
// session and log holds a descriptor, and the usual soft limit of 1,024 is
// far below what a team server with its desktops' websockets needs, so both
// starts raise it to the hard limit. Called once per start, on the main
// thread, before serving.
#pragma once

namespace velquin::sidecar {

// Raises the soft RLIMIT_NOFILE to the hard limit and logs the limit then in
// force as "Open-file limit: N"; a refusal is told on the same line and the
// old limit kept.
void RaiseOpenFileLimit();

}  // namespace velquin::sidecar
