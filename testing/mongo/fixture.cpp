// The database fixture of a ctest run: `start <dir>` brings up one MongoDB test server for every
// test process of the run (it ends with ctest at the latest), `stop <dir>` ends it.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string_view>

#include "testing/mongo_server.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s start|stop <state dir>\n", argv[0]);
    return 2;
  }
  const std::string_view what = argv[1];
  try {
    if (what == "start") {
      // ctest runs this directly, so the parent is the run the server must not outlive.
      kuvo::testing::StartSharedServer(argv[2], static_cast<int>(getppid()));
      return 0;
    }
    if (what == "stop") {
      kuvo::testing::StopSharedServer(argv[2]);
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: %s start|stop <state dir>\n", argv[0]);
  return 2;
}
