// The child-process plugin (group "shell"): programs that ship beside the
// shell, started with their output delivered as a stream of events.
//
// The shell's start-up uses `Command` directly: `Command::sidecar("velquin")`
// resolves the file of that name in the running program's folder, `env` adds
// variables, `spawn` starts it (no arguments, the shell's working folder, the
// shell's environment plus the added variables) and gives the `Child` handle
// and the `EventReceiver` of its output. A child never outlives a shell that
// is killed: it is started with a parent-death signal (SIGKILL).
//
// The page reaches two commands: `execute` (within its command scope: only the
// sidecar "binaries/velquin"; it runs to completion and answers {code, signal,
// stdout, stderr}) and `open` (a URL or an absolute path opened with the
// system's default application through the opener's launcher).
//
// Owner: h-plugins. Thread safety: `Command` is a value, use one per thread;
// `Child` and `EventReceiver` are shared handles whose members may be called
// from any thread. Each child has one reader thread of its own that reads its
// pipes and reaps it; `EventReceiver::recv` blocks the calling thread, while
// `EventReceiver::listen` hands the events over on that reader thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "desktop/framework/plugin.hpp"
#include "desktop/framework/plugins/opener/opener.hpp"

namespace velquin::framework::shell {

// One event of a child's output stream.
struct CommandEvent {
  enum class Kind { kStdout, kStderr, kError, kTerminated };
  Kind kind = Kind::kStdout;
  std::string data;           // a line without its line end (bytes as read), or an error text
  std::optional<int> code;    // kTerminated: the exit status, when the child exited
  std::optional<int> signal;  // kTerminated: the signal that ended it, when one did
};

struct Channel;

// The receiving end of one child's events, in order. The stream ends after
// the kTerminated event. Copies share the stream.
class EventReceiver {
 public:
  enum class RecvError { kTimeout, kClosed };
  explicit EventReceiver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

  // Waits for the next event; nothing once the stream has ended.
  std::optional<CommandEvent> recv() const;
  // Waits at most `timeout`.
  std::expected<CommandEvent, RecvError> recv_for(std::chrono::milliseconds timeout) const;
  // Hands every event, those waiting and those to come, to `fn` in order on
  // the child's reader thread, so no thread of the caller waits; the stream
  // then stays alive without a receiver until it ends. Call it once; `recv`
  // finds nothing afterwards. `fn` must not call back into this receiver.
  void listen(std::function<void(CommandEvent)> fn) const;

 private:
  std::shared_ptr<Channel> channel_;
};

struct ChildState;

// A running (or ended) child. Copies share the process.
class Child {
 public:
  explicit Child(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}
  int pid() const;
  // Sends SIGKILL. An error when the child has already ended (its id may
  // belong to another process by then, so nothing is sent).
  base::Status kill() const;

 private:
  std::shared_ptr<ChildState> state_;
};

// What a child left when it ran to completion.
struct Output {
  std::optional<int> code;
  std::optional<int> signal;
  std::string out;  // standard output, lines joined with "\n"
  std::string err;  // standard error, lines joined with "\n"
};

class Command {
 public:
  // The program `name` in the running program's folder (the folder of
  // /proc/self/exe). An error naming the path when it is missing or not executable.
  static base::Result<Command> sidecar(std::string_view name);
  // A program by its path.
  explicit Command(std::filesystem::path program) : program_(std::move(program)) {}

  Command& env(std::string key, std::string value);
  Command& args(std::vector<std::string> args);

  const std::filesystem::path& program() const { return program_; }

  base::Result<std::pair<EventReceiver, Child>> spawn() const;
  // Runs the program to its end. Output beyond `max_output_bytes` (each
  // stream) is dropped and the child killed, so a runaway child cannot fill memory.
  base::Result<Output> output(std::size_t max_output_bytes = 16u << 20) const;

 private:
  std::filesystem::path program_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::string>> env_;
};

// The folder the running program lives in.
base::Result<std::filesystem::path> program_folder();

class ShellPlugin final : public Plugin {
 public:
  explicit ShellPlugin(std::shared_ptr<opener::Launcher> launcher = opener::gio_launcher());

  std::string_view name() const override { return "shell"; }
  std::string page_script() const override;
  void attach(PluginHost& host) override { host_ = &host; }
  bool handle(PluginCall call) override;

 private:
  void execute(PluginCall call);
  void open(PluginCall call);

  std::shared_ptr<opener::Launcher> launcher_;
  PluginHost* host_ = nullptr;
};

}  // namespace velquin::framework::shell
