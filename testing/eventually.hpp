#pragma once

// Waiting on a condition that another thread makes true, for state that offers nothing to wait
// on (a record in a store, a counter of a fake): the condition is polled until it holds or a
// generous limit passes, so a busy machine slows a test down instead of failing it.

#include <chrono>
#include <future>
#include <thread>

namespace kuvo::testing {

// True as soon as pred() is; false when it still is not after the limit.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    if (pred()) return true;
  }
  return pred();
}

// True as soon as the future holds its result; false when it still does not after the limit.
template <class T>
bool Finishes(const std::future<T>& f, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return Eventually(
      [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, limit);
}

}  // namespace kuvo::testing
