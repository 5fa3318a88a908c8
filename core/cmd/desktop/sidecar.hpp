// The sidecar's start-up pieces: the log file with its rotation, the loopback
// listener with its port rules, and the whole start-to-exit sequence of the
// desktop sidecar (`velquin`) and of the team server (`velquin serve`).
// Called from main on one thread; the listener task runs beside it.
#pragma once

#include <functional>
#include <string>

#include "base/error.hpp"

namespace velquin::sidecar {

inline constexpr long long kMaxLogBytes = 10 * 1024 * 1024;

// Moves app.log aside to app.log.old when it is larger than 10 MiB; every
// failure is ignored.
void rotateLogFileIfNeeded(const std::string& log_path);

// Opens the log file for appending (after rotation), private to the user,
// and sends the standard logger to standard output and the file. Returns the
// file.
base::Result<int> openLogFile(const std::string& path);

// openLogFile of app.log in the data folder.
base::Result<int> setupLogging(const std::string& data_dir);

struct Listener {
  int fd = -1;
  int port = 0;
};

// Binds and listens on host:port_text; the host is an IPv4 or IPv6 address
// (an IPv6 one with or without brackets). The default binds a real TCP socket;
// tests inject their own to play out the port rules.
using Binder = std::function<base::Result<Listener>(const std::string& host, const std::string& port_text)>;
base::Result<Listener> BindTCP(const std::string& host, const std::string& port_text);

// The port rules: the PORT text unless it is exactly "0" or fails to bind,
// else system-picked ports, drawn again while they lie from 8000 to 8999.
// A failure to draw is fatal (the error is returned for the caller to end on).
base::Result<Listener> ChooseListener(const std::string& port_text, const Binder& bind);

// Writes the port file (decimal digits, no line end).
base::Status writePortFile(const std::string& data_dir, int port);

// The whole life of the desktop sidecar; returns the process exit status.
int Run();

// The whole life of the team server: server mode with authentication, the
// rate limiter and the audit log, over the PostgreSQL database of
// DATABASE_URL or the DB_* keys, listening on APP_HOST:APP_PORT, logging to
// server.log in its own log folder. Writes no port file. Returns the process
// exit status; a start-up failure is fatal (status 1).
int RunServe();

// The address as a listener names it: "host:port", an IPv6 host in brackets.
std::string HostPort(const std::string& host, int port);

// The entry: `velquin serve` starts the team server; any other start is the
// desktop sidecar. `velquin serve` with more arguments is refused (status 2).
int Main(int argc, char** argv);

}  // namespace velquin::sidecar
