#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <set>
#include <filesystem>

#include "base/log.hpp"
#include "sidecar.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/temp_dir.hpp"

extern char** environ;

namespace velquin::sidecar {
namespace {

using base::log::Capture;
namespace fs = std::filesystem;

// A binder that plays out a script: the given port text binds or fails, and
// each draw of port 0 hands out the next port of the list.
struct FakeBinder {
  std::set<std::string> taken;
  std::deque<int> draws;
  std::vector<std::string> calls;
  base::Result<Listener> operator()(const std::string& host, const std::string& port) {
    calls.push_back(host + ":" + port);
    if (port == "0") {
      int p = draws.front();
      draws.pop_front();
      return Listener{-1, p};
    }
    if (taken.contains(port)) return base::fail("listen tcp " + host + ":" + port + ": bind: Address already in use");
    int n = 0;
    try {
      n = std::stoi(port);
    } catch (...) {
      return base::fail("listen tcp " + host + ":" + port + ": unknown port");
    }
    return Listener{-1, n};
  }
};

TEST(ChooseListener, PortRules) {
  struct Case {
    std::string port;
    std::set<std::string> taken;
    std::deque<int> draws;
    int want;
    std::vector<std::string> want_calls;
    size_t redraw_lines;
    bool fallback_line;
  } cases[] = {
      {"0", {}, {43210}, 43210, {"127.0.0.1:0"}, 0, false},
      {"0", {}, {8000, 8999, 7999}, 7999, {"127.0.0.1:0", "127.0.0.1:0", "127.0.0.1:0"}, 2, false},
      {"0", {}, {8500, 9000}, 9000, {"127.0.0.1:0", "127.0.0.1:0"}, 1, false},
      // A given port is used whatever its number: no redraw for 8080.
      {"8080", {}, {}, 8080, {"127.0.0.1:8080"}, 0, false},
      {"8080", {"8080"}, {8123, 40000}, 40000, {"127.0.0.1:8080", "127.0.0.1:0", "127.0.0.1:0"}, 1, true},
      {"abc", {}, {40001}, 40001, {"127.0.0.1:abc", "127.0.0.1:0"}, 0, true},
      // "00" is not exactly "0": it is tried as given.
      {"00", {}, {}, 0, {"127.0.0.1:00"}, 0, false},
  };
  for (const auto& c : cases) {
    FakeBinder fb{c.taken, c.draws, {}};
    Capture cap;
    auto l = ChooseListener(c.port, std::ref(fb));
    ASSERT_TRUE(l) << c.port;
    EXPECT_EQ(l->port, c.want) << c.port;
    EXPECT_EQ(fb.calls, c.want_calls) << c.port;
    size_t redraws = 0, fallbacks = 0;
    for (const auto& line : cap.Lines()) {
      if (line.starts_with("OS allocated port ") && line.ends_with(" (starts with 8). Retrying for a different port...")) ++redraws;
      if (line.starts_with("Port 127.0.0.1:" + c.port + " is already in use (") &&
          line.ends_with("). Falling back to a dynamic port...")) ++fallbacks;
    }
    EXPECT_EQ(redraws, c.redraw_lines) << c.port;
    EXPECT_EQ(fallbacks, c.fallback_line ? 1u : 0u) << c.port;
  }
}

TEST(ChooseListener, RealSocketTakenPortFallsBack) {
  auto first = BindTCP("127.0.0.1", "0");
  ASSERT_TRUE(first) << first.error().text();
  auto second = ChooseListener(std::to_string(first->port), BindTCP);
  ASSERT_TRUE(second);
  EXPECT_NE(second->port, first->port);
  EXPECT_FALSE(second->port >= 8000 && second->port <= 8999);
  ::close(first->fd);
  ::close(second->fd);
}

TEST(Logging, RotationAtTheTenMiBBoundary) {
  struct Case {
    long long size;
    bool rotated;
  } cases[] = {{kMaxLogBytes, false}, {kMaxLogBytes + 1, true}, {0, false}};
  for (const auto& c : cases) {
    test::TempDir tmp;
    const std::string log = tmp.file("app.log");
    test::WriteFile(log + ".old", "older");
    test::WriteFile(log, "");
    ASSERT_EQ(::truncate(log.c_str(), c.size), 0);
    rotateLogFileIfNeeded(log);
    EXPECT_EQ(fs::exists(log), !c.rotated) << c.size;
    EXPECT_EQ(static_cast<long long>(fs::file_size(log + ".old")), c.rotated ? c.size : 5) << c.size;
  }
  test::TempDir tmp;
  rotateLogFileIfNeeded(tmp.file("missing.log"));  // no file: nothing happens
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// The mode given to open applies only to a new file: logs left with a wider
// one kept it, and the log holds request paths and error answers.
TEST(Logging, LogFilesArePrivateEvenWhenTheyExisted) {
  auto modeOf = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  for (bool existed : {true, false}) {
    test::TempDir tmp;
    const std::string log = tmp.file("app.log");
    if (existed) {
      test::WriteFile(log, "earlier\n");
      test::WriteFile(log + ".old", "older\n");
      ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
      ASSERT_EQ(::chmod((log + ".old").c_str(), 0666), 0);
    }
    auto fd = setupLogging(tmp.path());
    base::log::SetSinks({base::log::StdoutSink()});
    ASSERT_TRUE(fd) << fd.error().text();
    ::close(*fd);
    EXPECT_EQ(modeOf(log), 0600u) << existed;
    if (existed) {
      EXPECT_EQ(modeOf(log + ".old"), 0600u);
      EXPECT_EQ(test::ReadFile(log), "earlier\n");
    }
  }
}

// The real program, started as the shell starts it, stopped with a signal.
class Process {
 public:
  Process(const std::string& config_home, std::vector<std::string> env_extra = {}) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // Run where no .env of the developer's can be found.
    posix_spawn_file_actions_addchdir_np(&fa, config_home.c_str());
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + config_home, "HOME=" + config_home,
                                    "PATH=/usr/bin:/bin"};
    for (auto& e : env_extra) env.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = std::getenv("VELQUIN_BIN");
    char* argv[] = {bin.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) ::fclose(out_);
  }
  // Reads output lines until one starts with the prefix; returns the rest of it.
  std::string WaitFor(const std::string& prefix) {
    char buf[4096];
    while (::fgets(buf, sizeof buf, out_) != nullptr) {
      std::string line(buf);
      lines_.push_back(line);
      if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
    return "";
  }
  int Stop(int sig) {
    ::kill(pid_, sig);
    // Drain the rest of the output so the child never blocks on a full pipe.
    WaitFor("\x01never");
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::vector<std::string> lines_;
};

TEST(Process, StartsAnnouncesServesAndStopsOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    test::TempDir home;
    Process p(home.path());
    std::string port_text = p.WaitFor("PORT: ");
    ASSERT_FALSE(port_text.empty());
    const int port = std::stoi(port_text);
    EXPECT_FALSE(port >= 8000 && port <= 8999);
    const std::string data = home.path() + "/com.velquin.app";
    EXPECT_EQ(test::ReadFile(data + "/.port"), std::to_string(port));
    EXPECT_TRUE(fs::exists(data + "/com.velquin.app.db"));
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    for (std::string path : {"/health", "/api/v1/health", "/api/health"}) {
      auto r = test::Request(port, "GET", path);
      EXPECT_EQ(r.status, 200) << path;
      EXPECT_EQ(r.body, R"({"service":"velquin-core","status":"ok"})") << path;
      EXPECT_EQ(r.Header("X-API-Deprecated"), path == "/api/health" ? "true" : "") << path;
    }
    EXPECT_EQ(p.Stop(sig), 0);
    EXPECT_FALSE(fs::exists(data + "/.port"));
    const std::string log = test::ReadFile(data + "/app.log");
    for (const char* want : {"Starting Velquin Desktop Sidecar...", "Deployment Mode: desktop",
                             "Environment: development", "Database initialized: sqlite",
                             "Shutting down desktop sidecar...", "Desktop sidecar exited"}) {
      EXPECT_NE(log.find(want), std::string::npos) << want;
    }
    // The request log goes to app.log only.
    EXPECT_NE(log.find("\"/api/v1/health\""), std::string::npos);
    for (const auto& line : p.lines()) EXPECT_EQ(line.find("\"/api/v1/health\""), std::string::npos) << line;
  }
}

TEST(Process, BadConfigurationIsFatal) {
  test::TempDir home;
  Process p(home.path(), {"DB_TYPE=postgres"});
  EXPECT_EQ(p.Stop(0), 1);
  bool seen = false;
  for (const auto& l : p.lines()) {
    seen = seen || l.find("Failed to load configuration: DB_PASSWORD is required for PostgreSQL") !=
                       std::string::npos;
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace velquin::sidecar
