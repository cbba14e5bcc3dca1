#pragma once

// Fakes shared by the tests of this package.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

// Many calls of one tool at once, each answered done or timed out ("zaman aşımı"), to be held
// against what the tool left behind: a call told it timed out changed nothing, a change made
// was told done. Register the tool's handler through Counted, since a handler the executor
// stopped waiting for still runs to its end, and Run returns only once every one has.
class CallsAtOnce {
 public:
  Handler Counted(Handler h) {
    return [h = std::move(h), this](const Context& ctx, const Tool& t, const nlohmann::json& in) {
      {
        std::lock_guard lock(mu_);
        threads_.insert(::gettid());
      }
      auto out = h(ctx, t, in);
      ++finished_;
      return out;
    };
  }

  // Once the executor is gone, its handler threads leave on their own: waits for those that
  // ran these calls, so that the process's exit never meets one halfway through releasing its
  // random source's state, which would be reported as a leak.
  void AwaitThreadsGone() {
    std::lock_guard lock(mu_);
    for (pid_t tid : threads_) {
      const std::string task = "/proc/self/task/" + std::to_string(tid);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::filesystem::exists(task) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_FALSE(std::filesystem::exists(task)) << "a handler thread stays";
    }
  }

  // Whether each call was told done; any answer but done or the time-out fails the test.
  std::vector<bool> Run(const Executor& exec, const std::string& tool,
                        const std::vector<nlohmann::json>& inputs, const std::string& user = "") {
    const int before = finished_;
    std::vector<int> told(inputs.size(), 0);  // 1 done, 0 timed out
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      callers.emplace_back([&, i] {
        auto out = exec.Execute(Context::Background(), ExecuteRequest{.Ref = tool,
                                                                      .Input = inputs[i],
                                                                      .Actor = "agent",
                                                                      .UserID = user});
        if (out) {
          told[i] = 1;
          return;
        }
        const auto* failed = errors::As<FailedError>(out.error());
        if (failed == nullptr || failed->Reason != "zaman aşımı") {
          ADD_FAILURE() << tool << " call " << i << ": " << out.error().Message();
        }
      });
    }
    for (auto& c : callers) c.join();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (finished_ - before < static_cast<int>(inputs.size())) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << tool << ": handlers still running";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::vector<bool>(told.begin(), told.end());
  }

 private:
  std::atomic<int> finished_{0};
  std::mutex mu_;
  std::set<pid_t> threads_;  // guarded by mu_
};

}  // namespace kuvo::tool::testing
