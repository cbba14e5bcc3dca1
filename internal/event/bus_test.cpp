/*
 * Drives MemoryBus through its public calls and checks what handlers receive, in which order, and
 * what is logged. A typical case subscribes, publishes from the test thread, closes the bus and
 * only then looks at the results. That order matters: handlers run on the dispatcher thread, and a
 * first Close made outside a handler returns once the queue is drained, so plain variables written
 * by handlers can then be read without a lock. Latches hold the dispatcher, or report its
 * progress, where a case needs it at a known point.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <thread>

#include "internal/event/event.hpp"

namespace kuvo::event {
namespace {

using ::testing::ElementsAre;

// Records what handlers saw; safe to read after the bus is closed.
struct Recorder {
  std::mutex mu;
  std::vector<Event> events;

  // The returned lambda keeps a bare pointer to this recorder, so the recorder must live until the
  // bus has run its last handler. Cases that declare it after the bus rely on calling Close before
  // they return.
  Handler handler() {
    return [this](const Context&, const Event& ev) {
      std::lock_guard lock(mu);
      events.push_back(ev);
    };
  }
  std::vector<std::string> types() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const Event& e : events) out.push_back(e.Type);
    return out;
  }
};

Event ev(std::string type) { return Event{.Type = std::move(type)}; }

TEST(MemoryBusTest, QueueSizeDefaultsTo256) {
  const std::pair<int, std::size_t> cases[] = {{0, 256}, {-3, 256}, {1, 1}, {10, 10}};
  for (const auto& [size, want] : cases) {
    auto bus = NewMemoryBus(log::NewCaptureLogger().logger, size);
    EXPECT_EQ(bus->capacity(), want) << size;
    bus->Close();
  }
}

TEST(MemoryBusTest, ZeroTimeIsFilledAtPublishAndASetTimeIsKept) {
  auto bus = NewMemoryBus(log::NewCaptureLogger().logger, 0);
  Recorder rec;
  bus->SubscribeAll(rec.handler());
  const timefmt::Time given = timefmt::Time{} + std::chrono::seconds(1700000000);
  const timefmt::Time before = std::chrono::system_clock::now();
  bus->Publish(Context::Background(), ev("A"));
  bus->Publish(Context::Background(), Event{.Type = "B", .At = given});
  bus->Close();
  const timefmt::Time after = std::chrono::system_clock::now();
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_GE(rec.events[0].At, before);
  EXPECT_LE(rec.events[0].At, after);
  EXPECT_EQ(rec.events[1].At, given);
}

TEST(MemoryBusTest, FullQueueDropsTheEventWithAWarningNamingItsType) {
  log::Capture logs = log::NewCaptureLogger();
  // With room for one event, Second fills the queue and Third meets size 1 >= capacity 1.
  auto bus = NewMemoryBus(logs.logger, 1);
  std::latch entered(1);
  std::latch release(1);
  Recorder rec;
  bus->SubscribeAll([&](const Context& ctx, const Event& e) {
    if (e.Type == "First") {
      // Signals that First has left the queue, then holds the dispatcher inside the handler so
      // that nothing else is taken out.
      entered.count_down();
      release.wait();
    }
    rec.handler()(ctx, e);
  });

  bus->Publish(Context::Background(), ev("First"));
  entered.wait();  // First is being handled, so the queue is empty again
  bus->Publish(Context::Background(), ev("Second"));  // waits in the queue
  bus->Publish(Context::Background(), ev("Third"));   // no room
  // Must come before Close, which waits for the dispatcher that First is still holding.
  release.count_down();
  bus->Close();

  EXPECT_THAT(rec.types(), ElementsAre("First", "Second"));
  EXPECT_THAT(logs.sink->Lines(),
              ElementsAre(::testing::EndsWith("level=WARN msg=\"event dropped: queue full\" "
                                              "type=Third")));
}

TEST(MemoryBusTest, EventsAreDeliveredInQueueOrderToAllThenTypeHandlers) {
  auto bus = NewMemoryBus(log::NewCaptureLogger().logger, 0);
  std::mutex mu;
  std::vector<std::string> seen;
  // Registered before the catch-all handler, yet expected after it: dispatch collects the all_
  // handlers first, so the kind of subscription decides, not the order of registration.
  bus->Subscribe("B", [&](const Context&, const Event& e) {
    std::lock_guard lock(mu);
    seen.push_back("typeB:" + e.Type);
  });
  bus->SubscribeAll([&](const Context&, const Event& e) {
    std::lock_guard lock(mu);
    seen.push_back("all:" + e.Type);
  });
  for (const char* t : {"A", "B", "C", "B"}) bus->Publish(Context::Background(), ev(t));
  bus->Close();
  EXPECT_THAT(seen,
              ElementsAre("all:A", "all:B", "typeB:B", "all:C", "all:B", "typeB:B"));
}

TEST(MemoryBusTest, ThrowingHandlerIsLoggedAndDispatchGoesOn) {
  log::Capture logs = log::NewCaptureLogger();
  auto bus = NewMemoryBus(logs.logger, 0);
  int calls = 0;
  bus->SubscribeAll([&](const Context&, const Event& e) {
    ++calls;
    if (e.Type == "Boom") throw std::runtime_error("kaboom");
    if (e.Type == "Odd") throw 42;
  });
  Recorder after;
  bus->SubscribeAll(after.handler());  // registered later: runs after the thrower

  bus->Publish(Context::Background(), ev("Boom"));
  bus->Publish(Context::Background(), ev("Odd"));
  bus->Publish(Context::Background(), ev("Fine"));
  bus->Close();

  EXPECT_EQ(calls, 3);
  EXPECT_THAT(after.types(), ElementsAre("Boom", "Odd", "Fine"));
  EXPECT_THAT(logs.sink->Lines(),
              ElementsAre(::testing::EndsWith(
                              "level=ERROR msg=\"event handler panic\" type=Boom panic=kaboom"),
                          ::testing::EndsWith("level=ERROR msg=\"event handler panic\" "
                                              "type=Odd panic=\"unknown exception\"")));
}

TEST(MemoryBusTest, PublishAfterCloseIsSilentAndSecondCloseReturns) {
  log::Capture logs = log::NewCaptureLogger();
  // Size 1 gives the silence a meaning: were Late events still queued, the first would stay there
  // and the second would log a drop, since the dispatcher has finished.
  auto bus = NewMemoryBus(logs.logger, 1);
  Recorder rec;
  bus->SubscribeAll(rec.handler());
  bus->Close();
  for (int i = 0; i < 3; ++i) bus->Publish(Context::Background(), ev("Late"));
  bus->Close();
  EXPECT_TRUE(rec.types().empty());
  EXPECT_TRUE(logs.sink->Lines().empty());
}

TEST(MemoryBusTest, CloseReturnsOnlyAfterQueuedEventsAreDelivered) {
  auto bus = NewMemoryBus(log::NewCaptureLogger().logger, 0);
  std::latch release(1);
  Recorder rec;
  bus->SubscribeAll([&](const Context& ctx, const Event& e) {
    // Holding event 0 lets the others pile up; all 20 fit in the default 256, so none is dropped.
    if (e.Type == "0") release.wait();
    rec.handler()(ctx, e);
  });
  for (int i = 0; i < 20; ++i) bus->Publish(Context::Background(), ev(std::to_string(i)));
  // The release comes from another thread because this one goes on into Close, which cannot return
  // before event 0 is let go.
  std::jthread releaser([&] { release.count_down(); });
  bus->Close();
  EXPECT_EQ(rec.types().size(), 20u);
}

TEST(MemoryBusTest, UnsubscribeRemovesExactlyThatHandler) {
  auto bus = NewMemoryBus(log::NewCaptureLogger().logger, 0);
  Recorder typed1, typed2, all;
  auto off1 = bus->Subscribe("T", typed1.handler());
  bus->Subscribe("T", typed2.handler());
  auto offAll = bus->SubscribeAll(all.handler());
  bus->Publish(Context::Background(), ev("T"));
  // Removal takes effect for events dispatched after it; Close-free sync point: a probe event.
  std::latch probe(1);
  bus->Subscribe("Probe", [&](const Context&, const Event&) { probe.count_down(); });
  bus->Publish(Context::Background(), ev("Probe"));
  // Events are handled one at a time in queue order, so T is finished once Probe arrives. The
  // catch-all handler runs before the Probe handler, so it has recorded Probe before it is
  // removed.
  probe.wait();
  off1();
  off1();  // a second call changes nothing
  offAll();
  bus->Publish(Context::Background(), ev("T"));
  bus->Close();
  EXPECT_THAT(typed1.types(), ElementsAre("T"));
  EXPECT_THAT(typed2.types(), ElementsAre("T", "T"));
  EXPECT_THAT(all.types(), ElementsAre("T", "Probe"));
}

TEST(MemoryBusTest, HandlersRunOnTheDispatcherWithAFiveSecondContextCancelledAfterwards) {
  auto bus = NewMemoryBus(log::NewCaptureLogger().logger, 0);
  std::optional<Context> seen;
  std::thread::id handler_thread;
  bool live_during_call = false;
  std::chrono::steady_clock::duration budget{};
  bus->SubscribeAll([&](const Context& ctx, const Event&) {
    // A copy, so that the state of the context can be checked after the call has ended.
    seen = ctx;
    handler_thread = std::this_thread::get_id();
    live_during_call = !ctx.Done();
    // Without a deadline the budget stays zero and fails the check for more than 0 s. The deadline
    // is set before the handler starts, so at most 5 s are left here.
    if (auto d = ctx.Deadline()) budget = *d - std::chrono::steady_clock::now();
  });
  bus->Publish(Context::Background(), ev("A"));
  bus->Close();
  ASSERT_TRUE(seen.has_value());
  EXPECT_NE(handler_thread, std::this_thread::get_id());
  EXPECT_TRUE(live_during_call);
  EXPECT_GT(budget, std::chrono::seconds(0));
  EXPECT_LE(budget, std::chrono::seconds(5));
  EXPECT_TRUE(seen->Done());
  EXPECT_TRUE(errors::Is(seen->Err(), ErrCanceled));
}

TEST(MemoryBusTest, NullLoggerFallsBackToTheDefault) {
  log::Capture logs = log::NewCaptureLogger();
  log::SetDefault(logs.logger);
  auto bus = NewMemoryBus(nullptr, 0);
  bus->SubscribeAll([](const Context&, const Event&) { throw std::runtime_error("x"); });
  bus->Publish(Context::Background(), ev("A"));
  bus->Close();
  // Reset only after Close: the exception is logged on the dispatcher, which looks up the default
  // logger at that moment.
  log::SetDefault(nullptr);
  EXPECT_TRUE(logs.sink->Contains("msg=\"event handler panic\" type=A panic=x"));
}

TEST(MemoryBusTest, CloseFromAHandlerDoesNotHang) {
  Recorder rec;  // outlives the bus, whose destructor waits for the dispatcher
  auto bus = NewMemoryBus(log::NewCaptureLogger().logger, 0);
  bus->SubscribeAll([&](const Context& ctx, const Event& e) {
    rec.handler()(ctx, e);
    if (e.Type == "Stop") bus->Close();
  });
  bus->Publish(Context::Background(), ev("Stop"));
  bus->Publish(Context::Background(), ev("Queued"));
  bus->Close();
  // Only the first entry is certain. Queued is lost if the handler closes the bus before it is
  // published, and this thread's Close returns at once if the handler closed first; Stop is
  // recorded before that.
  EXPECT_EQ(rec.types().front(), "Stop");
}

}  // namespace
}  // namespace kuvo::event
