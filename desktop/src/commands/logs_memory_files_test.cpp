/*
 * Calls the log, memory and file steps directly, with no page or command call in between. The log
 * tests plant app.log files in a temporary configuration folder and compare what read_app_logs
 * makes of them. Two tests start a real sidecar process: one reads the log it leaves behind, the
 * other measures its memory while it runs and after it has ended. Expected failures are compared
 * by their full text, so rewording an error breaks a test here.
 */
#include "desktop/src/commands/logs_memory_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/harness/velquin_process.hpp"
#include "tests/harness/temp_dir.hpp"

namespace velquin::commands {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The line feed belongs to the answer, so a truncated log can come back longer than kLogTailBytes.
std::string marker() { return std::string(kLogTruncatedLine) + "\n"; }

void put_log(const TempDir& config, const std::string& folder, const std::string& content) {
  fs::create_directories(config.file(folder));
  test::WriteFile(config.file(folder + "/app.log"), content);
}

// A log of up to 100,000 bytes comes back whole. A longer one is cut to its last 100,000 bytes,
// and the text through the first line feed in that tail gives way to the marker. In the second
// case the tail starts at "partial line"; dropping those 13 bytes with their line feed leaves the
// 99,987 of 'k'.
TEST(GetAppLogs, TailRules) {
  const std::string big_head(60'000, 'a');
  struct Case {
    const char* what;
    std::string log;
    std::string want;
  } cases[] = {
      {"exactly 100,000 bytes: whole, no marker", std::string(99'999, 'x') + "\n",
       std::string(99'999, 'x') + "\n"},
      // The first byte lies outside the tail, so its line feed does not count.
      {"100,001 bytes: from the second byte on", "\npartial line\n" + std::string(99'987, 'k'),
       marker() + std::string(99'987, 'k')},
      {"a tail without a line feed: decoded, no marker", "old line\n" + std::string(149'000, 'y'),
       std::string(100'000, 'y')},
      {"the only line feed is the last byte: the marker alone", std::string(150'000, 'z') + "\n",
       marker()},
      {"bad bytes in the tail are replaced",
       big_head + "\nbad \xff here\n" + std::string(50'000, 'b'),
       marker() + "bad \xEF\xBF\xBD here\n" + std::string(50'000, 'b')},
      {"a character cut at the tail's start is replaced",
       std::string(10, 'h') + "\xC3\xA9" + std::string(99'999, 'c'),
       "\xEF\xBF\xBD" + std::string(99'999, 'c')},
      {"an empty log", "", ""},
  };
  for (const auto& c : cases) {
    TempDir config;
    put_log(config, "com.velquin.app", c.log);
    auto got = read_app_logs(config.path());
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().text();
    EXPECT_EQ(got->size(), c.want.size()) << c.what;
    // Compared as a bool because EXPECT_EQ would print both strings, up to 100,000 bytes each,
    // when it fails.
    EXPECT_TRUE(*got == c.want) << c.what;
    // The 2 covers the cut character: its one leftover byte becomes the three bytes of U+FFFD, so
    // that answer is 100,002 bytes long.
    EXPECT_LE(got->size(), kLogTailBytes + marker().size() + 2) << c.what;
  }
}

// A log short enough to be read whole is decoded strictly and fails on bad bytes, whereas a
// truncated tail has them replaced.
TEST(GetAppLogs, InvalidUtf8InASmallLogFails) {
  TempDir config;
  put_log(config, "com.velquin.app", "fine\nnot \xff\xfe fine\n");
  auto got = read_app_logs(config.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "Failed to read log file: stream did not contain valid UTF-8");
}

TEST(GetAppLogs, WhichFolderIsRead) {
  {
    TempDir config;
    EXPECT_EQ(read_app_logs(config.path()).value(), kNoLogYet);
  }
  {
    TempDir config;
    put_log(config, "velquin", "velquin's\n");
    put_log(config, "zubrik", "zubrik's\n");
    EXPECT_EQ(read_app_logs(config.path()).value(), "velquin's\n");
    // Added after a first read of the same folder, so the next answer also shows that the choice
    // is made afresh on each call.
    put_log(config, "com.velquin.app", "the sidecar's\n");
    EXPECT_EQ(read_app_logs(config.path()).value(), "the sidecar's\n");
  }
  {
    TempDir config;
    put_log(config, "zubrik", "zubrik's\n");
    EXPECT_EQ(read_app_logs(config.path()).value(), "zubrik's\n");
  }
  {
    // The first that exists is the one tried, even when it is a folder.
    TempDir config;
    // Makes app.log itself a folder: it exists, but cannot be read as a log.
    fs::create_directories(config.file("velquin/app.log"));
    put_log(config, "zubrik", "zubrik's\n");
    auto got = read_app_logs(config.path());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(),
              "Failed to open log file \"" + config.file("velquin/app.log") + "\": Is a directory");
  }
}

TEST(GetAppLogs, FindsTheLogOfTheRealSidecar) {
  TempDir config;
  {
    // The block ends the sidecar's lifetime before its log is read; waiting for the port first
    // lets it get through its start.
    testing::VelquinProcess sidecar(config.path());
    ASSERT_GT(sidecar.wait_for_port(), 0);
  }
  auto got = read_app_logs(config.path());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_NE(got->find("Starting Velquin Desktop Sidecar..."), std::string::npos) << *got;
}

TEST(GetMemoryUsage, FiguresOfTheShellAndARealChild) {
  sidecar::SharedSidecarState state;
  auto alone = memory_usage(state).value();
  EXPECT_GT(alone.app_memory_bytes, 1u << 20);  // a running test binary holds more than 1 MiB
  EXPECT_EQ(alone.sidecar_memory_bytes, 0u);

  TempDir config;
  testing::VelquinProcess child(config.path());
  // Measured only once the child serves its port, so the figure is that of a running sidecar.
  ASSERT_GT(child.wait_for_port(), 0);
  (*state.lock())->child.emplace(child.pid(), [] {});
  auto both = memory_usage(state).value();
  EXPECT_GT(both.sidecar_memory_bytes, 1u << 20);
  EXPECT_LT(both.sidecar_memory_bytes, 1ull << 32);
  // A resident set is counted in whole pages, so a remainder would mean a wrong unit or factor.
  EXPECT_EQ(both.sidecar_memory_bytes % static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)), 0u);

  child.stop();  // ended and reaped
  // The state still holds the old process id; a process that is gone counts as 0 bytes, not as an
  // error.
  EXPECT_EQ(memory_usage(state).value().sidecar_memory_bytes, 0u);
}

TEST(GetMemoryUsage, APoisonedLockIsTheError) {
  sidecar::SharedSidecarState state;
  try {
    // The exception unwinds through this guard, which leaves the state poisoned for the
    // memory_usage call below.
    auto lock = state.lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  auto got = memory_usage(state);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), sidecar::kPoisonedLock);
}

TEST(WriteTextFile, ReplacesCreatesAndFails) {
  TempDir dir;
  const std::string path = dir.file("export.json");
  // Longer than the new text, so old bytes left behind by a write that does not truncate would
  // show.
  test::WriteFile(path, std::string(5000, 'o'));
  ASSERT_TRUE(write_text_file(path, "{\"new\":true}\r\n"));
  EXPECT_EQ(test::ReadFile(path), "{\"new\":true}\r\n");  // no line-end conversion
  ASSERT_TRUE(write_text_file(path, ""));
  EXPECT_EQ(fs::file_size(path), 0u);

  const std::string missing = dir.file("no/such/folder/x.txt");
  auto failed = write_text_file(missing, "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(),
            "Failed to write file \"" + missing + "\": No such file or directory");
  // A failed write must not create the missing parent folders either.
  EXPECT_FALSE(fs::exists(dir.file("no")));
}

}  // namespace
}  // namespace velquin::commands
