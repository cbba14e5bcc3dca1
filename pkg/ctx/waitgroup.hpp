#pragma once

// Background work an owner's Close waits for, up to its context. Each piece of work holds the
// group (a std::shared_ptr) besides its owner and reports Done only after letting go of the
// owner: once Wait has seen every piece report, none can still end up destroying the owner (and
// what it holds, such as a store) later on its own thread, after the caller went on to close
// that store or while the process is exiting.

#include <condition_variable>
#include <memory>
#include <mutex>

#include "pkg/ctx/context.hpp"

namespace kuvo {

class WaitGroup : public std::enable_shared_from_this<WaitGroup> {
 public:
  void Add();
  void Done();
  // True once no work is under way; false when ctx ended first.
  bool Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable done_;
  int running_ = 0;
};

}  // namespace kuvo
