// The arena the load builds its items in: room only inside a scope, several threads at
// once, and memory back to the system once every object of a block is gone.
#include "allocator.h"
#include "arena.h"

#include <QtTest>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#define TESSARO_TEST_ASAN 1
#endif

namespace test_arena {

namespace {

bool noLongerUsed(const void*) { return false; }

// Whether the page holding `p` is resident.
bool resident(const void* p) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) & ~(page - 1));
  unsigned char in = 0;
  return ::mincore(start, 1, &in) == 0 && (in & 1) != 0;
}

std::vector<void*> takeMany(int count, std::size_t bytes, unsigned char fill) {
  std::vector<void*> out;
  arena::Scope scope;
  for (int i = 0; i < count; ++i) {
    void* p = arena::take(bytes);
    if (p == nullptr) return {};
    std::memset(p, fill, bytes);
    out.push_back(p);
  }
  return out;
}

}  // namespace

class TestArena : public QObject {
  Q_OBJECT

 private slots:
  void roomOnlyInsideAScope() {
    QVERIFY(arena::take(16) == nullptr);
    {
      arena::Scope scope;
      void* p = arena::take(24);
      QVERIFY(p != nullptr);
      QVERIFY(arena::owns(p));
      QVERIFY(reinterpret_cast<std::uintptr_t>(p) % 8 == 0);
      QVERIFY(!arena::owns(&scope));
      QVERIFY(arena::take(arena::kLargest + 1) == nullptr);
      {
        arena::Scope nested;
        void* q = arena::take(arena::kLargest);
        QVERIFY(q != nullptr);
        arena::give(q, noLongerUsed);
      }
      void* r = arena::take(8);  // still inside the outer scope
      QVERIFY(r != nullptr);
      arena::give(r, noLongerUsed);
      arena::give(p, noLongerUsed);
    }
    QVERIFY(arena::take(16) == nullptr);
  }

  // One object left keeps its block; the last one gone gives the memory back.
  void memoryGoesBackWithTheLastObject() {
    const std::vector<void*> objects = takeMany(2000, 200, 0x5a);
    QCOMPARE(objects.size(), std::size_t(2000));
    for (void* p : objects) QVERIFY(resident(p));
    for (std::size_t i = 0; i + 1 < objects.size(); ++i) arena::give(objects[i], noLongerUsed);
    void* last = objects.back();
    QVERIFY(resident(last));
    QVERIFY(*static_cast<unsigned char*>(last) == 0x5a);
    arena::give(last, noLongerUsed);
    for (void* p : objects) QVERIFY(!resident(p));
  }

  // Room still referred to from elsewhere stays, and goes once it is asked again and no
  // longer is: as the kept ones pile up, or at rest.
  void roomReferredToStaysUntilItIsNot_data() {
    QTest::addColumn<bool>("atRest");
    QTest::newRow("asked as the kept ones pile up") << false;
    QTest::newRow("asked at rest") << true;
  }
  void roomReferredToStaysUntilItIsNot() {
    QFETCH(bool, atRest);
    static std::atomic<bool> firstHeld;
    firstHeld = true;
    const auto first = [](const void*) { return firstHeld.load(); };
    const auto always = [](const void*) { return true; };
    // Whole chunks of the largest objects, so that the two sets share none.
    const std::vector<void*> held = takeMany(8, arena::kLargest, 1);
    const std::vector<void*> others = takeMany(200, arena::kLargest, 2);
    QVERIFY(!held.empty() && !others.empty());
    for (void* p : held) arena::give(p, first);
    for (void* p : held) QVERIFY(resident(p));
    firstHeld = false;
    if (atRest) {
      allocator::releaseFreedMemory();
    } else {
      for (void* p : others) arena::give(p, always);  // asking again, as the kept ones pile up
    }
    for (void* p : held) QVERIFY(!resident(p));
    for (void* p : others) QVERIFY(resident(p));
    if (atRest) {
      for (void* p : others) arena::give(p, noLongerUsed);
    }
  }

  // Under the address sanitizer a use of room that is no object's (around one, not yet handed
  // out, of an object gone) is reported, as in the heap.
  void roomOfNoObjectIsPoisoned() {
#if !defined(TESSARO_TEST_ASAN)
    QSKIP("built without the address sanitizer");
#else
    static std::atomic<bool> tailHeld;
    tailHeld = true;
    arena::Scope scope;
    auto* a = static_cast<char*>(arena::take(20));
    auto* b = static_cast<char*>(arena::take(64));
    QVERIFY(a != nullptr && b != nullptr);
    QVERIFY(__asan_region_is_poisoned(a, 20) == nullptr);
    QVERIFY(__asan_address_is_poisoned(a - 1));
    QVERIFY(__asan_address_is_poisoned(a + 20));
    QVERIFY(__asan_address_is_poisoned(b - 1));
    QVERIFY(__asan_address_is_poisoned(b + 64));  // not handed out yet
    arena::give(a, noLongerUsed);
    QVERIFY(__asan_region_is_poisoned(a, 20) == a && __asan_address_is_poisoned(a + 19));
    // Its head gone at once, its tail while still referred to stays usable.
    const auto held = [](const void*) { return tailHeld.load(); };
    arena::give(b, held, 16);
    QVERIFY(__asan_address_is_poisoned(b) && __asan_address_is_poisoned(b + 15));
    QVERIFY(__asan_region_is_poisoned(b + 16, 48) == nullptr);
    tailHeld = false;
    arena::askAgain();
    QVERIFY(__asan_region_is_poisoned(b + 16, 48) == b + 16);
#endif
  }

  // Threads in scopes at once take room of their own, while what was taken before goes on
  // another thread: no block goes back before the last of its objects.
  void threadsTakeRoomAtOnce() {
    constexpr int kThreads = 8;
    constexpr int kEach = 20'000;
    const auto takeOnThreads = [&](int fill, const std::function<void()>& meanwhile) {
      std::vector<std::vector<void*>> taken(kThreads);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&taken, t, fill] { taken[t] = takeMany(kEach, 40, static_cast<unsigned char>(fill + t)); });
      meanwhile();
      for (std::thread& thread : threads) thread.join();
      return taken;
    };
    const auto giveAll = [](const std::vector<std::vector<void*>>& taken) {
      for (const std::vector<void*>& objects : taken) {
        for (void* p : objects) arena::give(p, noLongerUsed);
      }
    };
    const std::vector<std::vector<void*>> earlier = takeOnThreads(1, [] {});
    const std::vector<std::vector<void*>> later = takeOnThreads(101, [&] { giveAll(earlier); });
    for (int t = 0; t < kThreads; ++t) {
      QCOMPARE(later[t].size(), std::size_t(kEach));
      for (void* p : later[t]) {
        const auto* bytes = static_cast<const unsigned char*>(p);
        QVERIFY(bytes[0] == 101 + t && bytes[39] == 101 + t);
      }
    }
    giveAll(later);
    for (const std::vector<void*>& objects : later) QVERIFY(!resident(objects.front()));
  }
};

QTEST_GUILESS_MAIN(TestArena)
#include "test_arena.moc"

}  // namespace test_arena
