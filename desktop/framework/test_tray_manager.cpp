// The tests' side of their tray manager, kept apart because Xlib's macros
// clash with the framework's names.
#include "desktop/framework/test_tray_manager.hpp"

#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/harness/waits.hpp"

namespace velquin::test {

// Does not throw when the program cannot be started or never gets ready: `ready_` just stays
// false, so a test has to look at ready() first.
TestTrayManager::TestTrayManager(const std::string& program) {
  gchar* argv[] = {const_cast<gchar*>(program.c_str()), nullptr};
  GPid pid = 0;
  // The child is left unreaped so that the destructor's waitpid can collect it. Only its standard
  // output is piped.
  if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                                &pid, nullptr, &out_, nullptr, nullptr))
    return;
  pid_ = pid;
  // With a non-blocking pipe, read_lines() returns at once when nothing is there, so the loop
  // below can keep to its deadline.
  fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
  auto end = std::chrono::steady_clock::now() + kSafetyNet;
  while (!ready_ && !ended_ && std::chrono::steady_clock::now() < end) {
    read_lines();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TestTrayManager::~TestTrayManager() {
  // The guard matters: after a failed start `pid_` is -1, and kill(-1, ...) would signal every
  // process it may.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

// Takes what the pipe holds and handles whole lines only. From "ready\nshown 2\nsho" it sets
// `ready_` and a count of 2, and keeps "sho" until the rest arrives.
void TestTrayManager::read_lines() {
  char buf[256];
  ssize_t n;
  while ((n = read(out_, buf, sizeof buf)) > 0) pending_.append(buf, std::size_t(n));
  // The program has gone (or never ran): no line will come.
  if (n == 0) ended_ = true;
  std::size_t nl;
  while ((nl = pending_.find('\n')) != std::string::npos) {
    std::string line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    if (line == "ready") ready_ = true;
    if (line.starts_with("shown ")) shown_ = std::stoi(line.substr(6));
  }
}

int TestTrayManager::shown() {
  if (out_ >= 0) read_lines();
  return shown_;
}

// XFlush sends the events but does not wait for their effect, so the caller must let the main loop
// run before checking the result.
void click_at(int x, int y, unsigned button) {
  Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeMotionEvent(d, DefaultScreen(d), x, y, 0);
  XTestFakeButtonEvent(d, button, True, 0);
  XTestFakeButtonEvent(d, button, False, 0);
  XFlush(d);
}

}  // namespace velquin::test
