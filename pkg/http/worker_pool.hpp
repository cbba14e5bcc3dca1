#pragma once

// The threads on which handlers that may block run. A thread starts only when work arrives and
// no started thread is free, up to a ceiling, so an idle server holds none; a thread that found
// no work for a while ends again.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace kuvo::http {

// The ceiling of the handler threads when the options name none: they mostly wait on the
// model, the database or files, so it is a multiple of the cores, and never below the 32 this
// server always allowed.
int DefaultWorkerThreads();

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  // max_threads below 1 counts as 1. A thread that waited idle_exit without work ends.
  explicit WorkerPool(int max_threads,
                      std::chrono::nanoseconds idle_exit = std::chrono::seconds(30));
  // Join.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on a free thread, a new one when none is free and the ceiling allows, else once
  // a thread comes free; tasks start in the order they were posted. After Join a task is kept
  // unrun and destroyed with the pool.
  void Post(Task task);

  // Waits until every task posted so far has run, then ends every thread.
  void Join();

  // Threads started and not yet ended.
  int Threads() const;
  // Threads waiting for work.
  int Idle() const;

 private:
  void Work(std::list<std::thread>::iterator self);
  // Joins threads that ended on their own; called without the lock.
  void Reap();

  const int max_;
  const std::chrono::nanoseconds idle_exit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::list<std::thread> threads_;  // running ones
  std::list<std::thread> ended_;    // ended on their own, not yet joined
  int idle_ = 0;                    // threads waiting for work
  bool joining_ = false;
};

}  // namespace kuvo::http
