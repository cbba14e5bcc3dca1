#pragma once

// Fakes shared by the tests of this package.

#include <mutex>
#include <string>
#include <vector>

#include "internal/audit/audit.hpp"
#include "internal/event/event.hpp"
#include "internal/tool/executor.hpp"

namespace kuvo::tool::testing {

// Keeps every published event, in order.
class FakeBus final : public event::Bus {
 public:
  void Close() override {}
  void Publish(const Context&, event::Event ev) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(ev));
  }
  std::function<void()> Subscribe(event::Type, event::Handler) override {
    return [] {};
  }
  std::function<void()> SubscribeAll(event::Handler) override {
    return [] {};
  }

  std::vector<event::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Types() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.Type);
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<event::Event> events_;
};

// Keeps every audit entry, in order.
class FakeRecorder final : public Recorder {
 public:
  void Record(const audit::Entry& e) override {
    std::lock_guard lock(mu_);
    entries_.push_back(e);
  }
  std::vector<audit::Entry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<audit::Entry> entries_;
};

}  // namespace kuvo::tool::testing
