/*
 * Keeps workflows and their executions in memory, split by account, with each account's records
 * reached through accounts_.Read or accounts_.WriteTo. Id sets shared by the accounts refuse
 * duplicates, and workflows are also charged to a budget. Finished executions form a history
 * bounded per account by count and bytes, and across accounts by bytes; the oldest runs make room
 * for new ones. ids_mu_ and history_mu_ are taken inside an account's write and not held together.
 * Because trimTotal enters an account's write itself, methods that can grow the history call it
 * only after their own write has ended.
 */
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
  // With 10 matches, offset 4 and limit 3, from is 4 and to is 7: the first 7 places are sorted,
  // the tail goes, then the first 4, which leaves 3.
  std::size_t from = offset < 0 ? 0 : static_cast<std::size_t>(offset);
  if (from >= matches.size()) return {};
  std::size_t to = matches.size();
  // Comparing limit with what remains, rather than adding it to from first, keeps the sum within
  // the list. With 10 matches, offset 8 and limit 5, only 2 remain, so to stays 10.
  if (limit > 0 && static_cast<std::size_t>(limit) < to - from) {
    to = from + static_cast<std::size_t>(limit);
  }
  const auto last = matches.begin() + static_cast<std::ptrdiff_t>(to);
  std::partial_sort(matches.begin(), last, matches.end(), before);
  // The tail goes first, because erasing at the front would invalidate last.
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

// What a stored execution weighs against its account's bound: its texts and steps.
std::size_t weight(const Execution& e) {
  // At least sizeof(Execution), so never zero. The history totals rely on this: an account's sum
  // reaches zero only when its last finished run is gone.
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
  // Create charges this figure, Update recharges from old to new and Delete releases it. It must
  // therefore give the same result for an unchanged record, or the budget would drift.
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
  // The id settles equal starts, so two different runs never compare as equal. The history needs
  // this, since it uses the order as its map key: runs "a" and "b" with the same start stay two
  // entries, and "b" counts as the older.
  if (a_at != b_at) return a_at > b_at;
  return a_id < b_id;
}

// The cast cuts toward zero, so 1.9 ms becomes 1.
std::int64_t wholeMs(timefmt::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::shared_ptr<MemoryRepo> NewMemoryRepo(std::shared_ptr<limits::Budget> budget,
                                          std::shared_ptr<limits::Turns> searches) {
  return std::make_shared<MemoryRepo>(kMaxKeptExecutionBytes, limits::kKeptExecutionBytesTotal,
                                      std::move(budget), std::move(searches));
}

// A null budget or searches is replaced by one of the store's own, so later code uses both without
// checking. Passing the same objects to several stores makes them share the limits.
MemoryRepo::MemoryRepo(std::size_t kept_bytes, std::size_t kept_total,
                       std::shared_ptr<limits::Budget> budget,
                       std::shared_ptr<limits::Turns> searches,
                       std::chrono::milliseconds search_wait)
    : kept_bytes_(kept_bytes),
      kept_total_(kept_total),
      budget_(budget ? std::move(budget) : limits::NewBudget()),
      searches_(searches ? std::move(searches) : std::make_shared<limits::Turns>()),
      search_wait_(search_wait) {}

Error MemoryRepo::Create(const Context&, const Workflow& w) {
  if (w.ID.empty()) return errors::New("workflow: kimlik gerekli");
  return accounts_.WriteTo(w.UserID, [&](records& r) -> Error {
    {
      // The lock covers check, charge and insert together, so two accounts cannot both take the
      // same id.
      std::lock_guard ids(ids_mu_);
      if (workflow_ids_.contains(w.ID)) return ErrDuplicateID;
      // Charged before the id is entered: a refused charge then leaves the id free and nothing to
      // undo.
      if (Error err = budget_->Charge(kStore, w.UserID, weight(w))) return err;
      workflow_ids_.insert(w.ID);
    }
    r.workflows.emplace(w.ID, w.Clone());
    return {};
  });
}

Error MemoryRepo::CreateExecution(const Context&, const Execution& e) {
  if (e.ID.empty()) return errors::New("workflow: yürütme kimliği gerekli");
  Error err = accounts_.WriteTo(e.UserID, [&](records& r) -> Error {
    {
      std::lock_guard ids(ids_mu_);
      // The set spans all accounts, so an id held by another account is refused too. Deleting or
      // dropping a run takes its id out again.
      if (!execution_ids_.insert(e.ID).second) {
        return errors::WithCause("workflow: bu yürütme kimliği zaten var", ErrDuplicateID);
      }
    }
    // Passes the stored record, not the caller's. A run that is still going is skipped by
    // remember, so it counts toward no history bound and is not dropped by one.
    remember(e.UserID, r, r.executions.emplace(e.ID, e).first->second);
    return {};
  });
  trimTotal();
  return err;
}

Error MemoryRepo::Delete(const Context&, const std::string& user_id, const std::string& id) {
  return accounts_.WriteTo(user_id, [&](records& r) -> Error {
    auto it = r.workflows.find(id);
    if (it == r.workflows.end()) return ErrNotFound;
    // The weight is read from the stored record, so this has to come before the erase.
    budget_->Release(user_id, weight(it->second));
    {
      std::lock_guard ids(ids_mu_);
      workflow_ids_.erase(id);
    }
    r.workflows.erase(it);
    return {};
  });
}

Error MemoryRepo::DeleteExecution(const Context&, const std::string& user_id,
                                  const std::string& id) {
  return accounts_.WriteTo(user_id, [&](records& r) -> Error {
    // An unknown id is not an error here, unlike in Delete, so deleting twice succeeds.
    if (auto it = r.executions.find(id); it != r.executions.end()) erase(user_id, r, it);
    return {};
  });
}

// Removes the workflow's runs whatever their status, and returns how many went; zero when none
// match.
Result<int> MemoryRepo::DeleteExecutionsByWorkflow(const Context&, const std::string& user_id,
                                                   const std::string& workflow_id) {
  return accounts_.WriteTo(user_id, [&](records& r) {
    int n = 0;
    for (auto it = r.executions.begin(); it != r.executions.end();) {
      if (it->second.WorkflowID != workflow_id) {
        ++it;
        continue;
      }
      it = erase(user_id, r, it);
      ++n;
    }
    return n;
  });
}

// Removes one run from the history, the id set and the records, in that order, since the first two
// steps still read the record. Returns the iterator after it, which lets a caller erase while
// walking the map.
std::map<std::string, Execution>::iterator MemoryRepo::erase(
    const std::string& user_id, records& r, std::map<std::string, Execution>::iterator it) {
  forget(user_id, r, it->second);
  {
    std::lock_guard ids(ids_mu_);
    execution_ids_.erase(it->first);
  }
  return r.executions.erase(it);
}

// Closes the runs still marked running, and their running steps, with the given reason and time.
// Each account is handled in its own write, so the pass is not one atomic step over the store.
Result<int> MemoryRepo::FailRunning(const Context&, const std::string& reason, timefmt::Time now) {
  int closed_all = 0;
  for (const auto& p : accounts_.All()) {
    closed_all += accounts_.WriteTo(p->account, [&](records& r) {
      // Entered in the history only after the pass, since entering one may drop others.
      std::vector<std::string> closed;
      for (auto& [id, e] : r.executions) {
        if (e.Status != kRunning) continue;
        e.Status = std::string(kFailed);
        e.Error = reason;
        e.FinishedAt = now;
        // A run started at 10:00:00.000 and closed at 10:00:02.500 gets 2500.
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
        // Looked up again by id, because entering an earlier run of the list may already have
        // dropped this one. It still counts in the returned number.
        if (auto it = r.executions.find(id); it != r.executions.end()) {
          remember(p->account, r, it->second);
        }
      }
      return static_cast<int>(closed.size());
    });
  }
  trimTotal();
  return closed_all;
}

Result<Workflow> MemoryRepo::Get(const Context&, const std::string& user_id,
                                 const std::string& id) {
  return accounts_.Read(user_id, [&](const records& r) -> Result<Workflow> {
    auto it = r.workflows.find(id);
    if (it == r.workflows.end()) return Fail(ErrNotFound);
    return it->second.Clone();
  });
}

Result<Execution> MemoryRepo::GetExecution(const Context&, const std::string& user_id,
                                           const std::string& id) {
  return accounts_.Read(user_id, [&](const records& r) -> Result<Execution> {
    auto it = r.executions.find(id);
    if (it == r.executions.end()) return Fail(ErrNotFound);
    return it->second;
  });
}

// The pointers lead into r, so callers must copy what they need before their Read ends. A blank
// query matches every workflow; otherwise the lowercased phrase must occur in the name or the
// description.
std::vector<const Workflow*> MemoryRepo::pageOfWorkflows(const records& r,
                                                         const ListFilter& filter, int limit,
                                                         int offset) {
  const std::string q = unicode::ToLower(unicode::TrimSpace(filter.Query));
  std::vector<const Workflow*> matches;
  for (const auto& [id, w] : r.workflows) {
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

// Gives nullopt for a blank query, a turn for a real one, or the error when none was obtained.
// Callers ask for it before entering Read, so waiting for a turn does not hold up the account, and
// keep it in a local until the listing is done.
Result<std::optional<limits::Turns::Turn>> MemoryRepo::searchTurn(const Context& ctx,
                                                                  const std::string& user_id,
                                                                  const ListFilter& filter) {
  // Looking for a phrase reads every workflow of the account: it is one of its searches.
  if (unicode::TrimSpace(filter.Query).empty()) return std::nullopt;
  auto took = searches_->Search(user_id, ctx, search_wait_);
  if (!took) return Fail(took.error());
  return std::optional(std::move(*took));
}

Result<std::vector<Workflow>> MemoryRepo::List(const Context& ctx, const std::string& user_id,
                                               const ListFilter& filter, int limit, int offset) {
  auto turn = searchTurn(ctx, user_id, filter);
  if (!turn) return Fail(turn.error());
  return accounts_.Read(user_id, [&](const records& r) {
    return copies(pageOfWorkflows(r, filter, limit, offset));
  });
}

Result<std::vector<std::string>> MemoryRepo::ListIDs(const Context& ctx,
                                                     const std::string& user_id,
                                                     const ListFilter& filter, int limit,
                                                     int offset) {
  auto turn = searchTurn(ctx, user_id, filter);
  if (!turn) return Fail(turn.error());
  return accounts_.Read(user_id, [&](const records& r) {
    return idsOf(pageOfWorkflows(r, filter, limit, offset));
  });
}

// Like pageOfWorkflows, returns pointers that are good only inside the caller's Read.
std::vector<const Execution*> MemoryRepo::pageOfExecutions(const records& r,
                                                           const ExecutionFilter& filter,
                                                           int limit, int offset) {
  std::vector<const Execution*> found;
  for (const auto& [id, e] : r.executions) {
    if (filter.Matches(e)) found.push_back(&e);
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
  return accounts_.Read(user_id, [&](const records& r) {
    return copies(pageOfExecutions(r, filter, limit, offset));
  });
}

Result<std::vector<std::string>> MemoryRepo::ListExecutionIDs(const Context&,
                                                              const std::string& user_id,
                                                              const ExecutionFilter& filter,
                                                              int limit, int offset) {
  return accounts_.Read(user_id, [&](const records& r) {
    return idsOf(pageOfExecutions(r, filter, limit, offset));
  });
}

// Fixes the page as ids first, then copies one run at a time and calls fn outside the Read, so a
// slow fn does not hold the account and only one full copy exists at once.
Error MemoryRepo::ListExecutionsEach(const Context& ctx, const std::string& user_id,
                                     const ExecutionFilter& filter, int limit, int offset,
                                     const ExecutionFunc& fn) {
  const std::vector<std::string> ids = *ListExecutionIDs(ctx, user_id, filter, limit, offset);
  for (const std::string& id : ids) {
    std::optional<Execution> copy = accounts_.Read(user_id, [&](const records& r) {
      auto it = r.executions.find(id);
      // A run deleted, or changed so that it no longer matches, since the ids were taken is
      // skipped. With 3 ids and the second one gone, fn is called twice.
      if (it == r.executions.end() || !filter.Matches(it->second)) {
        return std::optional<Execution>();
      }
      return std::optional<Execution>(it->second);
    });
    if (copy) fn(*copy);
  }
  return {};
}

// Hands fn the stored record itself, without a copy and inside the Read. fn must not keep the
// reference after it returns.
Error MemoryRepo::ReadExecution(const Context&, const std::string& user_id,
                                const std::string& id, const ExecutionView& fn) {
  return accounts_.Read(user_id, [&](const records& r) -> Error {
    auto it = r.executions.find(id);
    if (it == r.executions.end()) return ErrNotFound;
    fn(it->second);
    return {};
  });
}

Error MemoryRepo::Update(const Context&, const Workflow& w) {
  return accounts_.WriteTo(w.UserID, [&](records& r) -> Error {
    auto it = r.workflows.find(w.ID);
    if (it == r.workflows.end()) return ErrNotFound;
    // Moves the charge from the old weight to the new one before anything is replaced, so a
    // refusal leaves the stored workflow as it was.
    if (Error err = budget_->Recharge(kStore, w.UserID, weight(it->second), weight(w))) {
      return err;
    }
    it->second = w.Clone();
    return {};
  });
}

Error MemoryRepo::UpdateExecution(const Context&, const Execution& e) {
  Error err = accounts_.WriteTo(e.UserID, [&](records& r) -> Error {
    auto it = r.executions.find(e.ID);
    if (it == r.executions.end()) return ErrNotFound;
    // Must run before the overwrite, since the history entry is found by the old status and start.
    // A finished run going from 400 to 600 bytes has 400 taken off here and 600 added by remember.
    forget(e.UserID, r, it->second);
    it->second = e;
    remember(e.UserID, r, it->second);
    return {};
  });
  trimTotal();
  return err;
}

// Puts the newest run first in the history map, which is why dropOldest takes the last entry.
bool MemoryRepo::NewestFirst::operator()(const HistoryKey& a, const HistoryKey& b) const {
  return startedBefore(a.first, a.second, b.first, b.second);
}

// Enters a finished run in the history, then drops the oldest until the account is within both
// bounds. The caller must be inside that account's write.
void MemoryRepo::remember(const std::string& user_id, records& r, const Execution& e) {
  if (!TerminalRunStatus(e.Status)) return;
  history& h = r.finished;
  const std::size_t w = weight(e);
  // Adds to the totals only when the key is new, so entering the same run twice does not count it
  // twice. The weight is stored with the key, and later removals subtract that stored figure.
  if (h.runs.emplace(HistoryKey{e.StartedAt, e.ID}, w).second) {
    h.bytes += w;
    std::lock_guard lock(history_mu_);
    finished_by_[user_id] += w;
    finished_bytes_ += w;
  }
  // e itself may be dropped here, so it is not read again.
  while (h.runs.size() > kMaxKeptExecutions || h.bytes > kept_bytes_) dropOldest(user_id, r);
}

// Brings the total over all accounts within kept_total_, one run per round, each time from the
// account that holds the most. With a bound of 1000, A at 700 and B at 400, dropping A's oldest
// run of 150 leaves 950 and ends it.
void MemoryRepo::trimTotal() {
  for (;;) {
    std::string most;
    {
      // Released before WriteTo below, because writers take the account first and history_mu_
      // second; the reverse order could deadlock.
      std::lock_guard lock(history_mu_);
      if (finished_bytes_ <= kept_total_ || finished_by_.empty()) return;
      most = std::max_element(finished_by_.begin(), finished_by_.end(), [](const auto& a,
                                                                            const auto& b) {
               return a.second < b.second;
             })->first;
    }
    // Looked at again under the account's lock: another writer may have made room meanwhile.
    const bool moved = accounts_.WriteTo(most, [&](records& r) {
      {
        std::lock_guard lock(history_mu_);
        if (finished_bytes_ <= kept_total_) return true;
      }
      if (r.finished.runs.empty()) return false;
      dropOldest(most, r);
      return true;
    });
    // The chosen account had no finished run left to drop, so the loop ends instead of picking it
    // again and again.
    if (!moved) return;
  }
}

// Needs a non-empty history: std::prev on an empty map is undefined. remember calls it only while
// a bound is exceeded, and trimTotal checks first.
void MemoryRepo::dropOldest(const std::string& user_id, records& r) {
  history& h = r.finished;
  auto oldest = std::prev(h.runs.end());
  // Copied, since the key is destroyed with its entry but the id is still needed for the id set.
  const std::string id = oldest->first.second;
  const std::size_t w = oldest->second;
  r.executions.erase(id);
  h.bytes -= w;
  h.runs.erase(oldest);
  {
    std::lock_guard ids(ids_mu_);
    execution_ids_.erase(id);
  }
  std::lock_guard lock(history_mu_);
  finished_bytes_ -= w;
  // An account without finished runs leaves the map, so trimTotal searches only accounts that have
  // something to drop.
  if ((finished_by_[user_id] -= w) == 0) finished_by_.erase(user_id);
}

// Takes a finished run out of the history and the totals but leaves the record and its id alone.
// Does nothing for a run that is unfinished or not entered.
void MemoryRepo::forget(const std::string& user_id, records& r, const Execution& e) {
  if (!TerminalRunStatus(e.Status)) return;
  history& h = r.finished;
  auto run = h.runs.find(HistoryKey{e.StartedAt, e.ID});
  if (run == h.runs.end()) return;
  // The weight noted on entry, not a fresh one, so exactly what remember added is subtracted.
  const std::size_t w = run->second;
  h.bytes -= w;
  h.runs.erase(run);
  std::lock_guard lock(history_mu_);
  finished_bytes_ -= w;
  if ((finished_by_[user_id] -= w) == 0) finished_by_.erase(user_id);
}

}  // namespace kuvo::workflow
