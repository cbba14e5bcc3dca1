#pragma once

// Speech state of a session: the queue between a streamed answer and the task that has it
// spoken. Private to the package.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/ctx/context.hpp"
#include "pkg/ctx/fair_pool.hpp"

namespace kuvo::ws {

struct ttsJob {
  std::string text;
  std::int64_t index = 0;
};

struct speaker {
  std::string convID;
  std::string msgID;
  std::int64_t index = 0;  // number of the next piece
};

// One speaker: its queue of pieces and what it has spoken. A task on a frame thread of the
// session's caller speaks the pieces; it is posted when a piece (or the queue's end) comes and
// none is posted, and it ends once the queue is empty, so a speaker waiting for its answer's
// next sentence holds no thread. Producers never wait.
struct speechQueue {
  enum class Put { kOK, kFull, kClosed };

  speechQueue(std::size_t capacity, Context ctx, speaker who)
      : capacity(capacity), ctx(std::move(ctx)), who(std::move(who)) {}

  const std::size_t capacity;
  const Context ctx;  // the speaker's own, a child of the session's
  const speaker who;
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  std::mutex mu;  // guards everything below
  std::condition_variable idle;  // the task ended
  std::deque<ttsJob> jobs;
  bool closed = false;   // no more pieces come; what is queued is still spoken
  bool busy = false;     // a task is posted and has not ended
  bool running = false;  // that task has started
  bool over = false;     // the speaker ended: its last frame went, or none is due
  FairPool::Ticket ticket;  // the task, while it may wait for a thread
  std::int64_t pieces = 0;
  std::int64_t bytes = 0;
};

struct speechState {
  // Cancels the speaker's context; its task, if any, held the session, so none is left.
  ~speechState();

  bool ttsOn = false;  // guarded by the session lock, not by ttsMu

  std::mutex ttsMu;  // guards everything below
  std::optional<speaker> tts;
  std::shared_ptr<speechQueue> ttsJobs;  // null once closed
  std::shared_ptr<speechQueue> ttsWait;  // the speaker until it is stopped: its end is waited on
  CancelFunc ttsCancel;
  std::string speechBuf;
};

// Where the last sentence end of text ends (after its white space), or 0 when it has none.
std::size_t lastSentenceEnd(std::string_view text);

}  // namespace kuvo::ws
