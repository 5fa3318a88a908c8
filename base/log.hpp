// The process-wide standard logger: "YYYY/MM/DD HH:MM:SS message" lines in
// local time, each written whole and flushed to every sink (the shell reads
// the sidecar's output through a pipe), and the one rule for what any line of
// a log or of standard output may hold (`Line`), which every logger and
// printer of both programs writes through. Thread-safe: one mutex serialises
// lines and guards the sink list.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velquin::base::log {

using Sink = std::function<void(std::string_view line)>;  // line includes "\n"

// One line of output: `text` with its control characters escaped
// (base::EscapeControls: a line feed reads \n, ESC \x1b, an ill-formed byte
// \xff), then one line end. Whatever a text from outside holds (a path, a
// header, an error text, a script's output), it never starts a line of its
// own nor drives a terminal.
std::string Line(std::string_view text);

// Writes Line(text) on standard output in one write, flushed: for the lines
// that carry no stamp (the port line, the shell's progress lines).
void PrintLine(std::string_view text);

// Replaces the sinks. The default is standard error alone.
void SetSinks(std::vector<Sink> sinks);
Sink StdoutSink();
Sink StderrSink();
// Writes to an open file descriptor (not owned).
Sink FdSink(int fd);

// The stamp, a blank and Line(message), to every sink.
void Print(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Print(fmt::format(f, std::forward<Args>(args)...));
}

// Logs the line and ends the process with status 1 at once: no clean-up runs.
[[noreturn]] void Fatal(std::string_view message);

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Fatal(fmt::format(f, std::forward<Args>(args)...));
}

// Test aid: collects every line logged while it lives, besides the current sinks.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> Lines() const;  // messages as written, without stamp or line end
  size_t Count(std::string_view message) const;

 private:
  struct State;
  State* state_;
};

}  // namespace velquin::base::log
