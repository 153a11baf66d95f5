#pragma once
// Memory for the many small objects a thread builds at once and keeps (the items of a
// profile's conversations at start-up), outside the heap, in blocks of 2 MiB that the system
// is asked to back with huge pages (where it gives them on request only).
//
// On some machines the first touch of every fresh 4 KiB page costs a page fault that takes
// longer than building what lies on it; a huge page takes one fault for 512 of them, and the
// heap cannot be asked for them. A thread takes such memory inside a Scope: it fills chunks of
// 64 KiB of its own, one after another, from the block that threads in a scope share. A
// block goes back to the system whole once every object in it is gone (giving back part of
// a huge page splits it, at a cost far above the page's worth); the room of one object is
// never used again on its own. So it suits objects that mostly live as long as the program,
// as a conversation's items do.
//
// Does nothing (take() answers none, and the caller uses the heap) where the system reserves
// no room for it.
#include <cstddef>

namespace arena {

// While one lives on a thread, take() on that thread serves from the arena. Scopes nest.
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

// The largest object take() serves.
inline constexpr std::size_t kLargest = 16 * 1024;

// Room of `bytes` (aligned to 8 bytes) for an object, on a thread inside a Scope; none
// outside one, for more than kLargest bytes, or when the system gives no more memory.
void* take(std::size_t bytes);

// Whether `p` lies in the arena's room.
bool owns(const void* p);

// The object at `p` (from take) is gone. While `inUse(p)` says its room is still referred to
// from elsewhere (as the text a string shares out), it is kept and asked again: once the kept
// ones have doubled in number, and at askAgain(). Its first `goneBytes` are not referred to
// any more (not even by inUse). Under the address sanitizer the room of an object gone, the
// room around each object and all not yet handed out is poisoned, so a use of it is reported.
void give(void* p, bool (*inUse)(const void* p), std::size_t goneBytes = 0);

// Asks every kept object again and gives back the room of those no longer referred to. For
// moments of rest (allocator::releaseFreedMemory). Safe from any thread.
void askAgain();

}  // namespace arena
