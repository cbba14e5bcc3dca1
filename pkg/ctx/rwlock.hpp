#pragma once

#include <pthread.h>

namespace kuvo {

// A reader-writer lock that lets a waiting writer in before the readers that come after it, so
// readers whose holds keep overlapping can never hold a writer out: a writer waits for the
// readers holding it when it came, no longer. (std::shared_mutex here is glibc's default lock,
// which prefers readers: a writer waits until no reader holds it at all.) It meets the standard
// SharedMutex requirements, for std::shared_lock and std::unique_lock. A thread must not take
// the shared lock again while it holds it: a writer waiting between would hold both out.
class WriterFirstMutex {
 public:
  WriterFirstMutex();
  ~WriterFirstMutex();
  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

}  // namespace kuvo
