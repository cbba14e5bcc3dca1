#include "cmd/server/shutdown.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace kuvo::server {
namespace {

struct exitDeadline {
  std::mutex mu;
  std::condition_variable cv;
  bool disarmed = false;
  bool stopped = false;
};

// Never destroyed: the waiting thread may still hold it while the process exits.
exitDeadline& deadlineState() {
  static auto* state = new exitDeadline;
  return *state;
}

void endAtDeadline(std::chrono::steady_clock::time_point at) {
  exitDeadline& s = deadlineState();
  std::unique_lock lock(s.mu);
  if (s.cv.wait_until(lock, at, [&] { return s.disarmed; })) return;
  // The shutdown's steps end at this same deadline, so the stop line may be on its way out.
  s.cv.wait_for(lock, kStopLineGrace, [&] { return s.disarmed || s.stopped; });
  if (s.disarmed) return;
  // The lock stays held: a main thread finishing now waits in disarm instead of destroying the
  // logger under this flush.
  log::Default()->Flush();
  std::_Exit(s.stopped ? 0 : 1);
}

}  // namespace

void armExitDeadline(std::chrono::steady_clock::time_point at) {
  // Made from the thread that captured the signals, so it keeps them blocked as that thread
  // does, and a second signal still reaches the thread that waits for it.
  std::thread([at] { endAtDeadline(at); }).detach();
}

void markStopped() {
  exitDeadline& s = deadlineState();
  std::lock_guard lock(s.mu);
  s.stopped = true;
  s.cv.notify_all();
}

void disarmExitDeadline() {
  exitDeadline& s = deadlineState();
  std::lock_guard lock(s.mu);
  s.disarmed = true;
  s.cv.notify_all();
}

void shutdownWith(const Context& deadline, const log::Logger& log, closer* agent, closer* hub,
                  closer* http) {
  struct step {
    closer* c;
    const char* message;
  };
  for (const step& s : {step{agent, "ajan kapatılamadı"}, step{hub, "ws hub kapatılamadı"},
                        step{http, "http kapatılamadı"}}) {
    if (s.c == nullptr) continue;
    Error err;
    try {
      err = s.c->Close(deadline);
    } catch (const std::exception& e) {
      err = errors::New(e.what());
    }
    if (err) log.Warn(s.message, {{"err", err}});
  }
}

}  // namespace kuvo::server
