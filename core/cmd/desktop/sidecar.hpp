// The sidecar's start-up pieces: the log file with its rotation, the loopback
// listener with its port rules, and the whole start-to-exit sequence. Called
// from main on one thread; the listener task runs beside it.
#pragma once

#include <functional>
#include <string>

#include "base/error.hpp"

namespace velquin::sidecar {

inline constexpr long long kMaxLogBytes = 10 * 1024 * 1024;

// Moves app.log aside to app.log.old when it is larger than 10 MiB; every
// failure is ignored.
void rotateLogFileIfNeeded(const std::string& log_path);

// Opens app.log in the data folder for appending (after rotation) and sends
// the standard logger to standard output and the file. Returns the file.
base::Result<int> setupLogging(const std::string& data_dir);

struct Listener {
  int fd = -1;
  int port = 0;
};

// Binds and listens on host:port_text. The default binds a real TCP socket;
// tests inject their own to play out the port rules.
using Binder = std::function<base::Result<Listener>(const std::string& host, const std::string& port_text)>;
base::Result<Listener> BindTCP(const std::string& host, const std::string& port_text);

// The port rules: the PORT text unless it is exactly "0" or fails to bind,
// else system-picked ports, drawn again while they lie from 8000 to 8999.
// A failure to draw is fatal (the error is returned for the caller to end on).
base::Result<Listener> ChooseListener(const std::string& port_text, const Binder& bind);

// Writes the port file (decimal digits, no line end).
base::Status writePortFile(const std::string& data_dir, int port);

// The whole life of the sidecar; returns the process exit status.
int Run();

}  // namespace velquin::sidecar
