#include "testing/heap_meter.hpp"

#include <cstddef>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#define KUVO_HEAP_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KUVO_HEAP_HOOKS 1
#endif
#endif

#ifdef KUVO_HEAP_HOOKS
// The sanitizer runtime's allocator interface; g++ ships no header for it.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                  std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace kuvo::testing {
namespace {

// The meter of this thread, if one is running. The hooks run inside the allocator, so they
// allocate nothing and only touch this thread's own meter.
thread_local HeapMeter* current = nullptr;

#ifdef KUVO_HEAP_HOOKS
void onMalloc(const volatile void*, std::size_t size) {
  if (current) current->Took(static_cast<std::int64_t>(size));
}

// Runs before the block is released, while its size can still be asked.
void onFree(const volatile void* p) {
  if (current && p) current->Took(-static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)));
}

void installHooks() {
  static std::once_flag once;
  std::call_once(once, [] { __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree); });
}
#else
void installHooks() {}
#endif

}  // namespace

bool HeapMeter::Available() {
#ifdef KUVO_HEAP_HOOKS
  return true;
#else
  return false;
#endif
}

HeapMeter::HeapMeter() {
  installHooks();
  current = this;
}

HeapMeter::~HeapMeter() { current = nullptr; }

void HeapMeter::Took(std::int64_t n) {
  held_ += n;
  if (held_ > peak_) peak_ = held_;
}

}  // namespace kuvo::testing
