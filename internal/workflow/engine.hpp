#pragma once

// The engine runs one workflow for one execution: it walks the graph from the input node,
// executes each node through the capabilities start-up connects, follows condition branches
// and loop bodies, and records one step per node visit. It knows nothing of threads, limits or
// storage, beyond telling a failure of the store in the house's words; the service runs it on a
// background thread and saves what it reports.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/workflow/workflow.hpp"
#include "pkg/ctx/context.hpp"
#include "pkg/errors/errors.hpp"

namespace kuvo::workflow {

struct LLMRequest {
  std::string UserID{};
  std::string System{};
  std::string Prompt{};
  std::string Model{};  // blank: the server's current default
  std::optional<double> Temperature{};
};

struct LLMResult {
  std::string Text{};
  std::int64_t PromptTokens = 0;
  std::int64_t CompletionTokens = 0;
};

struct MemoryMessage {
  std::string Role{};  // "user" or "assistant"
  std::string Content{};
};

struct SkillRun {
  std::string Skill{};  // the skill's name
  std::string Tool{};   // the tool it ran
  nlohmann::json Output = nlohmann::json::object();
};

// The capabilities of the engine; each is implemented by start-up over another subsystem and
// must allow calls from several runs at once.
class LLM {
 public:
  virtual ~LLM() = default;
  virtual Result<LLMResult> Complete(const Context& ctx, const LLMRequest& req) = 0;
};

class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  // Runs the tool as the user, under the user's own permissions, as asked from the client
  // address group that started the run (empty when unknown).
  virtual Result<nlohmann::json> RunTool(const Context& ctx, const std::string& user_id,
                                         const std::string& address_group,
                                         const std::string& tool,
                                         const nlohmann::json& input) = 0;
};

class Retriever {
 public:
  virtual ~Retriever() = default;
  virtual Result<std::vector<std::string>> Passages(const Context& ctx, const std::string& user_id,
                                                    const std::string& query, int limit) = 0;
};

class History {
 public:
  virtual ~History() = default;
  virtual Result<std::vector<MemoryMessage>> Recent(const Context& ctx,
                                                    const std::string& user_id,
                                                    const std::string& conversation_id,
                                                    int limit) = 0;
};

class SkillRunner {
 public:
  virtual ~SkillRunner() = default;
  // Runs the best skill for the query as the user, as RunTool runs a tool.
  virtual Result<SkillRun> RunSkill(const Context& ctx, const std::string& user_id,
                                    const std::string& address_group, const std::string& query,
                                    const nlohmann::json& args) = 0;
};

// The connected capabilities; an absent one makes its node type unavailable.
struct Deps {
  std::shared_ptr<::kuvo::workflow::LLM> LLM{};
  std::shared_ptr<ToolRunner> Tools{};
  std::shared_ptr<Retriever> Knowledge{};
  std::shared_ptr<History> Memory{};
  std::shared_ptr<SkillRunner> Skills{};

  // Whether the node type can run here (types that need no capability always can).
  bool Available(std::string_view type) const;
  // The types the workflow uses whose capability is absent, once each, in order of first use.
  std::vector<NodeType> Missing(const Workflow& w) const;
};

// Who runs, the optional conversation memory nodes read, and the full input text.
struct RunEnv {
  std::string UserID{};
  std::string ConversationID{};
  std::string Input{};
  // The client address group that started the run, which its tool calls count under.
  std::string AddressGroup{};
};

// Receives a copy of the whole execution after each step begins and after it ends.
using StepFunc = std::function<void(const Execution&)>;

// Runs the workflow, filling `exec` in place (steps, counters and, on success, the output).
// A run stops between node visits when ctx ends and returns ctx's error; a node's failure
// comes back as its label (or id), ": " and the cause, with the cause kept.
Error Run(const Context& ctx, const Workflow& w, const RunEnv& env, const Deps& deps,
          Execution& exec, const StepFunc& on_step);

// The text an execution's record keeps of err: its own, or for a failure of the store
// (storage::Failed) the house's words, since the record is served to clients and the driver's
// words name the database. The log is where the detail goes.
std::string RecordedError(const Error& err);

}  // namespace kuvo::workflow
