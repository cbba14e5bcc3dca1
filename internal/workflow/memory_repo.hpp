#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/workflow/workflow.hpp"

namespace kuvo::workflow {

// How many finished executions the memory store keeps for each account.
inline constexpr std::size_t kMaxKeptExecutions = 1000;
// How many bytes of finished executions (their texts and steps) the memory store keeps for each
// account: a run of 200 steps with long previews weighs about 2.4 MB, so a count alone would let
// one account hold gigabytes.
inline constexpr std::size_t kMaxKeptExecutionBytes = std::size_t{256} << 20;

// The workflow store in process memory, for a server without a database; everything is lost
// at exit. It keeps copies only, so a record handed out can be changed freely by its receiver.
//
// Run history is bounded, since nothing else would ever free it: each account keeps its newest
// finished executions (newest as ListExecutions orders them), at most kMaxKeptExecutions of
// them weighing at most kept_bytes together, and older finished ones are dropped as newer ones
// finish. A running execution is never dropped and does not count towards either bound.
class MemoryRepo : public Store {
 public:
  explicit MemoryRepo(std::size_t kept_bytes = kMaxKeptExecutionBytes);

  Error Create(const Context& ctx, const Workflow& w) override;
  Error CreateExecution(const Context& ctx, const Execution& e) override;
  Error Delete(const Context& ctx, const std::string& user_id, const std::string& id) override;
  Result<int> DeleteExecutionsByWorkflow(const Context& ctx, const std::string& user_id,
                                         const std::string& workflow_id) override;
  Result<int> FailRunning(const Context& ctx, const std::string& reason,
                          timefmt::Time now) override;
  Result<Workflow> Get(const Context& ctx, const std::string& user_id,
                       const std::string& id) override;
  Result<Execution> GetExecution(const Context& ctx, const std::string& user_id,
                                 const std::string& id) override;
  Result<std::vector<Workflow>> List(const Context& ctx, const std::string& user_id,
                                     const ListFilter& filter, int limit, int offset) override;
  Result<std::vector<Execution>> ListExecutions(const Context& ctx, const std::string& user_id,
                                                const ExecutionFilter& filter, int limit,
                                                int offset) override;
  // Takes the lock once to choose the page and once more for each execution it copies out, so
  // writers wait for one copy at most. An execution deleted or dropped after the page was
  // chosen is left out, and one that no longer matches the filter too.
  Error ListExecutionsEach(const Context& ctx, const std::string& user_id,
                           const ExecutionFilter& filter, int limit, int offset,
                           const ExecutionFunc& fn) override;
  Result<std::vector<std::string>> ListExecutionIDs(const Context& ctx, const std::string& user_id,
                                                    const ExecutionFilter& filter, int limit,
                                                    int offset) override;
  Error ReadExecution(const Context& ctx, const std::string& user_id, const std::string& id,
                      const ExecutionView& fn) override;
  Error Update(const Context& ctx, const Workflow& w) override;
  Error UpdateExecution(const Context& ctx, const Execution& e) override;

 private:
  // A finished execution's place in its account's history: start time, then id.
  using HistoryKey = std::pair<timefmt::Time, std::string>;
  struct NewestFirst {
    bool operator()(const HistoryKey& a, const HistoryKey& b) const;
  };

  // The finished executions of one account, newest first, each with its weight, and the sum.
  struct history {
    std::map<HistoryKey, std::size_t, NewestFirst> runs;
    std::size_t bytes = 0;
  };

  // The page of the user's executions that match the filter, in listing order. Called with mu_
  // held; the pointers are valid while it is.
  std::vector<const Execution*> pageOfExecutions(const std::string& user_id,
                                                 const ExecutionFilter& filter, int limit,
                                                 int offset) const;
  // Enters a stored execution in its account's history when it has finished, then drops the
  // account's oldest finished ones past the bounds (which may be this one). Called with mu_
  // held.
  void remember(const Execution& e);
  // Takes a stored execution out of its account's history. Called with mu_ held.
  void forget(const Execution& e);

  const std::size_t kept_bytes_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Workflow> workflows_;
  std::map<std::string, Execution> executions_;
  std::map<std::string, history> finished_;
};

std::shared_ptr<MemoryRepo> NewMemoryRepo();

}  // namespace kuvo::workflow
