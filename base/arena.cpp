#include "arena.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#define TESSARO_ARENA 1
#endif

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>

#include <cstdio>
#include <cstdlib>
#define TESSARO_ARENA_ASAN 1
#endif

namespace arena {

namespace {

constexpr std::size_t kBlock = std::size_t(2) << 20;
constexpr std::size_t kChunk = std::size_t(64) << 10;
constexpr std::size_t kChunksPerBlock = kBlock / kChunk;
// Addresses only: none of it is memory until a block is used.
constexpr std::size_t kReserved = std::size_t(16) << 30;
constexpr std::size_t kBlocks = kReserved / kBlock;
constexpr std::size_t kChunks = kReserved / kChunk;

#if defined(TESSARO_ARENA_ASAN)
// Under the address sanitizer every object has 8 bytes in front of it that hold its size and
// stay poisoned, as does all room not handed out and every object once it is gone: a read
// or write there is reported as one of the heap's would be.
constexpr std::size_t kFront = 8;

void poison(void* p, std::size_t bytes) { ASAN_POISON_MEMORY_REGION(p, bytes); }
void unpoison(void* p, std::size_t bytes) { ASAN_UNPOISON_MEMORY_REGION(p, bytes); }

// The size the object at `p` was taken with.
std::size_t sizeOf(const void* p) {
  auto* front = static_cast<char*>(const_cast<void*>(p)) - kFront;
  unpoison(front, kFront);
  std::size_t bytes = 0;
  std::memcpy(&bytes, front, sizeof bytes);
  poison(front, kFront);
  return bytes;
}

void setSizeOf(void* p, std::size_t bytes) {
  auto* front = static_cast<char*>(p) - kFront;
  unpoison(front, kFront);
  std::memcpy(front, &bytes, sizeof bytes);
  poison(front, kFront);
}
#else
constexpr std::size_t kFront = 0;
void poison(void*, std::size_t) {}
void unpoison(void*, std::size_t) {}
std::size_t sizeOf(const void*) { return 0; }
void setSizeOf(void*, std::size_t) {}
#endif

struct Region {
  // Aligned to kBlock; none when the system reserved no room. Set once, read on any thread
  // (a body of the heap going asks whether it is in here).
  std::atomic<char*> base{nullptr};
  // Of each chunk: its live objects, + 1 while a thread fills it.
  std::atomic<int> chunkLive[kChunks];
  // Of each block: its chunks handed out and not yet gone, + 1 while chunks are handed out
  // from it.
  std::atomic<int> blockLive[kBlocks];

  std::mutex mutex;  // for all below
  std::once_flag reserved;
  std::uint32_t freeBlocks[kBlocks] = {};  // given back, to be used again
  std::size_t freeCount = 0;
  std::uint32_t unused = 0;   // blocks from here on were never used
  std::int64_t current = -1;  // the block chunks are handed out from
  std::size_t nextChunk = 0;  // in it
  int scopes = 0;             // alive on all threads
  // Objects gone whose room is still referred to, asked again once they have doubled. Never
  // destroyed, as the region is not: items may go after the end of main().
  std::vector<std::pair<void*, bool (*)(const void*)>>* kept = nullptr;
  std::size_t askAt = 64;
};

// Constant-initialised (no page of it is touched until used) and never destroyed.
constinit Region region;

struct ThreadState {
  int depth = 0;
  char* at = nullptr;  // the free room of this thread's chunk
  char* end = nullptr;
  std::size_t chunk = 0;
};

thread_local ThreadState self;

char* base() { return region.base.load(std::memory_order_acquire); }

std::size_t chunkOf(const void* p) { return static_cast<std::size_t>(static_cast<const char*>(p) - base()) / kChunk; }

char* blockAt(std::size_t block) { return base() + block * kBlock; }

char* chunkAt(std::size_t chunk) { return base() + chunk * kChunk; }

void reserve() {
#if defined(TESSARO_ARENA)
  // Twice a block more than needed, to align the room to a block.
  void* room = ::mmap(nullptr, kReserved + kBlock, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) return;
  const auto at = reinterpret_cast<std::uintptr_t>(room);
  const std::uintptr_t aligned = (at + kBlock - 1) & ~(kBlock - 1);
  if (aligned > at) ::munmap(room, aligned - at);
  if (aligned + kReserved < at + kReserved + kBlock)
    ::munmap(reinterpret_cast<void*>(aligned + kReserved), at + kReserved + kBlock - aligned - kReserved);
#if defined(TESSARO_ARENA_ASAN)
  // Objects in the heap that only items here refer to are not leaks.
  __lsan_register_root_region(reinterpret_cast<void*>(aligned), kReserved);
#endif
  region.base.store(reinterpret_cast<char*>(aligned), std::memory_order_release);
#endif
}

// A block to hand chunks out from; -1 when the system gives no memory. With the mutex held.
std::int64_t openBlock() {
#if defined(TESSARO_ARENA)
  std::uint32_t block = 0;
  if (region.freeCount > 0) {
    block = region.freeBlocks[region.freeCount - 1];
  } else if (region.unused < kBlocks) {
    block = region.unused;
  } else {
    return -1;
  }
  if (::mprotect(blockAt(block), kBlock, PROT_READ | PROT_WRITE) != 0) return -1;
#if defined(MADV_HUGEPAGE)
  ::madvise(blockAt(block), kBlock, MADV_HUGEPAGE);  // a hint: small pages where it is refused
#endif
  if (region.freeCount > 0) {
    --region.freeCount;
  } else {
    ++region.unused;
  }
  region.blockLive[block].store(1, std::memory_order_relaxed);
  return block;
#else
  return -1;
#endif
}

// Gives a block whose chunks are all gone back to the system. With the mutex held.
void closeBlockLocked(std::size_t block) {
#if defined(TESSARO_ARENA)
  // A fresh mapping in its place: the memory goes, the addresses stay reserved.
  if (::mmap(blockAt(block), kBlock, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) ==
      MAP_FAILED)
    return;  // it stays as it is, never used again
  region.freeBlocks[region.freeCount++] = static_cast<std::uint32_t>(block);
#endif
}

void dropBlockLocked(std::size_t block) {
  if (region.blockLive[block].fetch_sub(1, std::memory_order_acq_rel) == 1) closeBlockLocked(block);
}

void dropChunk(std::size_t chunk) {
  if (region.chunkLive[chunk].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The memory goes with the whole block: giving back part of a huge page splits it, which
  // costs far more than the page is worth.
  const std::size_t block = chunk / kChunksPerBlock;
  if (region.blockLive[block].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::lock_guard lock(region.mutex);
  closeBlockLocked(block);
}

// The block chunks are handed out from is done with. With the mutex held.
void retireCurrentLocked() {
  if (region.current < 0) return;
  dropBlockLocked(static_cast<std::size_t>(region.current));
  region.current = -1;
}

// A fresh chunk for this thread; false when the system gives no memory.
bool nextChunk() {
  if (self.at != nullptr) dropChunk(self.chunk);
  self.at = self.end = nullptr;
  std::lock_guard lock(region.mutex);
  if (region.current >= 0 && region.nextChunk == kChunksPerBlock) retireCurrentLocked();
  if (region.current < 0) {
    region.current = openBlock();
    region.nextChunk = 0;
    if (region.current < 0) return false;
  }
  const auto block = static_cast<std::size_t>(region.current);
  self.chunk = block * kChunksPerBlock + region.nextChunk++;
  region.blockLive[block].fetch_add(1, std::memory_order_relaxed);
  region.chunkLive[self.chunk].store(1, std::memory_order_relaxed);
  self.at = chunkAt(self.chunk);
  self.end = self.at + kChunk;
  poison(self.at, kChunk);
  return true;
}

// Asks the kept objects again: those no longer in use move to `gone`. With the mutex held.
void askKeptLocked(std::vector<void*>& gone) {
  auto& kept = *region.kept;
  const auto still = std::partition(kept.begin(), kept.end(), [](const auto& k) { return k.second(k.first); });
  try {
    gone.reserve(static_cast<std::size_t>(kept.end() - still));
  } catch (...) {
    return;  // asked again next time
  }
  for (auto k = still; k != kept.end(); ++k) gone.push_back(k->first);
  kept.erase(still, kept.end());
  region.askAt = std::max<std::size_t>(64, 2 * kept.size());
}

void dropKept(const std::vector<void*>& gone) {
  for (void* p : gone) {
    poison(p, sizeOf(p));
    dropChunk(chunkOf(p));
  }
}

}  // namespace

Scope::Scope() {
  if (self.depth++ > 0) return;
  std::call_once(region.reserved, reserve);
  std::lock_guard lock(region.mutex);
  ++region.scopes;
}

Scope::~Scope() {
  if (--self.depth > 0) return;
  if (self.at != nullptr) dropChunk(self.chunk);
  self.at = self.end = nullptr;
  std::lock_guard lock(region.mutex);
  if (--region.scopes == 0) retireCurrentLocked();
}

void* take(std::size_t bytes) {
  if (self.depth == 0 || base() == nullptr || bytes > kLargest) return nullptr;
  const std::size_t room = kFront + ((bytes + 7) & ~std::size_t(7));
  if (static_cast<std::size_t>(self.end - self.at) < room && !nextChunk()) return nullptr;
  char* p = self.at + kFront;
  self.at += room;
  // The thread's own hold on the chunk keeps it above zero meanwhile.
  region.chunkLive[self.chunk].fetch_add(1, std::memory_order_relaxed);
  setSizeOf(p, bytes);
  unpoison(p, bytes);
  return p;
}

bool owns(const void* p) {
  const char* room = base();
  return room != nullptr && static_cast<const char*>(p) >= room && static_cast<const char*>(p) < room + kReserved;
}

void give(void* p, bool (*inUse)(const void*), std::size_t goneBytes) {
  const std::size_t bytes = sizeOf(p);
#if defined(TESSARO_ARENA_ASAN)
  if (bytes > 0 && __asan_address_is_poisoned(p)) {
    std::fprintf(stderr, "arena: the object at %p is given back twice, or was never taken\n", p);
    __sanitizer_print_stack_trace();
    std::abort();
  }
#endif
  if (!inUse(p)) {
    poison(p, bytes);
    dropChunk(chunkOf(p));
    return;
  }
  poison(p, std::min(goneBytes, bytes));
  std::vector<void*> gone;
  {
    std::lock_guard lock(region.mutex);
    try {
      if (region.kept == nullptr) region.kept = new std::vector<std::pair<void*, bool (*)(const void*)>>;
      region.kept->emplace_back(p, inUse);
    } catch (...) {
      return;  // its chunk stays
    }
    if (region.kept->size() < region.askAt) return;
    askKeptLocked(gone);
  }
  dropKept(gone);
}

void askAgain() {
  std::vector<void*> gone;
  {
    std::lock_guard lock(region.mutex);
    if (region.kept == nullptr || region.kept->empty()) return;
    askKeptLocked(gone);
  }
  dropKept(gone);
}

}  // namespace arena
