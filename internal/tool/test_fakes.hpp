#pragma once

// Fakes shared by the tests of this package.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/audit/audit.hpp"
#include "internal/event/event.hpp"
#include "internal/event/recording_bus.hpp"
#include "internal/tool/executor.hpp"
#include "internal/tool/registry.hpp"
#include "internal/tool/repository.hpp"

namespace kuvo::tool::testing {

// A handler is bound to exactly this name: a built-in record of that name can run.
inline bool Bound(const Registry& reg, std::string_view name) {
  Tool t;
  t.Name = std::string(name);
  t.Kind = "builtin";
  return reg.ExecutableTool(&t);
}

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

// The records of a MemoryRepo, whose name lookups take `delay` once it is set, as a database
// under faults may; it notes when the last of them began and ended. Set and read between calls,
// from the thread that makes them.
class SlowLookups final : public Repository {
 public:
  Error Create(const Context& c, const Tool& t) override { return inner->Create(c, t); }
  ::kuvo::Result<Tool> Get(const Context& c, std::string_view id) override {
    return inner->Get(c, id);
  }
  ::kuvo::Result<Tool> GetByName(const Context& c, std::string_view name) override {
    began = Context::Clock::now();
    std::this_thread::sleep_for(delay);
    auto got = inner->GetByName(c, name);
    ended = Context::Clock::now();
    return got;
  }
  Error Update(const Context& c, const Tool& t) override { return inner->Update(c, t); }
  Error Delete(const Context& c, std::string_view id) override { return inner->Delete(c, id); }
  ::kuvo::Result<std::vector<Tool>> List(const Context& c, const ListFilter& f, int limit,
                                         int offset) override {
    return inner->List(c, f, limit, offset);
  }

  std::shared_ptr<MemoryRepo> inner = NewMemoryRepo();
  std::chrono::milliseconds delay{0};
  Context::Clock::time_point began{}, ended{};
};

}  // namespace kuvo::tool::testing
