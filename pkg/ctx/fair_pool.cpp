/*
 * Queues posted tasks by caller and lets a bounded number run. Post files a task in its account's
 * held list or its leaf's waiting list; NextLocked picks among the waiting by rank, Start hands
 * the picks to worker threads, and Run executes one, releases its room through LeaveLocked and
 * goes on with another. Counts, lists and ranks share one mutex, which is released while tasks run
 * or are handed over. Join needs both counts at zero before it stops the workers.
 */
#include "pkg/ctx/fair_pool.hpp"

#include <algorithm>
#include <utility>

namespace kuvo {

struct FairPool::Entry {
  enum State { kHeld, kWaiting, kRunning, kOver };
  Task task;
  State state = kHeld;
  Leaf* leaf = nullptr;  // null: posted after Join began
  std::list<Ticket>::iterator at;  // in the leaf's waiting list, or the account's held one
};

namespace {

int ShareOf(int share, int threads) { return share > 0 ? std::min(share, threads) : threads; }

}  // namespace

FairPool::FairPool(Shares shares)
    : threads_(std::max(1, shares.threads)),
      per_address_(ShareOf(shares.per_address, threads_)),
      per_account_(ShareOf(shares.per_account, threads_)),
      workers_(threads_, shares.idle_exit) {}

FairPool::~FairPool() { Join(); }

FairPool::Ticket FairPool::Post(const Caller& who, Task task) {
  auto e = std::make_shared<Entry>();
  e->task = std::move(task);
  std::vector<Ticket> start;
  {
    std::lock_guard lock(mu_);
    if (joining_) return e;
    auto [ait, new_address] = addresses_.try_emplace(who.address);
    Address& a = ait->second;
    if (new_address) a.key = who.address;
    auto [lit, new_leaf] = a.leaves.try_emplace(who.account);
    Leaf& l = lit->second;
    if (new_leaf) {
      l.address = &a;
      if (!who.account.empty()) {
        auto [cit, new_account] = accounts_.try_emplace(who.account);
        if (new_account) cit->second.key = who.account;
        l.account = &cit->second;
        ++l.account->leaves;
      }
    }
    e->leaf = &l;
    ++waiting_;
    // admitted counts waiting tasks as well as running ones: with a share of 2, one running and
    // one waiting already hold back the third.
    if (l.account != nullptr && l.account->admitted >= per_account_) {
      ++l.held;
      e->at = l.account->held.insert(l.account->held.end(), e);
      return e;
    }
    AdmitLocked(e);
    while (Ticket next = NextLocked()) start.push_back(std::move(next));
  }
  Start(std::move(start));
  return e;
}

void FairPool::AdmitLocked(const Ticket& e) {
  Leaf& l = *e->leaf;
  if (l.account != nullptr) ++l.account->admitted;
  e->state = Entry::kWaiting;
  e->at = l.waiting.insert(l.waiting.end(), e);
  RankLeaf(l);
}

void FairPool::RankLeaf(Leaf& l) {
  Address& a = *l.address;
  const bool ready = !l.waiting.empty();
  // An unchanged rank keeps its old turn; ranking again on each post would send a busy leaf behind
  // the others.
  if (ready && l.ranked_at == l.running) return;
  if (l.ranked_at >= 0) {
    a.ready.erase(l.rank);
    l.ranked_at = -1;
  }
  if (ready) {
    l.rank = a.ready.emplace(l.running, ++turn_, &l).first;
    l.ranked_at = l.running;
  }
  RankAddress(a);
}

void FairPool::RankAddress(Address& a) {
  const bool ready = !a.ready.empty() && a.running < per_address_;
  if (ready && a.ranked_at == a.running) return;
  if (a.ranked_at >= 0) {
    ready_.erase(a.rank);
    a.ranked_at = -1;
  }
  if (ready) {
    // The fresh turn makes the key unique and settles ties: P at (0, 5) is chosen before Q at (0,
    // 6), then comes back as (1, 7) if it has more waiting, and so stands behind Q.
    a.rank = ready_.emplace(a.running, ++turn_, &a).first;
    a.ranked_at = a.running;
  }
}

FairPool::Ticket FairPool::NextLocked() {
  // An address in ready_ has a ranked leaf, and a ranked leaf has a waiting task, so the begin()
  // and front() below need no check of their own.
  if (running_ >= threads_ || ready_.empty()) return nullptr;
  Address& a = *std::get<2>(*ready_.begin());
  Leaf& l = *std::get<2>(*a.ready.begin());
  Ticket e = std::move(l.waiting.front());
  l.waiting.pop_front();
  e->state = Entry::kRunning;
  --waiting_;
  // Counted before a thread has the task, so Join cannot find the pool idle between this choice
  // and Start.
  ++running_;
  ++l.running;
  ++a.running;
  RankLeaf(l);
  RankAddress(a);
  return e;
}

void FairPool::LeaveLocked(Entry& e, bool ran) {
  Leaf& l = *e.leaf;
  Address& a = *l.address;
  e.state = Entry::kOver;
  if (ran) {
    --running_;
    --l.running;
    --a.running;
  } else {
    --waiting_;
  }
  if (Account* acc = l.account; acc != nullptr) {
    --acc->admitted;
    if (!acc->held.empty()) {
      // The room passes on at once: at a share of 1, admitted goes 1, 0, 1. The next task may
      // belong to a leaf of another address.
      Ticket next = std::move(acc->held.front());
      acc->held.pop_front();
      --next->leaf->held;
      AdmitLocked(next);
    }
  }
  RankLeaf(l);
  RankAddress(a);
  // Comes last because it may destroy l and a; e.leaf then dangles, and kOver keeps Withdraw from
  // following it.
  PruneLocked(l);
}

void FairPool::PruneLocked(Leaf& l) {
  if (l.running > 0 || !l.waiting.empty() || l.held > 0) return;
  Address& a = *l.address;
  Account* acc = l.account;
  a.leaves.erase(acc != nullptr ? acc->key : std::string());
  // The key is copied because the original lives in the element being erased.
  if (acc != nullptr && --acc->leaves == 0) accounts_.erase(std::string(acc->key));
  if (a.leaves.empty()) addresses_.erase(std::string(a.key));
}

void FairPool::Start(std::vector<Ticket> tasks) {
  for (auto& e : tasks) {
    workers_.Post([this, e = std::move(e)]() mutable { Run(std::move(e)); });
  }
}

void FairPool::Run(Ticket e) {
  while (e) {
    try {
      e->task();
    } catch (...) {
      // The task answers its own failures; this only keeps the counts right.
    }
    e->task = nullptr;  // whatever it holds goes before the lock is taken
    std::vector<Ticket> more;
    {
      std::lock_guard lock(mu_);
      LeaveLocked(*e, true);
      while (Ticket next = NextLocked()) more.push_back(std::move(next));
      if (running_ == 0 && waiting_ == 0) idle_.notify_all();
    }
    // This thread goes on with one of them; the others, when an end made room for more than
    // one, go to threads of their own.
    e = nullptr;
    if (!more.empty()) {
      e = std::move(more.back());
      more.pop_back();
    }
    Start(std::move(more));
  }
}

bool FairPool::Withdraw(const Ticket& ticket) {
  // Outlives the locked block, so whatever the task holds is destroyed after mu_ is released.
  Task task;
  std::vector<Ticket> start;
  {
    std::lock_guard lock(mu_);
    Entry& e = *ticket;
    if (e.state == Entry::kRunning || e.state == Entry::kOver) return false;
    task = std::move(e.task);
    if (e.leaf == nullptr) {
      e.state = Entry::kOver;
      return true;
    }
    // A held task was never admitted, so taking it back frees no room and nothing new can start.
    if (e.state == Entry::kHeld) {
      Leaf& l = *e.leaf;
      l.account->held.erase(e.at);
      --l.held;
      --waiting_;
      e.state = Entry::kOver;
      PruneLocked(l);
    } else {
      e.leaf->waiting.erase(e.at);
      // Its room in the account goes to the account's next task held back, which may start.
      LeaveLocked(e, false);
      while (Ticket next = NextLocked()) start.push_back(std::move(next));
    }
    if (running_ == 0 && waiting_ == 0) idle_.notify_all();
  }
  Start(std::move(start));
  return true;
}

bool FairPool::IsWaiting(const Ticket& ticket) const {
  std::lock_guard lock(mu_);
  return ticket->leaf != nullptr &&
         (ticket->state == Entry::kHeld || ticket->state == Entry::kWaiting);
}

void FairPool::Join() {
  {
    std::unique_lock lock(mu_);
    // From here Post adds nothing, so the work left can only shrink; a task that called Join would
    // wait for itself.
    joining_ = true;
    idle_.wait(lock, [&] { return running_ == 0 && waiting_ == 0; });
  }
  workers_.Join();
}

int FairPool::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

int FairPool::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace kuvo
