/*
 * Publish appends to one mutex-guarded vector, which Events and Types copy out and Clear empties,
 * so a test may look while other threads still publish. Close and both Subscribe calls have no
 * effect.
 */
#pragma once

// A bus for tests: keeps every published event in order and dispatches nothing.

#include <mutex>
#include <string>
#include <vector>

#include "internal/event/event.hpp"

namespace kuvo::event::testing {

class RecordingBus final : public Bus {
 public:
  void Close() override {}
  // Unlike MemoryBus, leaves a zero At as it is and still accepts events after Close.
  void Publish(const Context&, Event ev) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(ev));
  }
  std::function<void()> Subscribe(Type, Handler) override {
    return [] {};
  }
  std::function<void()> SubscribeAll(Handler) override {
    return [] {};
  }

  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Types() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Event& e : events_) out.push_back(e.Type);
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace kuvo::event::testing
