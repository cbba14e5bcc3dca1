#pragma once

// An executor for tests that counts the work handed to it: either passes it on to another
// executor or holds it until the test runs it, so a test can see that work went to the
// executor (and how often) rather than to a thread started for it.

#include <deque>
#include <memory>
#include <mutex>

#include "pkg/ctx/worker_pool.hpp"

namespace kuvo::testing {

class CountingExecutor final : public Executor {
 public:
  // Null: every task is held until RunHeld.
  explicit CountingExecutor(std::shared_ptr<Executor> next = nullptr) : next_(std::move(next)) {}

  void Post(Task task) override {
    {
      std::lock_guard lock(mu_);
      ++posted_;
      if (!next_) {
        held_.push_back(std::move(task));
        return;
      }
    }
    next_->Post(std::move(task));
  }

  int Posted() const {
    std::lock_guard lock(mu_);
    return posted_;
  }

  // Runs the held tasks on the calling thread, those they post included; returns how many ran.
  int RunHeld() {
    int ran = 0;
    for (;;) {
      Task task;
      {
        std::lock_guard lock(mu_);
        if (held_.empty()) return ran;
        task = std::move(held_.front());
        held_.pop_front();
      }
      task();
      ++ran;
    }
  }

 private:
  const std::shared_ptr<Executor> next_;
  mutable std::mutex mu_;
  std::deque<Task> held_;
  int posted_ = 0;
};

}  // namespace kuvo::testing
