#include <cstdio>
#include <exception>

#include "cmd/server/run.hpp"

int main() {
  kuvo::Error err;
  try {
    err = kuvo::server::run();
  } catch (const std::exception& e) {
    err = kuvo::errors::New(e.what());
  }
  if (err) {
    std::fprintf(stderr, "kuvo-ai: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
