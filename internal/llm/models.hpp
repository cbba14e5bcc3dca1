#pragma once

// The backend's model list fetched once for everyone who asks while a fetch is under way: a
// silent backend then costs one call and one thread, however many ask.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/llm/llm.hpp"
#include "pkg/ctx/context.hpp"

namespace kuvo::llm {

using ModelList = kuvo::Result<std::vector<ModelInfo>>;

class SharedModelList {
 public:
  using Done = std::move_only_function<void(const ModelList&)>;

  // Fetches through provider on a thread of its own; ending base ends a fetch under way.
  SharedModelList(std::shared_ptr<Provider> provider, const Context& base);
  // Ends the fetch under way and waits for its thread. No Join or List may still be running.
  ~SharedModelList();
  SharedModelList(const SharedModelList&) = delete;
  SharedModelList& operator=(const SharedModelList&) = delete;

  // done gets the answer of the fetch under way, or of one started now when there is none, or
  // ctx's error when ctx ends first. It runs once, on the fetch's thread or on the thread that
  // ends ctx (this one when ctx has ended), and must not block. A fetch that nobody waits for
  // any more is ended.
  void Join(const Context& ctx, Done done);
  // Join, waiting for the answer.
  ModelList List(const Context& ctx);

 private:
  struct waiter {
    Done done;
    std::function<bool()> unwatch;  // stops watching the waiter's context; empty until set
  };

  void run();
  ModelList fetch(const Context& ctx);
  void leave(std::uint64_t id, const Error& why);

  std::shared_ptr<Provider> provider_;
  Context base_;
  CancelFunc close_;

  std::mutex mu_;
  std::map<std::uint64_t, waiter> waiters_;
  std::uint64_t next_id_ = 0;
  bool running_ = false;     // a fetch thread is under way
  bool abandoned_ = false;   // its fetch was ended for want of waiters
  CancelFunc cancel_fetch_;  // of the fetch under way
  std::thread thread_;
};

}  // namespace kuvo::llm
