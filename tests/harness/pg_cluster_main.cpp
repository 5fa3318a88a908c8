// velquin_pgcluster start|stop <state-dir>: the ctest fixture that brings the
// run's PostgreSQL cluster up before the tests that need it and down after.
#include <cstdio>
#include <exception>
#include <string>

#include "tests/harness/postgres.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s start|stop <state-dir>\n", argv[0]);
    return 2;
  }
  try {
    std::string cmd = argv[1];
    if (cmd == "start") {
      velquin::test::StopPostgresCluster(argv[2]);  // a cluster left by an aborted run
      velquin::test::StartPostgresCluster(argv[2]);
    } else if (cmd == "stop") {
      velquin::test::StopPostgresCluster(argv[2]);
    } else {
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
