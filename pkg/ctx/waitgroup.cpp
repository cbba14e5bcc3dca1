#include "pkg/ctx/waitgroup.hpp"

namespace kuvo {

void WaitGroup::Add() {
  std::lock_guard lock(mu_);
  ++running_;
}

void WaitGroup::Done() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) done_.notify_all();
}

bool WaitGroup::Wait(const Context& ctx) {
  // The wake-up may still run on the thread that ends ctx after Wait returned.
  auto stop = ctx.AfterFunc([self = shared_from_this()] {
    std::lock_guard lock(self->mu_);
    self->done_.notify_all();
  });
  bool finished = false;
  {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return running_ == 0 || ctx.Done(); });
    finished = running_ == 0;
  }
  stop();
  return finished;
}

}  // namespace kuvo
