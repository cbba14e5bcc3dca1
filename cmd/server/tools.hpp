#pragma once

// The one tool system of the process (permission store, registry, executor and the built-in
// tools) and the adapters through which the agent reaches it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "internal/agent/ports.hpp"
#include "internal/event/event.hpp"
#include "internal/llm/llm.hpp"
#include "internal/storage/storage.hpp"
#include "internal/tool/builtin/builtin.hpp"
#include "internal/tool/executor.hpp"
#include "internal/tool/permission.hpp"
#include "internal/tool/registry.hpp"
#include "internal/tool/repository.hpp"
#include "pkg/ctx/context.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/log/log.hpp"

namespace kuvo::server {

// What setupTools builds; start-up keeps it until exit.
struct toolStack {
  std::shared_ptr<tool::Registry> registry;
  std::shared_ptr<tool::Executor> executor;
  std::shared_ptr<tool::GrantStore> grants;
};

// Builds the permission store with the configured default policy, the registry with the
// policy of user-defined HTTP tools, the executor, and registers the built-in tools (with
// accounts on, each account's file tools and programs work in a folder of its own); then
// creates the tool file root. An unknown default permission name or a failed registration is
// an error and nothing is returned. Every line is logged through logger (null: the default).
// Programs still running when programsStop ends are killed, and none starts after it.
kuvo::Result<toolStack> setupTools(const Context& ctx, std::shared_ptr<tool::Repository> repo,
                                   std::shared_ptr<event::Bus> bus,
                                   std::shared_ptr<tool::Recorder> recorder,
                                   std::shared_ptr<log::Logger> logger, const config::Config& cfg,
                                   const Context& programsStop = Context::Background());

// The repair of a database emptied during an outage: the built-in tools registered so far get
// their records back, as start-up made them. Says how many it created; nothing once the registry
// is gone.
storage::RepairFunc catalogueRepair(std::weak_ptr<tool::Registry> registry);

// The built-in tool options from the tool settings, with the log lines of each feature:
// programs, web clients and business records. Used by setupTools.
tool::builtin::Options toolOptions(const config::Tools& t, std::shared_ptr<log::Logger> logger);

// The configured permissions with the two risk switches; read, write and execute without risk
// grants when the list is empty or names an unknown permission.
tool::Policy defaultPolicy(const config::Tools& t);

// The input schema the model sees: the stored one, except that a "biz." tool loses its
// "confirmed" property (and that entry of "required"), which only the agent may set.
nlohmann::json modelSchema(const tool::Tool& t);

// The agent's tool runner over the executor: calls run as the actor "agent" for the user, in
// the conversation of the turn, so that what a tool raises there (a memory question, a
// notification) belongs to it. exec must not be null.
class agentRunner final : public agent::ToolRunner {
 public:
  explicit agentRunner(std::shared_ptr<tool::Executor> exec) : exec_(std::move(exec)) {}

  kuvo::Result<agent::ToolResult> Run(const Context& ctx,
                                      const agent::ToolRequest& call) override;
  // The executor's own look-up: a trimmed name, then an id.
  kuvo::Result<std::string> ToolName(const Context& ctx, const std::string& ref) override;

 private:
  std::shared_ptr<tool::Executor> exec_;
};

// The agent's tool catalogue: the enabled tools that can run and that the user's policy
// allows, in the store's order. A store failure gives an empty list. Neither pointer may be
// null.
class agentCatalog final : public agent::ToolCatalog {
 public:
  agentCatalog(std::shared_ptr<tool::Registry> registry, std::shared_ptr<tool::GrantStore> grants)
      : registry_(std::move(registry)), grants_(std::move(grants)) {}

  std::vector<llm::ToolSpec> Available(const Context& ctx, const std::string& user_id) override;
  // The list prepared once per permission policy and shared until the registry changes; the
  // user's policy is read on every call, so a change of it counts at once. A store failure
  // gives an empty list that is not kept, and so does an ended ctx.
  agent::SharedTools Offered(const Context& ctx, const std::string& user_id) override;

 private:
  // What a policy lets the model see; nullopt when the store failed.
  std::optional<std::vector<llm::ToolSpec>> listFor(const Context& ctx, const tool::Policy& p);

  // The prepared lists of the registry version version_, by policy (at most 256 grant sets
  // times the two risk switches, however many users there are).
  struct policyKey {
    std::uint8_t grants;
    bool high;
    bool critical;
    auto operator<=>(const policyKey&) const = default;
  };
  std::mutex mu_;
  std::uint64_t version_ = 0;
  std::map<policyKey, agent::SharedTools> kept_;

  std::shared_ptr<tool::Registry> registry_;
  std::shared_ptr<tool::GrantStore> grants_;
};

}  // namespace kuvo::server
