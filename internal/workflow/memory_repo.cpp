#include "internal/workflow/memory_repo.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <optional>

#include "pkg/unicode/unicode.hpp"

namespace kuvo::workflow {
namespace {

// The page after offset (negative: 0), at most limit long when limit is positive, of the
// matches in the order of `before`. The matches are ordered only as far as the page reaches, so
// a short page of a long list costs the page, not the list.
template <class T, class Before>
std::vector<const T*> page(std::vector<const T*> matches, Before before, int limit, int offset) {
  std::size_t from = offset < 0 ? 0 : static_cast<std::size_t>(offset);
  if (from >= matches.size()) return {};
  std::size_t to = matches.size();
  if (limit > 0 && static_cast<std::size_t>(limit) < to - from) {
    to = from + static_cast<std::size_t>(limit);
  }
  const auto last = matches.begin() + static_cast<std::ptrdiff_t>(to);
  std::partial_sort(matches.begin(), last, matches.end(), before);
  matches.erase(last, matches.end());
  matches.erase(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(from));
  return matches;
}

// Copies of a page's records.
template <class T>
std::vector<T> copies(const std::vector<const T*>& records) {
  std::vector<T> out;
  out.reserve(records.size());
  for (const T* r : records) out.push_back(*r);
  return out;
}

// The ids of a page's records.
template <class T>
std::vector<std::string> idsOf(const std::vector<const T*>& records) {
  std::vector<std::string> out;
  out.reserve(records.size());
  for (const T* r : records) out.push_back(r->ID);
  return out;
}

bool matches(const Execution& e, const std::string& user_id, const ExecutionFilter& filter) {
  return e.UserID == user_id && filter.Matches(e);
}

// What a stored execution weighs against its account's bound: its texts and steps.
std::size_t weight(const Execution& e) {
  std::size_t n = sizeof(Execution) + e.ID.size() + e.UserID.size() + e.WorkflowID.size() +
                  e.WorkflowName.size() + e.ConversationID.size() + e.Input.size() +
                  e.Output.size() + e.Status.size() + e.Error.size();
  for (const Step& s : e.Steps) {
    n += sizeof(Step) + s.NodeID.size() + s.NodeType.size() + s.Label.size() + s.Status.size() +
         s.Branch.size() + s.Input.size() + s.Output.size() + s.Error.size();
  }
  return n;
}

// What a stored workflow weighs against its account's budget: its texts and node settings.
std::size_t weight(const Workflow& w) {
  std::size_t n = sizeof(Workflow) + 64 + w.ID.size() + w.UserID.size() + w.Name.size() +
                  w.Description.size();
  for (const Node& node : w.Nodes) {
    n += sizeof(Node) + node.ID.size() + node.Label.size() + limits::ValueBytes(node.Config);
  }
  for (const Edge& e : w.Edges) {
    n += sizeof(Edge) + e.ID.size() + e.From.size() + e.To.size() + e.Branch.size();
  }
  return n;
}

constexpr std::string_view kStore = "workflow";

// The listing order of executions: newest start first, equal starts by id.
bool startedBefore(timefmt::Time a_at, const std::string& a_id, timefmt::Time b_at,
                   const std::string& b_id) {
  if (a_at != b_at) return a_at > b_at;
  return a_id < b_id;
}

std::int64_t wholeMs(timefmt::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::shared_ptr<MemoryRepo> NewMemoryRepo(std::shared_ptr<limits::Budget> budget) {
  return std::make_shared<MemoryRepo>(kMaxKeptExecutionBytes, limits::kKeptExecutionBytesTotal,
                                      std::move(budget));
}

MemoryRepo::MemoryRepo(std::size_t kept_bytes, std::size_t kept_total,
                       std::shared_ptr<limits::Budget> budget)
    : kept_bytes_(kept_bytes),
      kept_total_(kept_total),
      budget_(budget ? std::move(budget) : limits::NewBudget()) {}

Error MemoryRepo::Create(const Context&, const Workflow& w) {
  if (w.ID.empty()) return errors::New("workflow: kimlik gerekli");
  std::unique_lock lock(mu_);
  if (workflows_.contains(w.ID)) return errors::New("workflow: bu kimlik zaten var");
  if (Error err = budget_->Charge(kStore, w.UserID, weight(w))) return err;
  workflows_.emplace(w.ID, w.Clone());
  return {};
}

Error MemoryRepo::CreateExecution(const Context&, const Execution& e) {
  if (e.ID.empty()) return errors::New("workflow: yürütme kimliği gerekli");
  std::unique_lock lock(mu_);
  auto [it, added] = executions_.emplace(e.ID, e);
  if (!added) return errors::New("workflow: bu yürütme kimliği zaten var");
  remember(it->second);
  return {};
}

Error MemoryRepo::Delete(const Context&, const std::string& user_id, const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = workflows_.find(id);
  if (it == workflows_.end() || it->second.UserID != user_id) return ErrNotFound;
  budget_->Release(user_id, weight(it->second));
  workflows_.erase(it);
  return {};
}

Result<int> MemoryRepo::DeleteExecutionsByWorkflow(const Context&, const std::string& user_id,
                                                   const std::string& workflow_id) {
  std::unique_lock lock(mu_);
  int n = 0;
  for (auto it = executions_.begin(); it != executions_.end();) {
    if (it->second.UserID != user_id || it->second.WorkflowID != workflow_id) {
      ++it;
      continue;
    }
    forget(it->second);
    it = executions_.erase(it);
    ++n;
  }
  return n;
}

Result<int> MemoryRepo::FailRunning(const Context&, const std::string& reason, timefmt::Time now) {
  std::unique_lock lock(mu_);
  // Entered in the history only after the pass, since entering one may drop others.
  std::vector<std::string> closed;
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
    closed.push_back(id);
  }
  for (const std::string& id : closed) {
    if (auto it = executions_.find(id); it != executions_.end()) remember(it->second);
  }
  return static_cast<int>(closed.size());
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

std::vector<const Workflow*> MemoryRepo::pageOfWorkflows(const std::string& user_id,
                                                         const ListFilter& filter, int limit,
                                                         int offset) const {
  const std::string q = unicode::ToLower(unicode::TrimSpace(filter.Query));
  std::vector<const Workflow*> matches;
  for (const auto& [id, w] : workflows_) {
    if (w.UserID != user_id) continue;
    if (!q.empty() && unicode::ToLower(w.Name).find(q) == std::string::npos &&
        unicode::ToLower(w.Description).find(q) == std::string::npos) {
      continue;
    }
    matches.push_back(&w);
  }
  return page(
      std::move(matches),
      [](const Workflow* a, const Workflow* b) {
        if (a->UpdatedAt != b->UpdatedAt) return a->UpdatedAt > b->UpdatedAt;
        return a->ID < b->ID;
      },
      limit, offset);
}

Result<std::vector<Workflow>> MemoryRepo::List(const Context&, const std::string& user_id,
                                               const ListFilter& filter, int limit, int offset) {
  std::shared_lock lock(mu_);
  return copies(pageOfWorkflows(user_id, filter, limit, offset));
}

Result<std::vector<std::string>> MemoryRepo::ListIDs(const Context&, const std::string& user_id,
                                                     const ListFilter& filter, int limit,
                                                     int offset) {
  std::shared_lock lock(mu_);
  return idsOf(pageOfWorkflows(user_id, filter, limit, offset));
}

std::vector<const Execution*> MemoryRepo::pageOfExecutions(const std::string& user_id,
                                                           const ExecutionFilter& filter,
                                                           int limit, int offset) const {
  std::vector<const Execution*> found;
  for (const auto& [id, e] : executions_) {
    if (matches(e, user_id, filter)) found.push_back(&e);
  }
  return page(
      std::move(found),
      [](const Execution* a, const Execution* b) {
        return startedBefore(a->StartedAt, a->ID, b->StartedAt, b->ID);
      },
      limit, offset);
}

Result<std::vector<Execution>> MemoryRepo::ListExecutions(const Context&,
                                                          const std::string& user_id,
                                                          const ExecutionFilter& filter,
                                                          int limit, int offset) {
  std::shared_lock lock(mu_);
  return copies(pageOfExecutions(user_id, filter, limit, offset));
}

Result<std::vector<std::string>> MemoryRepo::ListExecutionIDs(const Context&,
                                                              const std::string& user_id,
                                                              const ExecutionFilter& filter,
                                                              int limit, int offset) {
  std::shared_lock lock(mu_);
  return idsOf(pageOfExecutions(user_id, filter, limit, offset));
}

Error MemoryRepo::ListExecutionsEach(const Context& ctx, const std::string& user_id,
                                     const ExecutionFilter& filter, int limit, int offset,
                                     const ExecutionFunc& fn) {
  const std::vector<std::string> ids = *ListExecutionIDs(ctx, user_id, filter, limit, offset);
  for (const std::string& id : ids) {
    std::optional<Execution> copy;
    {
      std::shared_lock lock(mu_);
      auto it = executions_.find(id);
      if (it == executions_.end() || !matches(it->second, user_id, filter)) continue;
      copy = it->second;
    }
    fn(*copy);
  }
  return {};
}

Error MemoryRepo::ReadExecution(const Context&, const std::string& user_id,
                                const std::string& id, const ExecutionView& fn) {
  std::shared_lock lock(mu_);
  auto it = executions_.find(id);
  if (it == executions_.end() || it->second.UserID != user_id) return ErrNotFound;
  fn(it->second);
  return {};
}

Error MemoryRepo::Update(const Context&, const Workflow& w) {
  std::unique_lock lock(mu_);
  auto it = workflows_.find(w.ID);
  if (it == workflows_.end() || it->second.UserID != w.UserID) return ErrNotFound;
  if (Error err = budget_->Recharge(kStore, w.UserID, weight(it->second), weight(w))) return err;
  it->second = w.Clone();
  return {};
}

Error MemoryRepo::UpdateExecution(const Context&, const Execution& e) {
  std::unique_lock lock(mu_);
  auto it = executions_.find(e.ID);
  if (it == executions_.end() || it->second.UserID != e.UserID) return ErrNotFound;
  forget(it->second);
  it->second = e;
  remember(it->second);
  return {};
}

bool MemoryRepo::NewestFirst::operator()(const HistoryKey& a, const HistoryKey& b) const {
  return startedBefore(a.first, a.second, b.first, b.second);
}

void MemoryRepo::remember(const Execution& e) {
  if (!TerminalRunStatus(e.Status)) return;
  const auto account = finished_.try_emplace(e.UserID).first;
  history& h = account->second;
  const std::size_t w = weight(e);
  if (h.runs.emplace(HistoryKey{e.StartedAt, e.ID}, w).second) {
    h.bytes += w;
    finished_bytes_ += w;
  }
  // e itself may be dropped here, so it is not read again.
  while (h.runs.size() > kMaxKeptExecutions || h.bytes > kept_bytes_) dropOldest(account);
  if (h.runs.empty()) finished_.erase(account);
  while (finished_bytes_ > kept_total_) {
    auto most = std::max_element(finished_.begin(), finished_.end(), [](const auto& a, const auto& b) {
      return a.second.bytes < b.second.bytes;
    });
    dropOldest(most);
    if (most->second.runs.empty()) finished_.erase(most);
  }
}

void MemoryRepo::dropOldest(std::map<std::string, history>::iterator account) {
  history& h = account->second;
  auto oldest = std::prev(h.runs.end());
  executions_.erase(oldest->first.second);
  h.bytes -= oldest->second;
  finished_bytes_ -= oldest->second;
  h.runs.erase(oldest);
}

void MemoryRepo::forget(const Execution& e) {
  if (!TerminalRunStatus(e.Status)) return;
  auto h = finished_.find(e.UserID);
  if (h == finished_.end()) return;
  auto run = h->second.runs.find(HistoryKey{e.StartedAt, e.ID});
  if (run == h->second.runs.end()) return;
  h->second.bytes -= run->second;
  finished_bytes_ -= run->second;
  h->second.runs.erase(run);
  if (h->second.runs.empty()) finished_.erase(h);
}

}  // namespace kuvo::workflow
