#pragma once

// Fakes shared by the tests of this package.

#include <mutex>
#include <string>
#include <vector>

#include "internal/audit/audit.hpp"
#include "internal/event/event.hpp"
#include "internal/event/recording_bus.hpp"
#include "internal/tool/executor.hpp"

namespace kuvo::tool::testing {

// Keeps every published event, in order.
using FakeBus = event::testing::RecordingBus;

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
