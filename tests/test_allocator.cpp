// The allocator setting the program makes first thing in main().
#include "allocator.h"

#include <QtTest>
#include <cstdlib>

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#include <malloc.h>
#define TESSARO_GLIBC_HEAP 1
#endif

class TestAllocator : public QObject {
  Q_OBJECT

 private slots:
  // A buffer of the sizes a transfer streams through comes from the heap rather than from a
  // mapping of its own, and stays there for reuse once freed.
  void streamingBuffersStayInTheHeap() {
#if defined(TESSARO_GLIBC_HEAP)
    allocator::keepFreedMemory();
    const size_t before = mallinfo2().hblks;
    for (int round = 0; round < 4; ++round) {
      void* block = std::malloc(1024 * 1024);
      QVERIFY(block != nullptr);
      std::memset(block, round, 1024 * 1024);
      QCOMPARE(mallinfo2().hblks, before);
      std::free(block);
    }
    // Above the bound a request still gets a mapping of its own.
    void* huge = std::malloc(size_t(allocator::mappedBytes) * 2);
    QVERIFY(huge != nullptr);
    QCOMPARE(mallinfo2().hblks, before + 1);
    std::free(huge);
#else
    QSKIP("only glibc's own allocator has these settings");
#endif
  }
};

QTEST_GUILESS_MAIN(TestAllocator)
#include "test_allocator.moc"
