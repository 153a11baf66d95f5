#include "allocator.h"

#include "arena.h"

#include <cstdlib>  // tells which C library this is (__GLIBC__)

#if defined(__GLIBC__)
#include <malloc.h>

#include <algorithm>
#include <mutex>
#endif

namespace allocator {

void keepFreedMemory() {
#if defined(__GLIBC__)
  // Fixing either threshold also stops glibc from moving them on its own.
  mallopt(M_MMAP_THRESHOLD, mappedBytes);
  mallopt(M_TRIM_THRESHOLD, trimBytes);
#endif
}

bool releaseFreedMemory() {
  arena::askAgain();  // objects whose room a copy held until now
#if defined(__GLIBC__)
  static std::mutex lock;
  // The free memory of every heap after the last walk (or less, once it was used again).
  static size_t freeAfterWalk = 0;
  const std::lock_guard<std::mutex> held(lock);
  const size_t free = mallinfo2().fordblks;
  if (free < freeAfterWalk + size_t(releaseStepBytes)) {
    freeAfterWalk = std::min(freeAfterWalk, free);
    return false;
  }
  // Also gives back the free pages inside every heap, not only those at the top.
  malloc_trim(0);
  freeAfterWalk = mallinfo2().fordblks;
  return true;
#else
  return false;
#endif
}

}  // namespace allocator
