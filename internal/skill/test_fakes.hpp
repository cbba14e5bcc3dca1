#pragma once

// Fakes of the skill service's ports, for this package's tests and the start-up tests.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/llm/llm.hpp"
#include "internal/skill/service.hpp"

namespace kuvo::skill::testing {

// Vectors by text; counts every call. A text with no vector fails, unless a fallback is set.
class FakeEmbedder final : public llm::Embedder {
 public:
  Result<std::vector<float>> Embed(const Context&, std::string_view text) override {
    std::function<void()> hook;
    std::vector<float> out;
    bool found = false;
    {
      std::lock_guard lock(mu_);
      calls_.emplace_back(text);
      hook = before_return;
      if (auto it = vectors_.find(std::string(text)); it != vectors_.end()) {
        out = it->second;
        found = true;
      } else if (!fallback_.empty()) {
        out = fallback_;
        found = true;
      }
    }
    if (hook) hook();
    if (!found) return Fail(errors::New("embed: model yok"));
    return out;
  }

  void Set(const std::string& text, std::vector<float> v) {
    std::lock_guard lock(mu_);
    vectors_[text] = std::move(v);
  }
  void SetFallback(std::vector<float> v) {
    std::lock_guard lock(mu_);
    fallback_ = std::move(v);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::size_t Count() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

  // Runs inside Embed before it returns (outside the lock); set before use.
  std::function<void()> before_return;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<float>> vectors_;
  std::vector<float> fallback_;
  std::vector<std::string> calls_;
};

class FakeChecker final : public ToolChecker {
 public:
  explicit FakeChecker(std::set<std::string> tools) : tools_(std::move(tools)) {}
  bool HasTool(const Context&, const std::string& name) override { return tools_.contains(name); }

 private:
  std::set<std::string> tools_;
};

// Records each call and answers with `result` (or `fail` when set).
class FakeToolExecutor final : public ToolExecutor {
 public:
  struct Call {
    std::string tool;
    nlohmann::json args;
    std::string user;
    std::string group;
  };
  Result<ToolRunResult> ExecuteTool(const Context&, const std::string& tool,
                                    const nlohmann::json& args, const std::string& user_id,
                                    const std::string& address_group) override {
    std::lock_guard lock(mu_);
    calls.push_back({tool, args, user_id, address_group});
    if (fail) return Fail(fail);
    return result;
  }

  std::mutex mu_;
  std::vector<Call> calls;
  ToolRunResult result{"kuvo.echo", {{"echo", "ok"}}, 12};
  Error fail;
};

}  // namespace kuvo::skill::testing
