#pragma once

#include <thread>

#include "pkg/ctx/context.hpp"

namespace kuvo::server {

// Captures SIGINT and SIGTERM for the whole process: the first one ends the run context. Once
// Release has been called, the next signal gets the platform's default action, so a second
// signal during shutdown ends the process at once.
class SignalCapture {
 public:
  // Must run before any other thread starts, so every thread inherits the blocked mask.
  explicit SignalCapture(const Context& parent);
  ~SignalCapture();
  SignalCapture(const SignalCapture&) = delete;
  SignalCapture& operator=(const SignalCapture&) = delete;

  const Context& RunContext() const { return ctx_; }
  // Hands the signals back to the default action. Safe to call more than once.
  void Release();

 private:
  Context ctx_;
  CancelFunc cancel_;
};

}  // namespace kuvo::server
