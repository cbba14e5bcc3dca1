#include <cstdio>
#include <exception>

#include "cmd/server/run.hpp"
#include "cmd/server/shutdown.hpp"
#include "internal/storage/storage.hpp"
#include "pkg/log/log.hpp"

int main() {
  kuvo::storage::DropCounterFile();
  kuvo::Error err;
  try {
    err = kuvo::server::run();
  } catch (const std::exception& e) {
    err = kuvo::errors::New(e.what());
  }
  // Everything run opened is closed: the shutdown's deadline no longer needs to end the process.
  kuvo::server::disarmExitDeadline();
  // The log holds lines back for a moment; none may be lost on the way out.
  kuvo::log::Default()->Flush();
  if (err) {
    std::fprintf(stderr, "kuvo-ai: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
