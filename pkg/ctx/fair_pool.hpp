#pragma once

// Threads for blocking work that many callers share. A caller is an address and, when the work
// carries one, an account; each holds at most its share of the threads at once (a ceiling per
// address and one per account, below the threads of all together), and work beyond a share
// waits for one of its own caller's to end. A thread that comes free takes the waiting work of
// the address holding the fewest running, and within that address of the account holding the
// fewest, so at the total the caller holding the most waits first; callers holding as many take
// turns. Choosing takes a few steps in ordered sets of the callers waiting (logarithmic in their
// number), whatever else the threads are doing.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "pkg/ctx/worker_pool.hpp"

namespace kuvo {

class FairPool {
 public:
  using Task = Executor::Task;

  struct Shares {
    // Threads of all callers together; below 1 counts as 1.
    int threads = 1;
    // Most running at once for one address, and for one account; 0 = threads.
    int per_address = 0;
    int per_account = 0;
    // A thread that waited this long without work ends.
    std::chrono::nanoseconds idle_exit = std::chrono::seconds(30);
  };

  // Whom a task is for. The address is any key of the client's address group; the account is
  // "" when the task carries none, and then only the address counts.
  struct Caller {
    std::string address;
    std::string account;
  };

  struct Entry;
  // A posted task, for Withdraw.
  using Ticket = std::shared_ptr<Entry>;

  explicit FairPool(Shares shares);
  // Join.
  ~FairPool();
  FairPool(const FairPool&) = delete;
  FairPool& operator=(const FairPool&) = delete;

  // Runs task on a thread once one is free within the caller's shares. One posted once Join has
  // begun is kept unrun.
  Ticket Post(const Caller& who, Task task);
  // Takes back a task that has not started: true when it never runs (it is destroyed here);
  // false when it started already, or was taken back before.
  bool Withdraw(const Ticket& ticket);

  // Whether the task waits for a thread (it may start any moment); false for one kept unrun
  // after Join.
  bool IsWaiting(const Ticket& ticket) const;

  // Waits until every task posted so far has run, then ends every thread.
  void Join();

  // Threads started and not yet ended.
  int Threads() const { return workers_.Threads(); }
  // Tasks running, and waiting for a thread.
  int Running() const;
  int Waiting() const;

 private:
  struct Address;
  struct Account;
  struct Leaf;
  // (running, turn, who): the fewest running first, then whoever waited its turn longest.
  template <class T>
  using Ranks = std::set<std::tuple<int, std::uint64_t, T*>>;

  // The tasks of one account (or of none) from one address.
  struct Leaf {
    Address* address = nullptr;
    Account* account = nullptr;  // null: the address's tasks without an account
    std::list<Ticket> waiting;   // within the account's share, waiting for a thread
    int running = 0;
    int held = 0;        // held back at the account's share
    int ranked_at = -1;  // running when put in its address's ranks; -1: not there
    Ranks<Leaf>::iterator rank;
  };
  struct Address {
    std::string key;
    int running = 0;
    std::unordered_map<std::string, Leaf> leaves;  // by account
    Ranks<Leaf> ready;                             // leaves with tasks waiting
    int ranked_at = -1;
    Ranks<Address>::iterator rank;
  };
  // An account's tasks are let into the leaves of their addresses only within its share, so
  // choosing a thread never has to pass over an account that is full.
  struct Account {
    std::string key;
    int admitted = 0;  // running, or waiting in a leaf
    int leaves = 0;
    std::list<Ticket> held;  // beyond the share, in the order they came
  };

  // Puts the leaf among its address's ranks, or takes it out, as its state says; then the
  // address among all.
  void RankLeaf(Leaf& l);
  void RankAddress(Address& a);
  // Lets the task wait in its leaf for a thread.
  void AdmitLocked(const Ticket& e);
  // The next task a free thread takes, counted as running; null when none may start.
  Ticket NextLocked();
  // Counts the task's end or withdrawal; the account's next held task takes its room.
  void LeaveLocked(Entry& e, bool ran);
  // Forgets a leaf (and its address and account) that holds nothing any more.
  void PruneLocked(Leaf& l);
  // Hands the tasks to threads.
  void Start(std::vector<Ticket> tasks);
  // A thread's turn: runs the task, then the next ones that may start, as long as there are.
  void Run(Ticket e);

  const int threads_;
  const int per_address_;
  const int per_account_;
  mutable std::mutex mu_;
  std::condition_variable idle_;  // all ran, for Join
  std::unordered_map<std::string, Address> addresses_;
  std::unordered_map<std::string, Account> accounts_;
  Ranks<Address> ready_;  // addresses with a leaf ready and room of their own
  std::uint64_t turn_ = 0;
  int running_ = 0;
  int waiting_ = 0;
  bool joining_ = false;
  WorkerPool workers_;
};

}  // namespace kuvo
