#include "allocator.h"

#include <cstdlib>  // tells which C library this is (__GLIBC__)

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace allocator {

void keepFreedMemory() {
#if defined(__GLIBC__)
  // Fixing either threshold also stops glibc from moving them on its own.
  mallopt(M_MMAP_THRESHOLD, mappedBytes);
  mallopt(M_TRIM_THRESHOLD, trimBytes);
#endif
}

void releaseFreedMemory() {
#if defined(__GLIBC__)
  // Also gives back the free pages inside every heap, not only those at the top.
  malloc_trim(0);
#endif
}

}  // namespace allocator
