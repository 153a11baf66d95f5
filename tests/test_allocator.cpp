// The allocator setting the program makes first thing in main().
#include "allocator.h"

#include <QFile>
#include <QtTest>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#include <malloc.h>
#define TESSARO_GLIBC_HEAP 1
#endif

namespace test_allocator {

namespace {
// Resident memory of this process in KiB (/proc/self/statm).
[[maybe_unused]] qint64 residentKb() {
  QFile statm(QStringLiteral("/proc/self/statm"));
  if (!statm.open(QIODevice::ReadOnly)) return -1;
  const QList<QByteArray> fields = statm.readAll().split(' ');
  return fields.size() > 1 ? fields[1].toLongLong() * sysconf(_SC_PAGESIZE) / 1024 : -1;
}

// 32 blocks of `size` bytes from the heap, each written through; empty when one is refused.
[[maybe_unused]] std::vector<void*> filledBlocks(size_t size) {
  std::vector<void*> blocks;
  for (int i = 0; i < 32; ++i) {
    void* block = std::malloc(size);
    if (block == nullptr) {
      for (void* b : blocks) std::free(b);
      return {};
    }
    std::memset(block, i + 1, size);
    blocks.push_back(block);
  }
  return blocks;
}
}  // namespace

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

  // What the heap kept of freed buffers goes back to the system when the program rests.
  void keptMemoryIsReleasedAtRest() {
#if defined(TESSARO_GLIBC_HEAP)
    allocator::keepFreedMemory();
    const std::vector<void*> blocks = filledBlocks(1024 * 1024);
    QVERIFY(!blocks.empty());
    for (void* block : blocks) std::free(block);
    const qint64 kept = residentKb();
    QVERIFY(kept > 0);
    QVERIFY(allocator::releaseFreedMemory());
    QVERIFY2(kept - residentKb() >= 16 * 1024,
             qPrintable(QStringLiteral("%1 KiB before, %2 KiB after").arg(kept).arg(residentKb())));
#else
    QSKIP("only glibc's own allocator keeps freed memory this way");
#endif
  }

  // At rest with nothing freed since the last release, a release walks no heap again; what
  // is freed after it is given back by the next one.
  void releaseAtRestWalksOnlyAfterFrees() {
#if defined(TESSARO_GLIBC_HEAP)
    allocator::keepFreedMemory();
    allocator::releaseFreedMemory();
    QVERIFY(!allocator::releaseFreedMemory());
    const std::vector<void*> blocks = filledBlocks(256 * 1024);
    QVERIFY(!blocks.empty());
    // Taken into use again: still nothing new to give back.
    QVERIFY(!allocator::releaseFreedMemory());
    for (void* block : blocks) std::free(block);
    const qint64 kept = residentKb();
    QVERIFY(allocator::releaseFreedMemory());
    QVERIFY2(kept - residentKb() >= 4 * 1024,
             qPrintable(QStringLiteral("%1 KiB before, %2 KiB after").arg(kept).arg(residentKb())));
    QVERIFY(!allocator::releaseFreedMemory());
#else
    QSKIP("only glibc's own allocator keeps freed memory this way");
#endif
  }
};

QTEST_GUILESS_MAIN(TestAllocator)
#include "test_allocator.moc"

}  // namespace test_allocator
