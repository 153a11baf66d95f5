// The allocator setting the program makes first thing in main().
#include "allocator.h"

#include <QFile>
#include <QtTest>
#include <cstdlib>
#include <cstring>
#include <vector>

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

  // Small blocks built after the hint come from huge pages, where the system gives them on
  // request, with the program's settings.
  void hintedHeapUsesHugePages() {
#if defined(TESSARO_GLIBC_HEAP)
    QFile mode(QStringLiteral("/sys/kernel/mm/transparent_hugepage/enabled"));
    if (!mode.open(QIODevice::ReadOnly) || !mode.readAll().contains("[madvise]")) {
      QSKIP("the system gives huge pages always or never, not on request");
    }
    allocator::keepFreedMemory();
    allocator::adviseHugePages(64 << 20);
    const qint64 before = hugeKb();
    std::vector<void*> blocks;
    for (int i = 0; i < 200'000; ++i) {
      blocks.push_back(std::malloc(120));
      std::memset(blocks.back(), 1, 120);
    }
    const qint64 after = hugeKb();
    for (void* block : blocks) std::free(block);
    QVERIFY2(after - before >= 8 * 1024, qPrintable(QStringLiteral("%1 kB -> %2 kB").arg(before).arg(after)));
#else
    QSKIP("only glibc's own allocator has these settings");
#endif
  }

 private:
  // The process's anonymous memory in huge pages, in kB.
  static qint64 hugeKb() {
    QFile f(QStringLiteral("/proc/self/smaps_rollup"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
      if (line.startsWith("AnonHugePages:")) return line.mid(14).trimmed().split(' ')[0].toLongLong();
    }
    return -1;
  }
};

QTEST_GUILESS_MAIN(TestAllocator)
#include "test_allocator.moc"
