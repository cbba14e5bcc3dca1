#pragma once

// The one way to run a tool: resolve it, check that it is enabled, check the input's size and
// schema, ask the caller's policy, run the handler under a per-attempt time limit with bounded
// retries, and leave one audit entry and, on success, one "ToolExecuted" event.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/audit/audit.hpp"
#include "internal/event/event.hpp"
#include "internal/tool/consent/consent.hpp"
#include "internal/tool/permission.hpp"
#include "internal/tool/registry.hpp"
#include "internal/tool/tool.hpp"
#include "pkg/ctx/context.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/log/log.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::tool {

// One call of a tool.
struct ExecuteRequest {
  std::string Ref{};             // the tool's name, or its id
  nlohmann::json Input{};        // the arguments (an object); null means none
  std::string Actor{};           // "user" or "agent"; anything else is audited as "system"
  std::string UserID{};          // selects the policy and is handed to the tool
  std::string ConversationID{};  // the conversation of the call, if any
  // The client address group the call came from (httpproto::AddressGroup: an IPv6 client by
  // its /64), handed to the tool with the user, so that what a tool bounds per caller it can
  // count by address as well as by account; empty when unknown.
  std::string AddressGroup{};
  // When the call began, when that was before Execute (the arrival of the request that asks
  // for it): a StoreBound handler's bound counts from then. Empty: from the call of Execute.
  std::optional<Context::Clock::time_point> Began{};
  // Told when each attempt starts, on the calling thread.
  std::function<void(std::string_view stage, int percent)> Progress{};
  // The seal of the confirmation form this call answers (Result::Seal of the call that showed
  // it), handed to the tool in its configuration; null for every other call.
  nlohmann::json Seal{};
};

// A successful call.
struct Result {
  std::string ToolID;
  std::string ToolName;
  nlohmann::json Output;
  int Attempts = 0;
  std::int64_t DurationMs = 0;  // from the start of Execute to the end of the last attempt
  std::string UI;               // ResolveUI of the tool
  // What a built-in tool's confirmation form sealed (consent::kSealKey), taken out of Output so
  // that no caller shows, stores or hands it on; null when the output sealed nothing. Only the
  // caller that holds the form for a person gives it back (ExecuteRequest::Seal).
  nlohmann::json Seal;
};
// {"toolId", "toolName", "output", "attempts", "durationMs", "ui"}; "ui" left out when empty.
void to_json(nlohmann::ordered_json& j, const Result& r);

// The audit sink of the executor.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void Record(const audit::Entry& e) = 0;
};

// A Recorder writing to the audit log; a null log records nothing.
std::shared_ptr<Recorder> AuditRecorder(std::shared_ptr<audit::Logger> log);

// The display hint of a tool's result: its own ui unless empty or "auto", else chosen from
// the lower-cased part of its name before the first ".".
std::string ResolveUI(const Tool* t);

class Executor {
 public:
  // grants null: read, write and execute, no risk grants. max_wait outside (0, 300 s]: 300 s.
  // max_try outside 1..5: 5. logger null: the process's default logger. recorder and bus may
  // be null. clock null: the system clock.
  Executor(std::shared_ptr<Registry> registry, std::shared_ptr<GrantStore> grants,
           std::shared_ptr<Recorder> recorder, std::shared_ptr<event::Bus> bus,
           timefmt::Duration max_wait, int max_try, std::shared_ptr<log::Logger> logger,
           std::shared_ptr<const timefmt::Clock> clock = nullptr);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs one call; ctx bounds the whole call. Safe from any number of threads. A handler that
  // outlives its attempt's limit does not hold the caller: the call fails with the time-out at
  // the limit and whatever the handler returns later is discarded. Unless it began a change
  // first (BeginChange of its context, which then fails for it once the call has failed): the
  // call then waits for its answer and tells it as the handler does, so a call told that it
  // timed out has changed nothing.
  kuvo::Result<Result> Execute(const Context& ctx, ExecuteRequest req) const;
  // The record a call naming ref runs, found as Execute finds it (Registry::Find); ErrNotFound
  // when no tool has that name or id. Nothing is run or audited.
  kuvo::Result<Tool> Find(const Context& ctx, std::string_view ref) const {
    return reg_->Find(ctx, ref);
  }

  timefmt::Duration max_wait() const { return max_wait_; }
  int max_try() const { return max_try_; }

 private:
  class Workers;

  kuvo::Result<nlohmann::json> prepareInput(const Tool& t, const nlohmann::json& input) const;
  // began: when the call began (ExecuteRequest::Began), from which a StoreBound handler's
  // bound counts.
  kuvo::Result<nlohmann::json> run(const Context& ctx, Context::Clock::time_point began,
                                   const ExecuteRequest& req,
                                   const std::shared_ptr<const Tool>& t, const Handler& h,
                                   const std::shared_ptr<const nlohmann::json>& input,
                                   int& attempts) const;
  kuvo::Result<nlohmann::json> runOnce(const Context& ctx, Context::Clock::time_point began,
                                       const ExecuteRequest& req,
                                       const std::shared_ptr<const Tool>& t, const Handler& h,
                                       const std::shared_ptr<const nlohmann::json>& input,
                                       timefmt::Duration limit) const;
  void record(const ExecuteRequest& req, const Tool* t, std::string_view result,
              const Error& err, int attempts, timefmt::Time start) const;
  void publishExecuted(const ExecuteRequest& req, const Tool& t, std::int64_t duration_ms,
                       int attempts) const;
  timefmt::Time now() const;

  std::shared_ptr<Registry> reg_;
  std::shared_ptr<GrantStore> grants_;
  std::shared_ptr<Recorder> audit_;
  std::shared_ptr<event::Bus> bus_;
  timefmt::Duration max_wait_;
  int max_try_;
  std::shared_ptr<log::Logger> log_;
  std::shared_ptr<const timefmt::Clock> clock_;
  // Threads that run handlers, so that the caller can stop waiting at the attempt's limit.
  std::shared_ptr<Workers> workers_;
};

std::shared_ptr<Executor> NewExecutor(std::shared_ptr<Registry> registry,
                                      std::shared_ptr<GrantStore> grants,
                                      std::shared_ptr<Recorder> recorder,
                                      std::shared_ptr<event::Bus> bus,
                                      timefmt::Duration max_wait, int max_try,
                                      std::shared_ptr<log::Logger> logger);

}  // namespace kuvo::tool
