// Test aid: the real sidecar `velquin`, found through
// VELQUIN_BINARY_DIR, started on a given XDG_CONFIG_HOME with its standard
// output on a pipe (standard error too when asked), and stopped (SIGTERM, or
// the signal given, then SIGKILL) at the end of scope. `Start::args` start it as another
// command (`velquin serve`), `Start::open_files` under another open-file limit. Used by one
// test thread at a time.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/harness/waits.hpp"

namespace velquin::testing {

inline std::string velquin_binary() {
  const char* dir = std::getenv("VELQUIN_BINARY_DIR");
  if (dir == nullptr) throw std::runtime_error("VELQUIN_BINARY_DIR is not set");
  return std::string(dir) + "/core/cmd/desktop/velquin";
}

class VelquinProcess {
 public:
  struct Start {
    std::vector<std::string> args;  // after the program's name
    bool with_stderr = false;       // standard error on the same pipe
    // The child's RLIMIT_NOFILE, soft and hard, in force before it runs
    // (set by prlimit(1), which then becomes the program).
    std::optional<std::pair<unsigned long, unsigned long>> open_files = std::nullopt;
  };

  explicit VelquinProcess(const std::string& config_home, std::vector<std::string> env_extra = {})
      : VelquinProcess(config_home, std::move(env_extra), Start{}) {}
  VelquinProcess(const std::string& config_home, std::vector<std::string> env_extra,
                 const Start& start) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    if (start.with_stderr) posix_spawn_file_actions_adddup2(&fa, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // Run where no developer's .env can be found.
    posix_spawn_file_actions_addchdir_np(&fa, config_home.c_str());
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + config_home, "HOME=" + config_home,
                                    "PATH=/usr/bin:/bin", "DISABLE_MDNS=true"};
    for (auto& e : env_extra) env.push_back(e);
    // Under `make sanitize` the child runs with the same sanitizer options as the test.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = velquin_binary();
    std::vector<std::string> args = start.args;
    args.insert(args.begin(), bin);
    if (start.open_files) {
      args.insert(args.begin(), {"/usr/bin/prlimit",
                                 "--nofile=" + std::to_string(start.open_files->first) + ":" +
                                     std::to_string(start.open_files->second),
                                 "--"});
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
      throw std::runtime_error("cannot start " + bin);
    }
    out_ = ::fdopen(out[0], "r");
  }
  ~VelquinProcess() {
    stop();
    if (out_) ::fclose(out_);
  }
  VelquinProcess(const VelquinProcess&) = delete;
  VelquinProcess& operator=(const VelquinProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Not ended, by a signal or otherwise.
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  // The next standard-output line with its line end, or nothing at the end.
  std::optional<std::string> next_line() {
    char buf[8192];
    if (::fgets(buf, sizeof buf, out_) == nullptr) return std::nullopt;
    return std::string(buf);
  }

  // Reads lines until one begins with "PORT: "; its number, or -1.
  int wait_for_port() {
    while (auto line = next_line()) {
      if (line->starts_with("PORT: ")) return std::atoi(line->c_str() + 6);
    }
    return -1;
  }

  // Reads lines until one holds `text`; the rest of that line after it, or
  // nothing when the output ended first.
  std::optional<std::string> wait_for_text(const std::string& text) {
    while (auto line = next_line()) {
      if (auto at = line->find(text); at != std::string::npos)
        return line->substr(at + text.size());
    }
    return std::nullopt;
  }

  // The standard-output lines not read yet, up to the end of the output
  // (the process has ended or closed it).
  std::vector<std::string> read_to_end() {
    std::vector<std::string> lines;
    while (auto line = next_line()) lines.push_back(std::move(*line));
    return lines;
  }

  // Stops the process: `sig` (SIGTERM by default), and SIGKILL only when it
  // has not ended within the safety net (a loaded machine may take its time
  // to shut down cleanly, and a test after it may rely on the clean end). The
  // exit status, or -1 when it ended by a signal (also the SIGKILL) or had
  // been stopped.
  int stop(int sig = SIGTERM) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    return wait_exit();
  }

  // Waits for the process to end by itself (SIGKILL after the safety net);
  // its exit status as stop() gives it.
  int wait_exit() {
    if (pid_ <= 0) return -1;
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + velquin::test::kSafetyNet;
    while (std::chrono::steady_clock::now() < end) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::usleep(10'000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

}  // namespace velquin::testing
