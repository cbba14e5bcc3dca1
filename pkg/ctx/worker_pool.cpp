#include "pkg/ctx/worker_pool.hpp"

#include <algorithm>
#include <utility>

namespace kuvo {

WorkerPool::WorkerPool(int max_threads, std::chrono::nanoseconds idle_exit, GiveBack give_back)
    : max_(std::max(1, max_threads)), idle_exit_(idle_exit), give_back_(std::move(give_back)) {}

WorkerPool::~WorkerPool() { Join(); }

void WorkerPool::Post(Task task) {
  bool wake = false, reap = false;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    if (joining_) return;
    reap = !ended_.empty();
    // Threads already woken but not yet running still count as idle: each takes one task.
    if (static_cast<std::size_t>(idle_) >= queue_.size()) {
      wake = true;
    } else if (static_cast<int>(threads_.size()) < max_) {
      auto self = threads_.emplace(threads_.end());
      try {
        *self = std::thread([this, self] { Work(self); });
      } catch (const std::system_error&) {
        // No thread to be had now: the task waits for one that is running to come free.
        threads_.erase(self);
      }
    }
  }
  // Woken after the lock is let go, so the thread does not wake only to wait for it.
  if (wake) cv_.notify_one();
  if (reap) Reap();
}

void WorkerPool::Work(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // whatever it holds goes before the lock is taken again
      lock.lock();
      continue;
    }
    if (joining_) return;
    ++idle_;
    const bool woken = cv_.wait_for(lock, idle_exit_, [&] { return !queue_.empty() || joining_; });
    --idle_;
    if (!woken) {
      // Idle for long enough: the next burst starts a thread again.
      Retire(lock, self);
      return;
    }
  }
}

void WorkerPool::Retire(std::unique_lock<std::mutex>& lock,
                        std::list<std::thread>::iterator self) {
  if (!give_back_ || !giving_back_.empty()) {
    // The one giving back joins this thread, or the next Post does.
    ended_.splice(ended_.end(), threads_, self);
    return;
  }
  giving_back_.splice(giving_back_.end(), threads_, self);
  do {
    give_back_cv_.wait_until(lock, given_back_ + kGiveBackEvery, [&] { return joining_; });
    // Join has this thread now, and the pool is going: nothing is left to give back to.
    if (joining_) return;
    std::list<std::thread> ended;
    ended.swap(ended_);
    lock.unlock();
    // Joined first: a thread's last frees come as it ends, after it left this pool.
    for (auto& t : ended) t.join();
    give_back_();
    lock.lock();
    given_back_ = std::chrono::steady_clock::now();
  } while (!ended_.empty() && !joining_);
  // Joined as the others are.
  ended_.splice(ended_.end(), giving_back_);
}

void WorkerPool::Reap() {
  std::list<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    if (ended_.empty()) return;
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();
}

void WorkerPool::Join() {
  std::list<std::thread> all;
  {
    std::lock_guard lock(mu_);
    joining_ = true;
    cv_.notify_all();
    give_back_cv_.notify_all();
    // Once joining, no thread leaves the running list on its own.
    all.swap(threads_);
    all.splice(all.end(), ended_);
    all.splice(all.end(), giving_back_);
  }
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
}

int WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size());
}

int WorkerPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

int WorkerPool::Unjoined() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(ended_.size());
}

std::shared_ptr<Executor> BackgroundPool() {
  // The jobs mostly wait on a store or the model, so the ceiling is well above the cores.
  // Never destroyed: a job still running at exit must not find its pool gone.
  static auto* const pool = new std::shared_ptr<Executor>(std::make_shared<WorkerPool>(64));
  return *pool;
}

}  // namespace kuvo
