// The real `desktop` program as a user starts it, under a virtual display:
// its start-up lines, the stop on SIGTERM, a killed shell taking its sidecar
// along, and a missing sidecar stopping the start-up.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/temp_dir.hpp"
#include "tests/harness/waits.hpp"

namespace {

using namespace std::chrono_literals;
using velquin::test::kSafetyNet;
namespace fs = std::filesystem;

std::string desktop_binary() { return std::string(std::getenv("VELQUIN_BINARY_DIR")) + "/app/desktop"; }

// C linkage makes this name the C library's own variable even inside the unnamed namespace.
extern "C" char** environ;

// The shell with its standard output and error on one pipe, read line by line.
class DesktopProcess {
 public:
  // Starts the program with a copy of this test's environment in which both home variables point
  // at `config_home`. A failed spawn does not throw: it leaves pid_ at -1.
  DesktopProcess(const std::string& program, const std::string& config_home) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // The change of directory happens in the child before the exec, so a relative program path
    // would be looked up from `config_home`.
    posix_spawn_file_actions_addchdir_np(&fa, config_home.c_str());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      // Inherited values are dropped first, because with two entries of one name getenv usually
      // finds the earlier one.
      if (kv.starts_with("XDG_CONFIG_HOME=") || kv.starts_with("HOME=")) continue;
      env.emplace_back(kv);
    }
    env.push_back("XDG_CONFIG_HOME=" + config_home);
    env.push_back("HOME=" + config_home);
    std::vector<char*> envp;
    // These pointers lead into the strings of `env`, so `env` must not grow or change between here
    // and the spawn.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = program;
    char* argv[] = {bin.data(), nullptr};
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // This process has given up its copy of the write end, so a read can report the end of output
    // once the remaining holders of the pipe are gone.
    fd_ = out[0];
  }
  ~DesktopProcess() {
    // wait() sets pid_ to -1 after reaping, which keeps this from signalling a process id that may
    // have been reused.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(fd_);
  }

  // The next line, or nothing at the end of output or the time limit.
  std::optional<std::string> line(std::chrono::milliseconds limit = kSafetyNet) {
    // One deadline covers the whole call, so output that trickles in without a newline cannot
    // extend it.
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Buffered text is served before the clock or the pipe is looked at. A chunk "a\nb\nc" gives
      // "a", then "b" without another read, while "c" waits for its newline.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        all_ += l + "\n";
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      // At the end of output an unfinished last line stays in buf_ and does not reach all_.
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, size_t(n));
    }
  }
  // Reads until a line starts with `prefix`; that line, or nothing.
  std::optional<std::string> until(std::string_view prefix,
                                   std::chrono::milliseconds limit = kSafetyNet) {
    // The limit starts anew for each line, so steady output can make the call last longer. Skipped
    // lines are consumed but remain in all_.
    while (auto l = line(limit)) {
      if (l->starts_with(prefix)) return l;
    }
    return std::nullopt;
  }
  // Returns the output from the very start, including lines taken earlier by line() and until(),
  // so callers can count occurrences over the whole run.
  std::string rest(std::chrono::milliseconds limit = 10s) {
    while (line(limit)) {
    }
    return all_;
  }
  // The exit status once the program ended, within the limit.
  std::optional<int> wait(std::chrono::milliseconds limit = kSafetyNet) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      // The raw status is returned, to be read with WIFEXITED and WEXITSTATUS.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  int pid() const { return pid_; }
  const std::string& seen() const { return all_; }

 private:
  int pid_ = -1;
  int fd_ = -1;
  std::string buf_;
  std::string all_;
};

// Whether `pid` has ended: gone, or a zombie whose parent (not this test)
// has yet to reap it.
bool ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The program name stands in parentheses and may itself hold one, so the last ")" marks its end.
  // For "412 (a) b) Z 1" the three characters from there are ") Z", a zombie.
  auto paren = text.rfind(')');
  return paren == std::string::npos || text.compare(paren, 3, ") Z") == 0 ||
         text.compare(paren, 3, ") X") == 0;
}

// The sidecar is the shell's child, not this test's, so waitpid cannot follow it and its state is
// polled.
bool gone(int pid) {
  auto end = std::chrono::steady_clock::now() + kSafetyNet;
  while (std::chrono::steady_clock::now() < end) {
    if (ended(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Expects a line that until() matched with the same prefix: "Sidecar started with PID: 4711" gives
// 4711.
int pid_of(const std::string& started_line) {
  return std::stoi(started_line.substr(std::string("Sidecar started with PID: ").size()));
}

TEST(DesktopProcess, StartsTheSidecarAndStopsItOnceOnSigterm) {
  velquin::test::TempDir home;
  DesktopProcess desktop(desktop_binary(), home.path());
  auto started = desktop.until("Sidecar started with PID: ");
  ASSERT_TRUE(started) << desktop.rest(1s);
  int sidecar = pid_of(*started);
  auto port = desktop.until("[sidecar] PORT: ");
  ASSERT_TRUE(port) << desktop.seen();
  // Lines are consumed in order, so this also requires the capture to be reported after the
  // announcement. "[sidecar] PORT: 41234" must be followed by "Captured Sidecar Port: 41234".
  EXPECT_TRUE(desktop.until("Captured Sidecar Port: " + port->substr(std::string("[sidecar] PORT: ").size())))
      << desktop.seen();

  ::kill(desktop.pid(), SIGTERM);
  auto status = desktop.wait();
  ASSERT_TRUE(status) << desktop.seen();
  // A shell ended by the signal's default action would fail here; it has to handle SIGTERM and
  // exit by itself.
  EXPECT_TRUE(WIFEXITED(*status)) << *status;
  std::string out = desktop.rest(2s);
  size_t first = out.find("Sidecar stopped\n");
  EXPECT_NE(first, std::string::npos) << out;
  // The second search starts just past the first hit, so a repeated stop message is caught.
  EXPECT_EQ(out.find("Sidecar stopped\n", first + 1), std::string::npos) << out;
  EXPECT_TRUE(gone(sidecar));
}

TEST(DesktopProcess, AKilledShellLeavesNoSidecar) {
  velquin::test::TempDir home;
  DesktopProcess desktop(desktop_binary(), home.path());
  auto started = desktop.until("Sidecar started with PID: ");
  ASSERT_TRUE(started) << desktop.rest(1s);
  int sidecar = pid_of(*started);
  // Waiting for the port makes sure the sidecar is up and running before its parent is killed.
  ASSERT_TRUE(desktop.until("[sidecar] PORT: ")) << desktop.seen();
  ::kill(desktop.pid(), SIGKILL);
  // SIGKILL gives the shell no chance to stop anything, so the sidecar's end has to come from
  // outside the shell's own code.
  ASSERT_TRUE(desktop.wait());
  EXPECT_TRUE(gone(sidecar));
}

TEST(DesktopProcess, AMissingSidecarStopsTheStartUp) {
  velquin::test::TempDir home;
  velquin::test::TempDir folder;
  // The copy stands alone in its folder, with no sidecar program beside it to be found.
  std::string alone = folder.file("desktop");
  fs::copy_file(desktop_binary(), alone);
  fs::permissions(alone, fs::perms::owner_all);
  DesktopProcess desktop(alone, home.path());
  auto status = desktop.wait();
  ASSERT_TRUE(status) << desktop.rest(1s);
  // Both a non-zero exit and death by a signal count as a stopped start-up.
  EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  std::string out = desktop.rest(2s);
  EXPECT_EQ(out.find("Sidecar started with PID: "), std::string::npos) << out;
  EXPECT_NE(out.find("velquin"), std::string::npos) << out;
}

}  // namespace
