// The program the shell plugin's tests start beside the test binary.
//   (no argument)  print the added variable and a second line, one line on
//                  standard error, a last line without line end; exit 3
//   sleep          wait until killed
//   parent         start "sleep" beside itself, print "child=PID", wait until killed
//   flood N        print N lines of 100 bytes
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/framework/plugins/shell/shell.hpp"

int main(int argc, char** argv) {
  using namespace velquin::framework::shell;
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode.empty()) {
    const char* value = std::getenv("VELQUIN_TEST_VALUE");
    std::printf("value=%s\nsecond line\r\n", value ? value : "(unset)");
    std::fflush(stdout);
    std::fprintf(stderr, "to stderr\n");
    std::printf("no line end");
    return 3;
  }
  if (mode == "sleep") {
    for (;;) pause();
  }
  if (mode == "parent") {
    auto command = Command::sidecar("shell_test_child");
    if (!command) return 2;
    command->args({"sleep"});
    auto spawned = command->spawn();
    if (!spawned) return 2;
    std::printf("child=%d\n", spawned->second.pid());
    std::fflush(stdout);
    for (;;) pause();
  }
  if (mode == "flood" && argc > 2) {
    std::string line(99, 'x');
    for (long i = std::atol(argv[2]); i > 0; --i) std::printf("%s\n", line.c_str());
    return 0;
  }
  return 1;
}
