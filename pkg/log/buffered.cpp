#include "pkg/log/buffered.hpp"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace kuvo::log {

// Own cache lines, so threads appending to neighbouring buffers do not slow each other down.
struct alignas(64) BufferedWriter::Buffer {
  std::mutex mu;
  std::string data;
};

namespace {

// Which buffer a thread appends to: fixed for the thread's life, so its lines keep their order.
std::size_t threadSlot() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, 1000);
      continue;
    }
    return;  // nowhere left to report it: the lines are lost, the server goes on
  }
}

}  // namespace

BufferedWriter::BufferedWriter(Output out, Options opts) : out_(std::move(out)), opts_(opts) {
  count_ = opts_.buffers > 0 ? opts_.buffers
                             : std::max<std::size_t>(2, 2 * std::thread::hardware_concurrency());
  buffers_ = std::make_unique<Buffer[]>(count_);
  // The writer may be made before the process decides which thread takes its signals (start-up
  // makes its logger first); a background thread that could take them would end the process
  // on a signal meant for that thread, so it is started with every signal blocked.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  try {
    flusher_ = std::thread([this] { run(); });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

std::shared_ptr<BufferedWriter> BufferedWriter::ForFD(int fd, Options opts) {
  struct stat st {};
  const bool shared_pipe =
      ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
  const std::size_t chunk = shared_pipe ? PIPE_BUF : std::numeric_limits<std::size_t>::max();
  Output out = [fd, chunk](std::string_view lines) {
    while (!lines.empty()) {
      std::size_t n = lines.size();
      if (n > chunk) {
        // As many whole lines as fit; a single longer line goes whole.
        std::size_t cut = lines.rfind('\n', chunk - 1);
        if (cut == std::string_view::npos) cut = lines.find('\n');
        n = cut == std::string_view::npos ? lines.size() : cut + 1;
      }
      writeAll(fd, lines.substr(0, n));
      lines.remove_prefix(n);
    }
  };
  return std::make_shared<BufferedWriter>(std::move(out), opts);
}

BufferedWriter::~BufferedWriter() { Close(); }

BufferedWriter::Buffer& BufferedWriter::mine() { return buffers_[threadSlot() % count_]; }

void BufferedWriter::Write(std::string_view line, bool now) {
  if (now || closed_.load()) {
    std::lock_guard lock(out_mu_);
    drainLocked(line);
    return;
  }
  Buffer& b = mine();
  bool full;
  {
    std::lock_guard lock(b.mu);
    b.data.append(line);
    full = b.data.size() >= opts_.buffer_bytes;
  }
  // Closed meanwhile: its last flush may have run before this line arrived.
  if (full || closed_.load()) {
    std::lock_guard lock(out_mu_);
    takeAndWriteLocked(b);
  }
}

void BufferedWriter::Flush() {
  std::lock_guard lock(out_mu_);
  drainLocked({});
}

void BufferedWriter::drainLocked(std::string_view then) {
  std::string& batch = spare_;
  batch.clear();
  for (std::size_t i = 0; i < count_; ++i) {
    Buffer& b = buffers_[i];
    std::lock_guard lock(b.mu);
    batch.append(b.data);
    b.data.clear();
  }
  batch.append(then);
  if (!batch.empty() && out_) out_(batch);
  batch.clear();
  if (batch.capacity() > 4 * opts_.buffer_bytes) std::string().swap(batch);
}

void BufferedWriter::takeAndWriteLocked(Buffer& b) {
  spare_.clear();
  {
    std::lock_guard lock(b.mu);
    b.data.swap(spare_);
  }
  if (!spare_.empty() && out_) out_(spare_);
  spare_.clear();
  if (spare_.capacity() > 4 * opts_.buffer_bytes) std::string().swap(spare_);
}

void BufferedWriter::run() {
  std::unique_lock lock(run_mu_);
  while (!stop_) {
    if (run_cv_.wait_for(lock, opts_.interval, [&] { return stop_; })) break;
    lock.unlock();
    Flush();
    lock.lock();
  }
}

void BufferedWriter::Close() {
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(run_mu_);
    stop_ = true;
  }
  run_cv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  Flush();
}

}  // namespace kuvo::log
