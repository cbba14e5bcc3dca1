/*
 * Wraps a glibc read-write lock set to prefer writers, throwing std::system_error when setup or a
 * blocking lock fails; the try forms turn any failure into false.
 */
#include "pkg/ctx/rwlock.hpp"

#include <cerrno>
#include <system_error>

namespace kuvo {
namespace {

void check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

}  // namespace

WriterFirstMutex::WriterFirstMutex() {
  pthread_rwlockattr_t attr;
  check(pthread_rwlockattr_init(&attr), "pthread_rwlockattr_init");
  // glibc's other writer kind, PTHREAD_RWLOCK_PREFER_WRITER_NP, still prefers readers, so the
  // nonrecursive one is needed.
  check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP),
        "pthread_rwlockattr_setkind_np");
  const int rc = pthread_rwlock_init(&rw_, &attr);
  // Destroyed before rc is checked, so a throw does not skip it; an initialised lock no longer
  // needs its attributes.
  pthread_rwlockattr_destroy(&attr);
  check(rc, "pthread_rwlock_init");
}

WriterFirstMutex::~WriterFirstMutex() { pthread_rwlock_destroy(&rw_); }

void WriterFirstMutex::lock() { check(pthread_rwlock_wrlock(&rw_), "pthread_rwlock_wrlock"); }

bool WriterFirstMutex::try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }

void WriterFirstMutex::unlock() { pthread_rwlock_unlock(&rw_); }

void WriterFirstMutex::lock_shared() {
  // EAGAIN: more readers than the lock counts at once, which no real load reaches; try again.
  for (;;) {
    const int rc = pthread_rwlock_rdlock(&rw_);
    if (rc == 0) return;
    if (rc != EAGAIN) check(rc, "pthread_rwlock_rdlock");
  }
}

bool WriterFirstMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }

void WriterFirstMutex::unlock_shared() { pthread_rwlock_unlock(&rw_); }

}  // namespace kuvo
