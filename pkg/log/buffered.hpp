#pragma once

// Log lines gathered in memory and written in batches, so that a busy server does not pay a
// system call and a shared lock for every line. Each thread appends to one of a few buffers
// (always the same one), guarded by a lock of its own that the other threads rarely want; a
// background thread writes every buffer out at a short interval, a buffer that fills is written
// by the thread that filled it, and a line that must not wait (a warning, an error) is written at
// once after everything buffered before it. A line is only ever written whole, and the lines of
// one thread leave in the order it wrote them. A crash loses at most the last interval's lines.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kuvo::log {

class BufferedWriter {
 public:
  // Receives a batch of whole lines; called by one thread at a time.
  using Output = std::function<void(std::string_view lines)>;

  struct Options {
    // How long a buffered line may wait.
    std::chrono::nanoseconds interval = std::chrono::milliseconds(100);
    // A buffer holding this many bytes is written at once.
    std::size_t buffer_bytes = 64 * 1024;
    // How many buffers the threads share; 0 = two for each core.
    std::size_t buffers = 0;
  };

  BufferedWriter(Output out, Options opts);
  // Writes to the descriptor, which must stay open as long as the writer. Batches are cut at
  // line ends into writes of at most PIPE_BUF bytes when it is a pipe or a socket, where a
  // longer write may be split by another writer's (the audit log's, say).
  static std::shared_ptr<BufferedWriter> ForFD(int fd, Options opts);
  static std::shared_ptr<BufferedWriter> ForFD(int fd) { return ForFD(fd, Options{}); }
  // Close.
  ~BufferedWriter();
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  // One line, trailing "\n" included. now: written before Write returns, after every line
  // buffered so far.
  void Write(std::string_view line, bool now);
  // Writes everything buffered so far.
  void Flush();
  // Flush, and stop the background thread; later lines are written at once.
  void Close();

 private:
  struct Buffer;

  Buffer& mine();
  // Writes every buffer, then `then`; with out_mu_ held.
  void drainLocked(std::string_view then);
  void takeAndWriteLocked(Buffer& b);
  void run();

  Output out_;
  const Options opts_;
  std::unique_ptr<Buffer[]> buffers_;
  std::size_t count_ = 0;
  std::mutex out_mu_;     // one writer of the output at a time
  std::string spare_;     // guarded by out_mu_: the emptied buffer handed to the next one
  std::atomic<bool> closed_{false};
  std::mutex run_mu_;
  std::condition_variable run_cv_;
  bool stop_ = false;     // guarded by run_mu_
  std::thread flusher_;
};

}  // namespace kuvo::log
