#pragma once
// How the process's allocator treats freed memory, and where it takes fresh memory from.
#include <cstddef>

namespace allocator {
// For a program that streams data through buffers of 64 KiB to 512 KiB, one after another.
// By default glibc hands memory that is freed at the top of a heap back to the kernel and
// serves buffers above 128 KiB with fresh mappings, so such a stream pays a page fault and a
// page clear for much of what it reads and sends. This keeps up to `trimBytes` of freed
// memory for reuse and serves requests below `mappedBytes` from the heap. Called once, early
// in main(), before any thread starts. Does nothing where the C library is not glibc.
inline constexpr int trimBytes = 64 * 1024 * 1024;
inline constexpr int mappedBytes = 4 * 1024 * 1024;
void keepFreedMemory();

// For a thread about to build some `upcomingBytes` of small objects that it keeps (a
// profile's conversations at start-up): asks the system for huge pages (2 MiB) for the heap
// they will come from, where the system gives them on request only. Only the heap that
// sbrk grows (the main thread's) takes them; glibc grows the heap of another thread's arena
// a few pages at a time, which never holds a huge page. Every first touch of a
// fresh page is a page fault, and on some machines those faults are most of the cost of
// building the objects; with huge pages there is one for every 512 of them. Only memory the
// thread then touches becomes resident. A hint: does nothing where the C library is not
// glibc, the allocator is another one, keepFreedMemory has not been called, or the system
// has no such pages; cheap when the heap has been asked for them already.
void adviseHugePages(std::size_t upcomingBytes);
}  // namespace allocator
