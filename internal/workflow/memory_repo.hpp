#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/workflow/workflow.hpp"
#include "pkg/limits/budget.hpp"
#include "pkg/limits/limits.hpp"
#include "pkg/limits/partitions.hpp"
#include "pkg/limits/turns.hpp"

namespace kuvo::workflow {

// How many finished executions the memory store keeps for each account.
inline constexpr std::size_t kMaxKeptExecutions = limits::kKeptExecutionsPerAccount;
// How many bytes of finished executions (their texts and steps) the memory store keeps for each
// account: a run of 200 steps with long previews weighs about 2.4 MB, so a count alone would let
// one account hold gigabytes.
inline constexpr std::size_t kMaxKeptExecutionBytes = limits::kKeptExecutionBytesPerAccount;

// The workflow store in process memory, for a server without a database; everything is lost
// at exit. It keeps copies only, so a record handed out can be changed freely by its receiver.
//
// Run history is bounded, since nothing else would ever free it: each account keeps its newest
// finished executions (newest as ListExecutions orders them), at most kMaxKeptExecutions of
// them weighing at most kept_bytes together, and older finished ones are dropped as newer ones
// finish. All accounts together keep at most kept_total bytes of them: past it the account
// holding the most drops its oldest first, so one account's runs cannot push out everyone's
// history. A running execution is never dropped and does not count towards any bound (the run
// slots bound how many there are).
//
// Workflows are charged to the byte budget shared with the other in-memory stores; a workflow
// the budget refuses is not stored, and a refused update leaves the stored one as it was.
//
// Each account's workflows and executions sit apart under a lock of their own, so one account's
// listings never hold another account's writes (a running workflow's steps among them). A
// listing by a phrase is one of the account's searches: it waits for its turn at most
// `search_wait`, then fails with limits::ErrSearchesBusy.
class MemoryRepo : public Store {
 public:
  explicit MemoryRepo(std::size_t kept_bytes = kMaxKeptExecutionBytes,
                      std::size_t kept_total = limits::kKeptExecutionBytesTotal,
                      std::shared_ptr<limits::Budget> budget = nullptr,
                      std::shared_ptr<limits::Turns> searches = nullptr,
                      std::chrono::milliseconds search_wait =
                          std::chrono::seconds(limits::kSearchTurnWaitSeconds));

  Error Create(const Context& ctx, const Workflow& w) override;
  Error CreateExecution(const Context& ctx, const Execution& e) override;
  Error Delete(const Context& ctx, const std::string& user_id, const std::string& id) override;
  Error DeleteExecution(const Context& ctx, const std::string& user_id,
                        const std::string& id) override;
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
  Result<std::vector<std::string>> ListIDs(const Context& ctx, const std::string& user_id,
                                           const ListFilter& filter, int limit,
                                           int offset) override;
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

  // One account's workflows and executions by id, and its finished executions.
  struct records {
    std::map<std::string, Workflow> workflows;
    std::map<std::string, Execution> executions;
    history finished;
    bool empty() const { return workflows.empty() && executions.empty(); }
  };
  // The page of the account's workflows that match the filter, in listing order. Called with
  // the account's lock held; the pointers are valid while it is.
  static std::vector<const Workflow*> pageOfWorkflows(const records& r, const ListFilter& filter,
                                                      int limit, int offset);
  // The page of the account's executions that match the filter, in listing order. Called with
  // the account's lock held; the pointers are valid while it is.
  static std::vector<const Execution*> pageOfExecutions(const records& r,
                                                        const ExecutionFilter& filter, int limit,
                                                        int offset);
  // A listing's turn of searching when it looks for a phrase: none needed, taken, or refused.
  Result<std::optional<limits::Turns::Turn>> searchTurn(const Context& ctx,
                                                        const std::string& user_id,
                                                        const ListFilter& filter);
  // Enters a stored execution in its account's history when it has finished, then drops the
  // account's oldest finished ones past the account's bounds (which may be this one). Called
  // with the account's lock held; the bound of all accounts together is kept by trimTotal.
  void remember(const std::string& user_id, records& r, const Execution& e);
  // Takes a stored execution out of its account's history. Called with the account's lock
  // held.
  void forget(const std::string& user_id, records& r, const Execution& e);
  // Removes a stored execution, from the account's history too; the one after it. Called with
  // the account's lock held.
  std::map<std::string, Execution>::iterator erase(const std::string& user_id, records& r,
                                                   std::map<std::string, Execution>::iterator it);
  // Drops the oldest finished execution of the account's history. Called with its lock held.
  void dropOldest(const std::string& user_id, records& r);
  // Drops the oldest finished executions of the account holding the most while all accounts
  // together keep more than kept_total_; called holding no account's lock.
  void trimTotal();

  const std::size_t kept_bytes_;
  const std::size_t kept_total_;
  const std::shared_ptr<limits::Budget> budget_;
  const std::shared_ptr<limits::Turns> searches_;
  const std::chrono::milliseconds search_wait_;
  limits::Partitions<records> accounts_;  // by user id
  // The ids in use in every account, each unique in the store. A leaf, taken under an
  // account's lock.
  mutable std::mutex ids_mu_;
  std::unordered_set<std::string> workflow_ids_;
  std::unordered_set<std::string> execution_ids_;
  // What each account's history weighs, and all of them together. A leaf, taken under an
  // account's lock.
  mutable std::mutex history_mu_;
  std::unordered_map<std::string, std::size_t> finished_by_;
  std::size_t finished_bytes_ = 0;
};

std::shared_ptr<MemoryRepo> NewMemoryRepo(std::shared_ptr<limits::Budget> budget = nullptr,
                                          std::shared_ptr<limits::Turns> searches = nullptr);

}  // namespace kuvo::workflow
