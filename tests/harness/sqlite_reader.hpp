// Another program reading a SQLite file, for tests of what this process does
// while the file is locked from outside: the sqlite3 shell in a read
// transaction, keeping the file's shared lock until the test lets it go. The
// shell then waits for input on a pipe that only Release (or the end of
// scope) closes, so the test alone decides how long the lock is held. Used
// from one thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/harness/waits.hpp"

namespace velquin::test {

class SQLiteReader {
 public:
  // Returns once the shell holds the lock; throws when it did not take it
  // within kSafetyNet.
  explicit SQLiteReader(const std::string& path) {
    const std::string held = path + ".held";
    std::filesystem::remove(held);
    // The commands given with -cmd run before the shell reads its input.
    const std::string cmd =
        "exec sqlite3 -bail -cmd 'BEGIN' -cmd 'SELECT count(*) FROM sqlite_master' "
        "-cmd \".shell touch '" +
        held + "'\" '" + path + "' >/dev/null 2>&1";
    // "e": a child the test starts meanwhile must not hold the pipe open.
    shell_ = ::popen(cmd.c_str(), "we");
    if (shell_ == nullptr) throw std::runtime_error("cannot start the sqlite3 shell");
    if (!WaitUntil([&] { return std::filesystem::exists(held); })) {
      Release();
      throw std::runtime_error("the sqlite3 shell did not take the read lock of " + path);
    }
  }
  ~SQLiteReader() { Release(); }
  SQLiteReader(const SQLiteReader&) = delete;
  SQLiteReader& operator=(const SQLiteReader&) = delete;

  // Ends the input, so the shell ends and its transaction with it; returns
  // once the shell has exited and the lock is gone.
  void Release() {
    if (shell_ != nullptr) (void)::pclose(shell_);
    shell_ = nullptr;
  }

 private:
  std::FILE* shell_ = nullptr;
};

}  // namespace velquin::test
