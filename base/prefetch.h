#pragma once
// Long inputs worked through in steps, the next step asked for from memory while the current
// one is worked on. A chunk that another thread has just written sits in that core's cache,
// where the processor's own prefetching fetches it late: SHA-256 over such a chunk ran about
// a third slower than over data of its own, and the record cipher a tenth. Asking ahead
// brings both back to the speed of data already at hand.
#include <QtGlobal>
#include <algorithm>

namespace prefetch {

// Bytes per step: far enough ahead to hide the fetch, small enough to stay in the first
// level of the cache.
constexpr qsizetype step = 2048;

// Asks for the bytes [data, data + size) to be brought into the cache; a hint only.
inline void ahead(const char* data, qsizetype size, bool forWrite = false) {
#if defined(__GNUC__) || defined(__clang__)
  constexpr qsizetype line = 64;
  for (qsizetype at = 0; at < size; at += line) {
    if (forWrite) {
      __builtin_prefetch(data + at, 1, 3);
    } else {
      __builtin_prefetch(data + at, 0, 3);
    }
  }
#else
  (void)data;
  (void)size;
  (void)forWrite;
#endif
}

// Calls work(offset, length) for consecutive steps covering [0, size), each with the next
// step of `data` (and of `out`, when given) asked for ahead. Returns false as soon as work
// does.
template <typename Work>
bool inSteps(const char* data, qsizetype size, Work&& work, const char* out = nullptr) {
  for (qsizetype done = 0; done < size;) {
    const qsizetype length = std::min(step, size - done);
    const qsizetype next = std::min(step, size - done - length);
    ahead(data + done + length, next);
    if (out != nullptr && out != data) ahead(out + done + length, next, true);
    if (!work(done, length)) return false;
    done += length;
  }
  return true;
}

}  // namespace prefetch
