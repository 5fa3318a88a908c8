#include "sidecar.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <set>

#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/sqlite_reader.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/velquin_process.hpp"

namespace velquin::sidecar {
namespace {

using base::log::Capture;
namespace fs = std::filesystem;

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
}

// Starts the sidecar on `home` until it has announced its port; the lines
// before the port line, and the port (-1 when the output ended first).
int StartToPort(testing::VelquinProcess& p, std::vector<std::string>* before = nullptr) {
  while (auto line = p.next_line()) {
    if (line->starts_with("PORT: ")) return std::atoi(line->c_str() + 6);
    if (before != nullptr) before->push_back(*line);
  }
  return -1;
}

// The data folder of `home` with its database, made by a first start.
std::string MadeDatabase(const test::TempDir& home) {
  testing::VelquinProcess p(home.path());
  EXPECT_GT(StartToPort(p), 0);
  EXPECT_EQ(p.stop(), 0);
  return home.file("com.velquin.app");
}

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
    if (taken.contains(port))
      return base::fail("listen tcp " + host + ":" + port + ": bind: Address already in use");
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
      {"8080",
       {"8080"},
       {8123, 40000},
       40000,
       {"127.0.0.1:8080", "127.0.0.1:0", "127.0.0.1:0"},
       1,
       true},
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
      if (line.starts_with("OS allocated port ") &&
          line.ends_with(" (starts with 8). Retrying for a different port..."))
        ++redraws;
      if (line.starts_with("Port 127.0.0.1:" + c.port + " is already in use (") &&
          line.ends_with("). Falling back to a dynamic port..."))
        ++fallbacks;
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
    EXPECT_EQ(static_cast<long long>(fs::file_size(log + ".old")), c.rotated ? c.size : 5)
        << c.size;
  }
  test::TempDir tmp;
  rotateLogFileIfNeeded(tmp.file("missing.log"));  // no file: nothing happens
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// The mode given to open applies only to a new file: logs left with a wider
// one kept it, and the log holds request paths and error answers.
TEST(Logging, LogFilesArePrivateEvenWhenTheyExisted) {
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
    EXPECT_EQ(ModeOf(log), 0600u) << existed;
    if (existed) {
      EXPECT_EQ(ModeOf(log + ".old"), 0600u);
      EXPECT_EQ(test::ReadFile(log), "earlier\n");
    }
  }
}

TEST(Process, StartsAnnouncesServesAndStopsOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    test::TempDir home;
    testing::VelquinProcess p(home.path());
    // Every line the program prints is kept, to show where its request log goes.
    std::vector<std::string> lines;
    int port = -1;
    while (auto line = p.next_line()) {
      lines.push_back(*line);
      if (line->starts_with("PORT: ")) {
        port = std::atoi(line->c_str() + 6);
        break;
      }
    }
    ASSERT_GT(port, 0);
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
    EXPECT_EQ(p.stop(sig), 0);
    for (auto& line : p.read_to_end()) lines.push_back(std::move(line));
    EXPECT_FALSE(fs::exists(data + "/.port"));
    const std::string log = test::ReadFile(data + "/app.log");
    for (const char* want : {"Starting Velquin Desktop Sidecar...", "Deployment Mode: desktop",
                             "Environment: development", "Database initialized: sqlite",
                             "Shutting down desktop sidecar...", "Desktop sidecar exited"}) {
      EXPECT_NE(log.find(want), std::string::npos) << want;
    }
    // The request log goes to app.log only.
    EXPECT_NE(log.find("\"/api/v1/health\""), std::string::npos);
    for (const auto& line : lines)
      EXPECT_EQ(line.find("\"/api/v1/health\""), std::string::npos) << line;
  }
}

// A start after a crash mid-import announces its port before it takes back
// what the import left: the clean-up waits for the file, which another
// program reads until the port line is out.
TEST(Process, ListensBeforeRemovingWhatAnUnfinishedImportLeft) {
  test::TempDir home;
  const std::string db = MadeDatabase(home) + "/com.velquin.app.db";
  const std::string left =
      "SELECT (SELECT COUNT(*) FROM collections) + (SELECT COUNT(*) FROM requests)";
  {
    auto conn = base::sqlite::Connection::open(db);
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->run(
        "INSERT INTO collections (id, user_id, name) VALUES ('c', 'importing:0d1e', 'Imported');"
        "INSERT INTO requests (id, collection_id, user_id, name, method, url) VALUES "
        "('r', 'c', 'u', 'R', 'GET', 'http://127.0.0.1/')"));
  }
  test::SQLiteReader reader(db);
  testing::VelquinProcess p(home.path());
  std::vector<std::string> before;
  ASSERT_GT(StartToPort(p, &before), 0);
  for (const auto& line : before)
    ASSERT_EQ(line.find("unfinished import"), std::string::npos) << line;
  reader.Release();
  EXPECT_EQ(p.wait_for_text("Removed what "), "1 unfinished import(s) had stored\n");
  EXPECT_EQ(p.stop(), 0);
  auto conn = base::sqlite::Connection::open(db);
  ASSERT_TRUE(conn);
  auto rows = (*conn)->fetch(left);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->rows[0][0].AsInt64(), 0);
}

// The database file and the data folder lose what group and others may do,
// and keep what the user took away: a read-only file stays so, and a write
// then says why it failed.
TEST(Process, ModesAreNarrowedNeverWidened) {
  struct Case {
    unsigned file, folder, want_file, want_folder;
  } cases[] = {
      {0400, 0500, 0400, 0500},
      {0440, 0755, 0400, 0700},
      {0644, 0700, 0600, 0700},
      {0600, 0755, 0600, 0700},
  };
  for (const auto& c : cases) {
    test::TempDir home;
    const std::string data = MadeDatabase(home), db = data + "/com.velquin.app.db";
    ASSERT_EQ(::chmod(db.c_str(), c.file), 0);
    ASSERT_EQ(::chmod(data.c_str(), c.folder), 0);
    testing::VelquinProcess p(home.path());
    const int port = StartToPort(p);
    ASSERT_GT(port, 0);
    EXPECT_EQ(ModeOf(db), c.want_file) << std::oct << c.file;
    EXPECT_EQ(ModeOf(data), c.want_folder) << std::oct << c.folder;
    const auto r = test::CallJSON(
        port, "POST", "/api/v1/collections?user_id=00000000-0000-0000-0000-000000000001",
        R"({"name":"c"})");
    if (c.want_file & 0200) {
      EXPECT_EQ(r.status, 201) << r.body;
    } else {
      EXPECT_EQ(r.status, 500) << r.body;
      EXPECT_TRUE(r.json().value("error", "").ends_with(": the database file is read-only"))
          << r.body;
    }
    EXPECT_EQ(p.stop(), 0);
    ::chmod(data.c_str(), 0700);
  }
}

TEST(Process, BadConfigurationIsFatal) {
  test::TempDir home;
  testing::VelquinProcess p(home.path(), {"DB_TYPE=postgres"});
  EXPECT_EQ(p.wait_exit(), 1);
  bool seen = false;
  for (const auto& l : p.read_to_end()) {
    seen = seen || l.find("Failed to load configuration: DB_PASSWORD is required for PostgreSQL") !=
                       std::string::npos;
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace velquin::sidecar
