#pragma once

// The workflow service at start-up and the adapters that give its engine the model, the tool
// system, the conversation history and the skill catalogue.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "internal/conversation/service.hpp"
#include "internal/knowledge/service.hpp"
#include "internal/llm/llm.hpp"
#include "internal/skill/service.hpp"
#include "internal/tool/executor.hpp"
#include "internal/workflow/engine.hpp"
#include "internal/workflow/service.hpp"
#include "pkg/ctx/context.hpp"
#include "pkg/log/log.hpp"

namespace kuvo::server {

// llm nodes: one system and one user message to the provider, with the model and options the
// settings hold at the time of the call unless the node names its own model or temperature.
class workflowLLM final : public workflow::LLM {
 public:
  workflowLLM(std::shared_ptr<llm::Provider> provider, std::function<std::string()> model,
              std::function<llm::Options()> opts)
      : provider_(std::move(provider)), model_(std::move(model)), opts_(std::move(opts)) {}
  Result<workflow::LLMResult> Complete(const Context& ctx,
                                       const workflow::LLMRequest& req) override;

 private:
  std::shared_ptr<llm::Provider> provider_;
  std::function<std::string()> model_;
  std::function<llm::Options()> opts_;
};

// tool nodes: the same executor and permission checks as chat, run as the workflow's owner,
// so a workflow reaches no tool its owner could not call directly. A tool that answers with a
// form (a confirmation form, or ui.form's questions) fails the call, since nothing was done and
// nobody can answer it: a confirmation is given by "confirmed": true in the node's input.
class workflowTools final : public workflow::ToolRunner {
 public:
  explicit workflowTools(std::shared_ptr<tool::Executor> exec) : exec_(std::move(exec)) {}
  Result<nlohmann::json> RunTool(const Context& ctx, const std::string& user_id,
                                 const std::string& address_group, const std::string& tool,
                                 const nlohmann::json& input) override;

 private:
  std::shared_ptr<tool::Executor> exec_;
};

// memory nodes: the completed, non-blank messages of the user's own conversation.
class workflowHistory final : public workflow::History {
 public:
  explicit workflowHistory(std::shared_ptr<conversation::Service> svc) : svc_(std::move(svc)) {}
  Result<std::vector<workflow::MemoryMessage>> Recent(const Context& ctx,
                                                      const std::string& user_id,
                                                      const std::string& conversation_id,
                                                      int limit) override;

 private:
  std::shared_ptr<conversation::Service> svc_;
};

// skill nodes: the best skill for the query, run for the workflow's owner. A form from the
// skill's tool fails the call as for tool nodes; the node's arguments are the tool's input, so
// they carry "confirmed": true.
class workflowSkillRunner final : public workflow::SkillRunner {
 public:
  explicit workflowSkillRunner(std::shared_ptr<skill::Service> svc) : svc_(std::move(svc)) {}
  Result<workflow::SkillRun> RunSkill(const Context& ctx, const std::string& user_id,
                                      const std::string& address_group, const std::string& query,
                                      const nlohmann::json& args) override;

 private:
  std::shared_ptr<skill::Service> svc_;
};

// rag nodes: hybrid knowledge search of the owner's documents; the texts of the hits, trimmed,
// blank ones left out.
class workflowRetriever final : public workflow::Retriever {
 public:
  workflowRetriever(std::shared_ptr<knowledge::Service> svc, double min_score)
      : svc_(std::move(svc)), min_score_(min_score) {}
  Result<std::vector<std::string>> Passages(const Context& ctx, const std::string& user_id,
                                            const std::string& query, int limit) override;

 private:
  std::shared_ptr<knowledge::Service> svc_;
  double min_score_;
};

// The services the capabilities are made over; an absent one leaves its capability absent.
struct workflowSources {
  std::shared_ptr<llm::Provider> provider;
  std::function<std::string()> model;
  std::function<llm::Options()> opts;
  std::shared_ptr<tool::Executor> executor;
  std::shared_ptr<conversation::Service> conversations;
  std::shared_ptr<skill::Service> skills;
  std::shared_ptr<knowledge::Service> knowledge;
};
workflow::Deps workflowDeps(const workflowSources& src);

// One warning per node type whose capability is absent, in the fixed type order.
void logUnavailableWorkflowNodes(const log::Logger& lg, const workflow::Deps& deps);

// The service over the store with the configured limits and a log line per finished run, after
// the unavailable node types are logged; executions a previous process left running are then
// closed as failed.
std::shared_ptr<workflow::Service> setupWorkflows(const Context& runCtx,
                                                  std::shared_ptr<workflow::Store> store,
                                                  workflow::Deps deps,
                                                  std::shared_ptr<log::Logger> logger,
                                                  const config::Config& cfg);

// Carries the server's stop to the workflow runs before the programs: once stop ends, the
// service stops (no new run, the live ones cancelled) and only then is stopPrograms called. A
// program killed by the stop answers as one that ended, so a run told of the stop only after
// that answer would take it and go on with its next step. Returns the unhook, which reports
// whether it came before the stop.
std::function<bool()> stopWorkflowsBeforePrograms(const Context& stop,
                                                  std::shared_ptr<workflow::Service> workflows,
                                                  CancelFunc stopPrograms);

}  // namespace kuvo::server
