#include "internal/workflow/memory_repo.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "pkg/unicode/unicode.hpp"

namespace kuvo::workflow {
namespace {

// The page after offset (negative: 0), at most limit long when limit is positive.
template <class T>
std::vector<T> page(std::vector<T> all, int limit, int offset) {
  std::size_t from = offset < 0 ? 0 : static_cast<std::size_t>(offset);
  if (from >= all.size()) return {};
  auto first = all.begin() + static_cast<std::ptrdiff_t>(from);
  auto last = all.end();
  if (limit > 0 && static_cast<std::size_t>(limit) < all.size() - from) last = first + limit;
  return std::vector<T>(std::make_move_iterator(first), std::make_move_iterator(last));
}

std::int64_t wholeMs(timefmt::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::shared_ptr<MemoryRepo> NewMemoryRepo() { return std::make_shared<MemoryRepo>(); }

Error MemoryRepo::Create(const Context&, const Workflow& w) {
  if (w.ID.empty()) return errors::New("workflow: kimlik gerekli");
  std::unique_lock lock(mu_);
  if (!workflows_.emplace(w.ID, w.Clone()).second) {
    return errors::New("workflow: bu kimlik zaten var");
  }
  return {};
}

Error MemoryRepo::CreateExecution(const Context&, const Execution& e) {
  if (e.ID.empty()) return errors::New("workflow: yürütme kimliği gerekli");
  std::unique_lock lock(mu_);
  if (!executions_.emplace(e.ID, e).second) {
    return errors::New("workflow: bu yürütme kimliği zaten var");
  }
  return {};
}

Error MemoryRepo::Delete(const Context&, const std::string& user_id, const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = workflows_.find(id);
  if (it == workflows_.end() || it->second.UserID != user_id) return ErrNotFound;
  workflows_.erase(it);
  return {};
}

Result<int> MemoryRepo::DeleteExecutionsByWorkflow(const Context&, const std::string& user_id,
                                                   const std::string& workflow_id) {
  std::unique_lock lock(mu_);
  return static_cast<int>(std::erase_if(executions_, [&](const auto& kv) {
    return kv.second.UserID == user_id && kv.second.WorkflowID == workflow_id;
  }));
}

Result<int> MemoryRepo::FailRunning(const Context&, const std::string& reason, timefmt::Time now) {
  std::unique_lock lock(mu_);
  int n = 0;
  for (auto& [id, e] : executions_) {
    if (e.Status != kRunning) continue;
    e.Status = std::string(kFailed);
    e.Error = reason;
    e.FinishedAt = now;
    e.LatencyMs = wholeMs(now - e.StartedAt);
    for (Step& s : e.Steps) {
      if (s.Status != kStepRunning) continue;
      s.Status = std::string(kStepError);
      s.Error = reason;
      s.FinishedAt = now;
    }
    ++n;
  }
  return n;
}

Result<Workflow> MemoryRepo::Get(const Context&, const std::string& user_id,
                                 const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = workflows_.find(id);
  if (it == workflows_.end() || it->second.UserID != user_id) return Fail(ErrNotFound);
  return it->second.Clone();
}

Result<Execution> MemoryRepo::GetExecution(const Context&, const std::string& user_id,
                                           const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = executions_.find(id);
  if (it == executions_.end() || it->second.UserID != user_id) return Fail(ErrNotFound);
  return it->second;
}

Result<std::vector<Workflow>> MemoryRepo::List(const Context&, const std::string& user_id,
                                               const ListFilter& filter, int limit, int offset) {
  std::string q = unicode::ToLower(unicode::TrimSpace(filter.Query));
  std::vector<Workflow> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, w] : workflows_) {
      if (w.UserID != user_id) continue;
      if (!q.empty() && unicode::ToLower(w.Name).find(q) == std::string::npos &&
          unicode::ToLower(w.Description).find(q) == std::string::npos) {
        continue;
      }
      out.push_back(w.Clone());
    }
  }
  std::sort(out.begin(), out.end(), [](const Workflow& a, const Workflow& b) {
    if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
    return a.ID < b.ID;
  });
  return page(std::move(out), limit, offset);
}

Result<std::vector<Execution>> MemoryRepo::ListExecutions(const Context&,
                                                          const std::string& user_id,
                                                          const ExecutionFilter& filter,
                                                          int limit, int offset) {
  std::vector<Execution> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, e] : executions_) {
      if (e.UserID != user_id) continue;
      if (!filter.WorkflowID.empty() && e.WorkflowID != filter.WorkflowID) continue;
      if (!filter.Status.empty() && e.Status != filter.Status) continue;
      out.push_back(e);
    }
  }
  std::sort(out.begin(), out.end(), [](const Execution& a, const Execution& b) {
    if (a.StartedAt != b.StartedAt) return a.StartedAt > b.StartedAt;
    return a.ID < b.ID;
  });
  return page(std::move(out), limit, offset);
}

Error MemoryRepo::Update(const Context&, const Workflow& w) {
  std::unique_lock lock(mu_);
  auto it = workflows_.find(w.ID);
  if (it == workflows_.end() || it->second.UserID != w.UserID) return ErrNotFound;
  it->second = w.Clone();
  return {};
}

Error MemoryRepo::UpdateExecution(const Context&, const Execution& e) {
  std::unique_lock lock(mu_);
  auto it = executions_.find(e.ID);
  if (it == executions_.end() || it->second.UserID != e.UserID) return ErrNotFound;
  it->second = e;
  return {};
}

}  // namespace kuvo::workflow
