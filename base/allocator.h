#pragma once
// How the process's allocator treats freed memory.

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
// Hands the freed memory the heaps keep (up to `trimBytes` each) back to the kernel. For
// moments of rest, when no stream is running and what the process freed since would only
// stay resident. The walk advises the kernel of every free page again, already returned or
// not, and each advice stops every thread of the process a moment; so it is made only when
// the heaps hold at least `releaseStepBytes` more free memory than after the last walk.
// Answers whether it walked. First gives back the arena's room that nothing refers to any more
// (arena::askAgain). Safe from any thread. Does nothing where the C library is not
// glibc.
inline constexpr int releaseStepBytes = 1024 * 1024;
bool releaseFreedMemory();
}  // namespace allocator
