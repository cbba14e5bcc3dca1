/*
 * Checks the shutdown order: shutdownWith with closers that record their calls, and closeStack
 * through its destructor.
 */
#include "cmd/server/shutdown.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kuvo::server {
namespace {

using namespace std::chrono_literals;

TEST(ShutdownWith, ClosesInOrderAndGoesOnAfterFailures) {
  auto capture = log::NewCaptureLogger();
  std::vector<std::string> order;
  std::vector<bool> sawExpired;
  auto make = [&](std::string name, Error result, std::chrono::milliseconds work) {
    // The parameters of make are copied because they end when it returns; order and sawExpired are
    // captured by reference and outlive the closers.
    return funcCloser([&, name, result, work](const Context& ctx) {
      order.push_back(name);
      std::this_thread::sleep_for(work);
      // Read after the sleep: the agent works 80 ms against a 20 ms deadline, so it too records
      // true, and the later two start with the deadline already past.
      sawExpired.push_back(ctx.Done());
      return result;
    });
  };
  // The agent outlives the deadline; hub and HTTP are still asked, with the expired deadline.
  auto agent = make("agent", ErrDeadlineExceeded, 80ms);
  auto hub = make("hub", errors::New("hub hatası"), 0ms);
  auto httpc = make("http", Error(), 0ms);
  auto [deadline, cancel] = WithTimeout(Context::Background(), 20ms);
  shutdownWith(deadline, *capture.logger, &agent, &hub, &httpc);
  cancel();

  EXPECT_EQ(order, (std::vector<std::string>{"agent", "hub", "http"}));
  EXPECT_EQ(sawExpired, (std::vector<bool>{true, true, true}));
  std::string text = capture.sink->Text();
  EXPECT_NE(text.find("msg=\"ajan kapatılamadı\" err=\"context deadline exceeded\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("msg=\"ws hub kapatılamadı\" err=\"hub hatası\""), std::string::npos);
  // A closer that returns no error is not logged, even when it ran after the deadline.
  EXPECT_EQ(text.find("http kapatılamadı"), std::string::npos);
}

TEST(CloseStack, RunsInReverseOrderOnce) {
  // Declared outside the block, so it can be read after the stack's destructor has run the closes.
  std::vector<int> ran;
  {
    closeStack s;
    s.Push([&] { ran.push_back(1); });
    s.Push([&] { ran.push_back(2); });
    s.Push([&] { ran.push_back(3); });
  }
  EXPECT_EQ(ran, (std::vector<int>{3, 2, 1}));
}

}  // namespace
}  // namespace kuvo::server
