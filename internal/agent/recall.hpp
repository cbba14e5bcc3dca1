#pragma once

// Budgets of what recall adds to the prompt, and the memory recall a turn starts beside its
// other work.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/prompt/prompt.hpp"

namespace kuvo::agent {

// How long the turn waits for the memory recall before it goes on without it.
inline constexpr auto kMemoryRecallTimeout = std::chrono::seconds(3);

// Walks the texts in order and keeps at most `max_items` non-blank ones, each trimmed and cut to
// `per_item` characters (plus "…" when cut), until `total` characters are used up. Returns the
// index of each kept text with the kept form.
std::vector<std::pair<std::size_t, std::string>> cutToBudget(const std::vector<std::string>& texts,
                                                             std::size_t max_items,
                                                             std::size_t per_item,
                                                             std::size_t total);

// A memory recall handed off to run beside the turn's other work. Whoever comes first runs it:
// a pooled thread, or the turn itself once it would otherwise just wait, which then spares the
// hand-over and reads the memories on the thread that goes on to use them.
class PendingRecall {
 public:
  using Job = std::move_only_function<std::vector<prompt::Remembered>()>;
  // Already answered: nothing to run.
  explicit PendingRecall(std::vector<prompt::Remembered> done);
  explicit PendingRecall(Job job);
  PendingRecall(PendingRecall&&) = default;
  // A job no thread has started by now is not run: a turn that ended without taking the
  // memories does not want them looked up, nor their use counted.
  ~PendingRecall();

  // What the executor runs: the job, unless another thread has started it.
  std::move_only_function<void()> Runner() const;
  // Runs the job here unless another thread has started it, then waits for it until the
  // deadline: its memories, or none when they came too late.
  std::vector<prompt::Remembered> Take(std::chrono::steady_clock::time_point deadline);

 private:
  struct state {
    std::atomic<bool> started{false};
    Job job;
    std::promise<std::vector<prompt::Remembered>> slot;
  };
  static void run(state& s);
  std::shared_ptr<state> s_ = std::make_shared<state>();
  std::future<std::vector<prompt::Remembered>> answer_;
};

}  // namespace kuvo::agent
