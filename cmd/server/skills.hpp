#pragma once

// The skill catalogue's start-up: its embedder with the warm-up and backfill threads, and the
// adapters that join it to the tool system and to the agent.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "internal/agent/ports.hpp"
#include "internal/llm/llm.hpp"
#include "internal/skill/service.hpp"
#include "internal/tool/executor.hpp"
#include "internal/tool/registry.hpp"
#include "pkg/ctx/context.hpp"
#include "pkg/log/log.hpp"

namespace kuvo::server {

// Gives the service the embedder when an embedding model is configured, warms the model up
// once and fills missing skill vectors in the background. The warm-up ends by its own deadline
// or with the run context; the returned stop function cancels the fill and waits for it, then
// ends and waits for the warm-up as well, so no thread outlives start-up's objects.
std::function<void()> setupSkillEmbedding(const Context& runCtx,
                                          std::shared_ptr<skill::Service> svc,
                                          std::shared_ptr<llm::Embedder> embedder,
                                          std::shared_ptr<log::Logger> logger,
                                          const config::Config& cfg);

// The background fill: Reindex without force under the job context, and the line that tells
// how it went (nothing when there was nothing to do).
void backfillSkillEmbeddings(const Context& job, skill::Service& svc, const log::Logger& lg);

// Whether the registry holds a tool of exactly that name, whatever its status; any failure
// counts as no.
class toolChecker final : public skill::ToolChecker {
 public:
  explicit toolChecker(std::shared_ptr<tool::Registry> registry)
      : registry_(std::move(registry)) {}
  bool HasTool(const Context& ctx, const std::string& name) override;

 private:
  std::shared_ptr<tool::Registry> registry_;
};

// Runs a skill's tool through the executor as the actor "agent" for the calling user, so the
// user's own policy decides and the audit line names them; without a user the default policy
// applies.
class toolRunner final : public skill::ToolExecutor {
 public:
  explicit toolRunner(std::shared_ptr<tool::Executor> exec) : exec_(std::move(exec)) {}
  Result<skill::ToolRunResult> ExecuteTool(const Context& ctx, const std::string& tool,
                                           const nlohmann::json& args,
                                           const std::string& user_id,
                                           const std::string& address_group) override;

 private:
  std::shared_ptr<tool::Executor> exec_;
};

// The agent's skill port: a hybrid search without a minimum; failures give no skills.
class skillRetriever final : public agent::SkillRetriever {
 public:
  explicit skillRetriever(std::shared_ptr<skill::Service> svc) : svc_(std::move(svc)) {}
  std::vector<agent::RetrievedSkill> TopSkills(const Context& ctx, const std::string& query,
                                               int limit) override;

 private:
  std::shared_ptr<skill::Service> svc_;
};

}  // namespace kuvo::server
