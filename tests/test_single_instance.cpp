// The single running copy: the port file, the wake token over loopback, the listener's
// reading of the first chunk with its 2-second limit, and the release.
#include <QHostAddress>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include "files.h"
#include "single_instance.h"
#include "store/app_log.h"
#include "timing.h"

namespace test_single_instance {

namespace {

template <typename T>
T await(QCoro::Task<T> task) {
  std::optional<T> result;
  bool done = false;
  auto run = [&]() -> QCoro::Task<void> {
    result.emplace(co_await std::move(task));
    done = true;
  };
  auto t = run();
  if (!QTest::qWaitFor([&] { return done; }, 10000)) {
    QTest::qFail("the task did not finish", __FILE__, __LINE__);
    return T{};
  }
  return std::move(*result);
}

void awaitVoid(QCoro::Task<void> task) {
  bool done = false;
  auto run = [&]() -> QCoro::Task<void> {
    co_await std::move(task);
    done = true;
  };
  auto t = run();
  QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
}

QString portFileIn(const QTemporaryDir& dir) { return dir.filePath(SingleInstance::kPortFileName); }

}  // namespace

class TestSingleInstance : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() { AppLog::resetForTesting(); }

  void wakeWithoutPortFileAnswersFalse() {
    QTemporaryDir dir;
    QCOMPARE(await(SingleInstance::wake(dir.path())), false);
  }

  void wakeRefusesBadPortFiles_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("zero") << QByteArray("0");
    QTest::newRow("too large") << QByteArray("70000");
    QTest::newRow("not a number") << QByteArray("port");
    QTest::newRow("negative") << QByteArray("-5");
    QTest::newRow("empty") << QByteArray("");
  }
  void wakeRefusesBadPortFiles() {
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    // A listener that would count any connection made to a plausible port.
    QTcpServer watcher;
    QVERIFY(watcher.listen(QHostAddress::LocalHost, 0));
    files::writeAtomic(portFileIn(dir), content);
    QCOMPARE(await(SingleInstance::wake(dir.path())), false);
    QVERIFY(!watcher.hasPendingConnections());
  }

  // A file left by a copy that ended without releasing: nobody listens there.
  void wakeOnStalePortFileAnswersFalse() {
    QTemporaryDir dir;
    quint16 port = 0;
    {
      QTcpServer gone;
      QVERIFY(gone.listen(QHostAddress::LocalHost, 0));
      port = gone.serverPort();
    }
    files::writeAtomic(portFileIn(dir), QByteArray::number(port));
    QCOMPARE(await(SingleInstance::wake(dir.path())), false);
  }

  void claimWritesThePortAndWakeBringsTheWindowForward_data() {
    QTest::addColumn<QByteArray>("decoration");
    QTest::newRow("digits only") << QByteArray("");
    QTest::newRow("blanks and line end") << QByteArray(" \n");
  }
  void claimWritesThePortAndWakeBringsTheWindowForward() {
    QFETCH(QByteArray, decoration);
    QTemporaryDir dir;
    const QString support = dir.filePath("support/Dorvik/Tessaro");  // created by claim
    int woken = 0;
    auto guard = await(SingleInstance::claim(support, [&woken]() -> QCoro::Task<void> {
      ++woken;
      co_return;
    }));
    QVERIFY(guard != nullptr);
    QVERIFY(guard->isListening());
    const QByteArray written = files::readAll(support + "/" + SingleInstance::kPortFileName);
    QCOMPARE(written, QByteArray::number(guard->port()));  // digits, no line end

    if (!decoration.isEmpty())
      files::writeAtomic(support + "/" + SingleInstance::kPortFileName, decoration + written + decoration);
    QSignalSpy spy(guard.get(), &SingleInstance::woken);
    QCOMPARE(await(SingleInstance::wake(support)), true);
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);
    QCOMPARE(woken, 1);
    awaitVoid(guard->release());
  }

  // The listener matches the first chunk only, after trimming, in the system code page.
  void listenerMatchesTheFirstChunk_data() {
    QTest::addColumn<QList<QByteArray>>("writes");
    QTest::addColumn<bool>("wakes");
    QTest::newRow("token and line feed") << QList<QByteArray>{"tessaro-show\n"} << true;
    QTest::newRow("carriage return and line feed") << QList<QByteArray>{"tessaro-show\r\n"} << true;
    QTest::newRow("other text") << QList<QByteArray>{"tessaro-hide\n"} << false;
    QTest::newRow("token in two pieces") << QList<QByteArray>{"tessaro-", "show\n"} << false;
    QTest::newRow("token with more after it") << QList<QByteArray>{"tessaro-show now\n"} << false;
  }
  void listenerMatchesTheFirstChunk() {
    QFETCH(QList<QByteArray>, writes);
    QFETCH(bool, wakes);
    QTemporaryDir dir;
    int woken = 0;
    auto guard = await(SingleInstance::claim(dir.path(), [&woken]() -> QCoro::Task<void> {
      ++woken;
      co_return;
    }));
    QVERIFY(guard);
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, guard->port());
    QVERIFY(client.waitForConnected(5000));
    for (const QByteArray& piece : writes) {
      client.write(piece);
      // Each piece is in the kernel (on loopback: at the listener's socket) before the
      // next one, and the listener gets to read it as a chunk of its own.
      QVERIFY(client.bytesToWrite() == 0 || client.waitForBytesWritten(5000));
      QCoreApplication::processEvents();
      QCoreApplication::processEvents();
    }
    // Every connection is closed by the listener.
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 5000);
    QCOMPARE(woken, wakes ? 1 : 0);
    awaitVoid(guard->release());
  }

  // A client that connects and says nothing is closed after 2 s of the clock.
  void silentClientIsClosedAfterTwoSeconds() {
    QTemporaryDir dir;
    timing::FakeClock clock;
    int woken = 0;
    auto guard = await(SingleInstance::claim(
        dir.path(),
        [&woken]() -> QCoro::Task<void> {
          ++woken;
          co_return;
        },
        &clock));
    QVERIFY(guard);
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, guard->port());
    QVERIFY(client.waitForConnected(5000));
    QTRY_COMPARE_WITH_TIMEOUT(clock.pendingTimers(), 1, 5000);  // the listener waits
    clock.advance(1999);
    // A close at 1999 ms would reach the client on loopback at once.
    QCoreApplication::processEvents();
    QVERIFY(!client.waitForDisconnected(0));
    QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
    clock.advance(1);
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 5000);
    QCOMPARE(woken, 0);
    awaitVoid(guard->release());
  }

  void releaseClosesTheListenerAndDeletesThePortFile() {
    QTemporaryDir dir;
    auto guard = await(SingleInstance::claim(dir.path(), []() -> QCoro::Task<void> { co_return; }));
    QVERIFY(guard);
    const quint16 port = guard->port();
    awaitVoid(guard->release());
    QVERIFY(!guard->isListening());
    QVERIFY(!QFile::exists(portFileIn(dir)));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(!client.waitForConnected(2000));
  }

  // Another copy wrote its own port since: its file stays.
  void releaseKeepsAPortFileOfAnotherCopy() {
    QTemporaryDir dir;
    auto guard = await(SingleInstance::claim(dir.path(), []() -> QCoro::Task<void> { co_return; }));
    QVERIFY(guard);
    const QByteArray other = QByteArray::number(guard->port() == 65535 ? 1 : guard->port() + 1);
    files::writeAtomic(portFileIn(dir), other);
    awaitVoid(guard->release());
    QCOMPARE(files::readAll(portFileIn(dir)), other);
  }

  // The port file cannot be written: a warning, and the copy still listens.
  void unwritablePortFileStillListens() {
    QTemporaryDir dir;
    files::injectFault({files::Op::Open, ENOSPC, SingleInstance::kPortFileName, -1});
    auto guard = await(SingleInstance::claim(dir.path(), []() -> QCoro::Task<void> { co_return; }));
    files::clearFaults();
    QVERIFY(guard);
    QVERIFY(guard->isListening());
    QVERIFY(!QFile::exists(portFileIn(dir)));
    const QStringList lines = AppLog::recent();
    QVERIFY(!lines.isEmpty());
    QVERIFY2(lines.last().contains(" WARN Không ghi được single-instance.port: ") &&
                 lines.last().contains("No space left on device"),
             qPrintable(lines.last()));
    awaitVoid(guard->release());
  }
};

QTEST_MAIN(TestSingleInstance)
#include "test_single_instance.moc"

}  // namespace test_single_instance
