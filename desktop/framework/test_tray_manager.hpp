// The framework tests' side of their own system tray manager: starts the
// manager program (test_tray_manager_main.cpp) beside the test and follows
// what it shows, and clicks the real pointer somewhere. Tests only.
//
// Thread safety: main thread only, with GTK initialised.
#pragma once

#include <string>

namespace velquin::test {

class TestTrayManager {
 public:
  // Starts the manager program and waits until it owns the tray selection.
  explicit TestTrayManager(const std::string& program);
  // Stops the program; the selection goes with its connection.
  ~TestTrayManager();
  TestTrayManager(const TestTrayManager&) = delete;
  TestTrayManager& operator=(const TestTrayManager&) = delete;

  bool ready() const { return ready_; }
  // The icons the manager shows, as it last said (-1 before it said).
  int shown();

 private:
  void read_lines();
  int pid_ = -1;
  int out_ = -1;
  std::string pending_;
  bool ready_ = false;
  bool ended_ = false;
  int shown_ = -1;
};

// Presses and releases `button` at (x, y) of the screen with the real pointer
// (XTest), so whatever is there gets the events a user's click makes.
void click_at(int x, int y, unsigned button);

}  // namespace velquin::test
