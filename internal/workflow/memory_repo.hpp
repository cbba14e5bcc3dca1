#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "internal/workflow/workflow.hpp"

namespace kuvo::workflow {

// The workflow store in process memory, for a server without a database; everything is lost
// at exit. It keeps copies only, so a record handed out can be changed freely by its receiver.
class MemoryRepo : public Store {
 public:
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
  Error Update(const Context& ctx, const Workflow& w) override;
  Error UpdateExecution(const Context& ctx, const Execution& e) override;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Workflow> workflows_;
  std::map<std::string, Execution> executions_;
};

std::shared_ptr<MemoryRepo> NewMemoryRepo();

}  // namespace kuvo::workflow
