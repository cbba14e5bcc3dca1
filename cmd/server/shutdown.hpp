#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "pkg/ctx/context.hpp"
#include "pkg/log/log.hpp"

namespace kuvo::server {

// Something the shutdown closes under the shared deadline: the agent, the hub, the HTTP server.
class closer {
 public:
  virtual ~closer() = default;
  virtual Error Close(const Context& ctx) = 0;
};

// A closer that forwards to a function, for services whose Close has another shape.
class funcCloser : public closer {
 public:
  explicit funcCloser(std::function<Error(const Context&)> fn) : fn_(std::move(fn)) {}
  Error Close(const Context& ctx) override { return fn_ ? fn_(ctx) : Error(); }

 private:
  std::function<Error(const Context&)> fn_;
};

// Closes agent, hub and HTTP server in that order under the one deadline; a failing closer is
// logged and the next one still runs, even after the deadline has passed.
void shutdownWith(const Context& deadline, const log::Logger& log, closer* agent, closer* hub,
                  closer* http);

// The shutdown's deadline for the whole process. A call into a peer that does not follow its
// context (a database that stopped answering holds its socket until the driver's own time-out)
// can outlast the deadline, and so can the closes that wait for such calls after it; at `at`
// the process ends whatever still runs. When the stop line is not out yet, it is given
// kStopLineGrace to be written; the exit code is 0 once it was, 1 otherwise. Armed once, from
// the thread that runs the shutdown.
void armExitDeadline(std::chrono::steady_clock::time_point at);
// The stop line is out: from here on, ending at the deadline is a clean stop.
void markStopped();
// Everything was closed in time: the process ends on its own.
void disarmExitDeadline();
inline constexpr std::chrono::milliseconds kStopLineGrace{500};

// The closes registered during start-up; they run in reverse order of registration when the
// stack is destroyed, so every exit from run closes what was opened.
class closeStack {
 public:
  closeStack() = default;
  closeStack(const closeStack&) = delete;
  closeStack& operator=(const closeStack&) = delete;
  ~closeStack() { RunAll(); }

  void Push(std::function<void()> fn) { closes_.push_back(std::move(fn)); }
  void RunAll() {
    while (!closes_.empty()) {
      auto fn = std::move(closes_.back());
      closes_.pop_back();
      if (fn) fn();
    }
  }

 private:
  std::vector<std::function<void()>> closes_;
};

}  // namespace kuvo::server
