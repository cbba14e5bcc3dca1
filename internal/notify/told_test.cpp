// Messages and questions sent by many calls at once at the shortest limit an administrator can
// set: a call told that it timed out sent nothing, and every message sent was told done.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/notify/notify.hpp"
#include "internal/tool/executor.hpp"
#include "internal/tool/registry.hpp"
#include "internal/tool/repository.hpp"
#include "internal/tool/test_fakes.hpp"

namespace kuvo::notify {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// For each sending tool, 48 calls run with a one-millisecond limit; afterwards the receiver's
// inbox shows which texts really arrived, and each is compared with what its call was told.
TEST(NotifyTools, ACallToldItTimedOutSentNothing) {
  auto repo = NewMemoryRepository();
  // User u1 sends 96 messages over both rounds, well below 1000, so a quota refusal cannot be
  // mistaken for a time-out.
  auto svc = NewService(repo, nullptr, nullptr, nullptr,
                        Limits{.MaxPerHour = 1000, .MaxPendingPerReceiver = 1000},
                        log::NewCaptureLogger().logger);
  tool::testing::CallsAtOnce calls;
  auto registry = tool::NewRegistry(tool::NewMemoryRepo(), nullptr);
  for (auto d : ToolSet(svc).Definitions()) {
    // Replaces the 10000 ms that the definitions carry.
    d.Tool.TimeoutMs = 1;
    ASSERT_TRUE(registry->EnsureBuiltin(Context::Background(), calls.Counted(d.Handler), true,
                                        d.Tool));
  }
  auto exec = std::make_shared<tool::Executor>(registry, nullptr, nullptr, nullptr, 10s, 1,
                                               log::NewCaptureLogger().logger);

  struct Case {
    const char* tool;
    const char* to;
    const char* text;
  };
  // Each round has its own receiver, so the inbox read after the second holds nothing from the
  // first.
  for (const Case& c : {Case{"notify.send", "u2", "Rapor hazır: "},
                        Case{"notify.ask", "u3", "Toplantıya gelir misin, "}}) {
    SCOPED_TRACE(c.tool);
    std::vector<json> inputs;
    for (int i = 0; i < 48; ++i) {
      // The index makes every text distinct, which lets the set below identify single calls.
      inputs.push_back({{"to", c.to}, {"text", c.text + std::to_string(i)}});
    }
    const std::vector<bool> told = calls.Run(*exec, c.tool, inputs, "u1");
    auto inbox = repo->List(Context::Background(), c.to, Filter{.Box = "inbox"});
    ASSERT_TRUE(inbox.has_value()) << inbox.error().Message();
    std::set<std::string> received;
    for (const Message& m : inbox->Messages) received.insert(m.Text);
    for (int i = 0; i < 48; ++i) {
      // Equality catches both mistakes: a text that arrived though its call was told otherwise,
      // and one reported done that is absent.
      EXPECT_EQ(received.contains(c.text + std::to_string(i)), told[i]) << c.tool << " " << i;
    }
  }
  exec.reset();
  calls.AwaitThreadsGone();
}

}  // namespace
}  // namespace kuvo::notify
