#include "cmd/server/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>

namespace kuvo::server {
namespace {

std::atomic<bool> g_released{false};

sigset_t captured() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void defaultAction(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t set = captured();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

}  // namespace

SignalCapture::SignalCapture(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  sigset_t set = captured();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The waiter lives as long as the process: sigwait cannot be interrupted portably, and a
  // process that is exiting needs no clean stop of it.
  std::thread([set, cancel = cancel_] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (g_released.load()) defaultAction(sig);
      cancel();
    }
  }).detach();
}

SignalCapture::~SignalCapture() { Release(); }

void SignalCapture::Release() { g_released.store(true); }

}  // namespace kuvo::server
