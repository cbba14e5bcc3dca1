#pragma once

// Threads for work that may block, off the caller's thread: a request's handler, a service's
// small background job. A thread starts only when work arrives and no started thread is free,
// up to a ceiling, so an idle process holds none; a thread that found no work for a while ends
// again, and the next burst reuses threads instead of starting one per task. What threads that
// ended that way freed is given back to the system soon after (see WorkerPool::GiveBack).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "pkg/ctx/give_back.hpp"

namespace kuvo {

// Where work handed off by the caller runs; services take one so that tests can see, hold back
// and count what they hand off.
class Executor {
 public:
  using Task = std::move_only_function<void()>;
  virtual ~Executor() = default;
  // Runs task later, on some other thread.
  virtual void Post(Task task) = 0;
};

class WorkerPool final : public Executor {
 public:
  // What is done once threads have ended for want of work; by default what they freed goes back
  // to the system. It runs on one of those threads once it has joined the others (their stacks
  // are back with the thread library, and their allocator caches, which go only as a thread
  // ends, with the allocator), at most once every kGiveBackEvery for a pool: a burst's threads
  // end within seconds of each other, and a walk covers all that ended before it. That thread
  // stays while others keep ending, a walk each pace, until none has ended since its last; it
  // takes no work meanwhile, and Join does not wait for its turn.
  using GiveBack = std::function<void()>;
  static constexpr std::chrono::seconds kGiveBackEvery{1};

  // max_threads below 1 counts as 1. A thread that waited idle_exit without work ends.
  // give_back empty: nothing is done when threads end.
  explicit WorkerPool(int max_threads,
                      std::chrono::nanoseconds idle_exit = std::chrono::seconds(30),
                      GiveBack give_back = GiveBackMemory);
  // Join.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on a free thread, a new one when none is free and the ceiling allows, else once
  // a thread comes free; tasks start in the order they were posted. After Join a task is kept
  // unrun and destroyed with the pool.
  void Post(Task task) override;

  // Waits until every task posted so far has run, then ends every thread.
  void Join();

  // Threads started and not yet ended.
  int Threads() const;
  // Threads waiting for work.
  int Idle() const;
  // Threads that ended for want of work and were not joined yet; each still holds its stack.
  int Unjoined() const;

 private:
  void Work(std::list<std::thread>::iterator self);
  // The thread self ended for want of work: it is left to be joined, or it gives back what
  // threads that ended hold (GiveBack) while others keep ending. Called and returns with the
  // lock held.
  void Retire(std::unique_lock<std::mutex>& lock, std::list<std::thread>::iterator self);
  // Joins threads that ended on their own; called without the lock.
  void Reap();

  const int max_;
  const std::chrono::nanoseconds idle_exit_;
  const GiveBack give_back_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // The thread giving back waits on it for its turn; apart from cv_, so that it never takes the
  // wake-up of a thread that work is waiting for.
  std::condition_variable give_back_cv_;
  std::deque<Task> queue_;
  std::list<std::thread> threads_;  // running ones
  std::list<std::thread> ended_;    // ended on their own, not yet joined
  int idle_ = 0;                    // threads waiting for work
  bool joining_ = false;
  // The thread giving back (Retire), if any, and when it last did.
  std::list<std::thread> giving_back_;
  std::chrono::steady_clock::time_point given_back_;
};

// The process's pool for the short background jobs of services (counting a memory's use, a
// chat turn's recall beside its other work). It lives until the process exits and is never
// joined: each owner waits for its own jobs (see WaitGroup) in its Close.
std::shared_ptr<Executor> BackgroundPool();

}  // namespace kuvo
