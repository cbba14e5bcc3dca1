#pragma once

// Speech state of a session: the queue between a streamed answer and the speaker thread that
// has it spoken. Private to the package.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pkg/ctx/context.hpp"

namespace kuvo::ws {

struct ttsJob {
  std::string text;
  std::int64_t index = 0;
};

// Bounded; producers never wait.
class speechQueue {
 public:
  enum class Put { kOK, kFull, kClosed };
  enum class Next { kJob, kClosed, kAbandoned };

  explicit speechQueue(std::size_t capacity) : capacity_(capacity) {}
  Put TryPut(ttsJob job);
  // Closing keeps what is queued; the taker drains it before it sees the end.
  void Close();
  // Waits for the next job; kClosed once closed and empty, kAbandoned when stop ends first.
  Next Take(const Context& stop, ttsJob& out);
  // Wakes a waiting taker so it looks at stop again.
  void Wake();

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ttsJob> jobs_;
  bool closed_ = false;
};

struct speaker {
  std::string convID;
  std::string msgID;
  std::int64_t index = 0;  // number of the next piece
};

struct speechState {
  // A speaker thread still running is stopped and joined, so it never outlives its session.
  ~speechState();

  bool ttsOn = false;  // guarded by the session lock, not by ttsMu

  std::mutex ttsMu;  // guards everything below
  std::optional<speaker> tts;
  std::shared_ptr<speechQueue> ttsJobs;  // null once closed
  std::thread ttsWait;                   // the speaker thread; joining it waits for its end
  CancelFunc ttsCancel;
  std::string speechBuf;
};

// Where the last sentence end of text ends (after its white space), or 0 when it has none.
std::size_t lastSentenceEnd(std::string_view text);

}  // namespace kuvo::ws
