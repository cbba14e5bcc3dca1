#pragma once

// Workflows in "workflows" and their executions in "workflow_executions". Every read, change
// and delete carries the owner's id in its filter, so another user's record looks missing.

#include <memory>
#include <string>
#include <string_view>

#include "internal/storage/storage.hpp"
#include "internal/workflow/workflow.hpp"

namespace kuvo::mongostore {

class WorkflowRepo final : public workflow::Store {
 public:
  explicit WorkflowRepo(const storage::DB& db);

  Error Create(const Context& ctx, const workflow::Workflow& w) override;
  Error CreateExecution(const Context& ctx, const workflow::Execution& e) override;
  Error Delete(const Context& ctx, const std::string& user_id, const std::string& id) override;
  Error DeleteExecution(const Context& ctx, const std::string& user_id,
                        const std::string& id) override;
  Result<int> DeleteExecutionsByWorkflow(const Context& ctx, const std::string& user_id,
                                         const std::string& workflow_id) override;
  // Closes the running executions of every user on the database, whichever process started
  // them. A replacement that fails stops the pass; its error carries a workflow::ClosedCount
  // with how many were closed before it.
  Result<int> FailRunning(const Context& ctx, const std::string& reason,
                          timefmt::Time now) override;
  Result<workflow::Workflow> Get(const Context& ctx, const std::string& user_id,
                                 const std::string& id) override;
  Result<workflow::Execution> GetExecution(const Context& ctx, const std::string& user_id,
                                           const std::string& id) override;
  Result<std::vector<workflow::Workflow>> List(const Context& ctx, const std::string& user_id,
                                               const workflow::ListFilter& filter, int limit,
                                               int offset) override;
  // Reads the ids alone, with List's query, order and paging.
  Result<std::vector<std::string>> ListIDs(const Context& ctx, const std::string& user_id,
                                           const workflow::ListFilter& filter, int limit,
                                           int offset) override;
  Result<std::vector<workflow::Execution>> ListExecutions(const Context& ctx,
                                                          const std::string& user_id,
                                                          const workflow::ExecutionFilter& filter,
                                                          int limit, int offset) override;
  // Decodes each execution as the cursor reads it, so only the batch the database sent last
  // is held besides the one fn sees.
  Error ListExecutionsEach(const Context& ctx, const std::string& user_id,
                           const workflow::ExecutionFilter& filter, int limit, int offset,
                           const ExecutionFunc& fn) override;
  // Reads the ids alone.
  Result<std::vector<std::string>> ListExecutionIDs(const Context& ctx, const std::string& user_id,
                                                    const workflow::ExecutionFilter& filter,
                                                    int limit, int offset) override;
  Error ReadExecution(const Context& ctx, const std::string& user_id, const std::string& id,
                      const ExecutionView& fn) override;
  Error Update(const Context& ctx, const workflow::Workflow& w) override;
  Error UpdateExecution(const Context& ctx, const workflow::Execution& e) override;

 private:
  storage::Collection workflows_;
  storage::Collection executions_;
};
std::shared_ptr<WorkflowRepo> NewWorkflowRepo(const storage::DB& db);

}  // namespace kuvo::mongostore
