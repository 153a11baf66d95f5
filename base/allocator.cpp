#include "allocator.h"

#include <atomic>
#include <cstdlib>  // tells which C library this is (__GLIBC__)

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define TESSARO_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define TESSARO_OWN_ALLOCATOR 1
#endif
#endif

namespace allocator {

namespace {
// keepFreedMemory has fixed the thresholds (setting the top padding, as the hint does,
// would fix them too, at glibc's defaults).
std::atomic<bool> thresholdsFixed{false};
}  // namespace

void keepFreedMemory() {
#if defined(__GLIBC__)
  // Fixing either threshold also stops glibc from moving them on its own.
  mallopt(M_MMAP_THRESHOLD, mappedBytes);
  mallopt(M_TRIM_THRESHOLD, trimBytes);
  thresholdsFixed = true;
#endif
}

#if defined(__GLIBC__) && defined(MADV_HUGEPAGE) && !defined(TESSARO_OWN_ALLOCATOR)

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
// glibc's own top padding, which the hint sets back once the heap has grown.
constexpr int kDefaultTopPad = 128 * 1024;

std::uintptr_t alignUp(std::uintptr_t a) { return (a + kHugePage - 1) & ~(kHugePage - 1); }
std::uintptr_t alignDown(std::uintptr_t a) { return a & ~(kHugePage - 1); }

// The mapping holding `address`, as in /proc/self/maps; `brk`: it is the heap grown by sbrk.
bool mappingOf(std::uintptr_t address, std::uintptr_t& begin, std::uintptr_t& end, bool& brk) {
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return false;
  char line[512];
  bool found = false;
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long low = 0, high = 0;
    char perms[5] = {};
    if (std::sscanf(line, "%lx-%lx %4s", &low, &high, perms) != 3) continue;
    if (address >= low && address < high) {
      found = true;
      begin = low;
      end = high;
      brk = std::strstr(line, "[heap]") != nullptr;
      break;
    }
  }
  std::fclose(maps);
  return found;
}

bool advise(std::uintptr_t begin, std::uintptr_t end) {
  const std::uintptr_t from = alignUp(begin), to = alignDown(end);
  return to > from && ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE) == 0;
}

}  // namespace

void adviseHugePages(std::size_t upcomingBytes) {
  // The end of the part of the heap asked for huge pages already.
  thread_local std::uintptr_t advisedTo = 0;
  thread_local bool refused = false;
  if (refused || !thresholdsFixed) return;
  const auto brkNow = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  if (brkNow <= advisedTo) return;
  void* probe = std::malloc(64);
  if (probe == nullptr) return;
  const auto at = reinterpret_cast<std::uintptr_t>(probe);
  std::free(probe);
  std::uintptr_t begin = 0, end = 0;
  bool brk = false;
  // Only the heap that sbrk grows: glibc grows the heap of a thread's own arena a few
  // pages at a time, too little for a huge page ever to fit in it.
  if (!mappingOf(at, begin, end, brk) || !brk) {
    refused = true;
    return;
  }
  // Grow the heap by the bytes to come now (they stay untouched, and so not resident, until
  // they are used) and ask for huge pages for that part. Blocks below any mapping threshold
  // take the room that is left at the top until the heap has to grow.
  // At most half the trim threshold: a top above it goes back to the system at the next free.
  const std::size_t pad =
      std::min<std::size_t>(std::max<std::size_t>(upcomingBytes, 16 * kHugePage), std::size_t(trimBytes) / 2);
  mallopt(M_TOP_PAD, static_cast<int>(pad));
  constexpr std::size_t kBlock = 96 * 1024;
  std::vector<void*> blocks;
  blocks.reserve(1024);
  while (blocks.size() < 1024 && reinterpret_cast<std::uintptr_t>(::sbrk(0)) == brkNow) {
    void* block = std::malloc(kBlock);
    if (block == nullptr) break;
    blocks.push_back(block);
  }
  for (void* block : blocks) std::free(block);
  mallopt(M_TOP_PAD, kDefaultTopPad);
  const auto grown = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  if (grown <= brkNow) return;
  if (!advise(brkNow, grown)) {
    refused = true;
    return;
  }
  advisedTo = grown;
}

#else

void adviseHugePages(std::size_t) {}

#endif

}  // namespace allocator
