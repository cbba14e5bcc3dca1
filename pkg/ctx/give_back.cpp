#include "pkg/ctx/give_back.hpp"

// __GLIBC__ comes with the C library's headers: without one included first, the test below
// would never see it.
#include <cstdlib>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace kuvo {

void GiveBackMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace kuvo
