// SocketTransport over real TCP connections on 127.0.0.1.
#include "frames_await.h"
#include "wire/protocol.h"
#include "wire/transport.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <memory>

namespace test_transport {

using framestest::awaitTask;

namespace {

QCoro::Task<QByteArray> readAtLeast(async::Stream<QByteArray> input, qsizetype size) {
  QByteArray out;
  while (out.size() < size) {
    auto chunk = co_await input.next();
    if (!chunk) break;
    out += *chunk;
  }
  co_return out;
}

struct ReadAll {
  QByteArray bytes;
  qsizetype largestChunk = 0;
};

QCoro::Task<ReadAll> readToEnd(async::Stream<QByteArray> input) {
  ReadAll all;
  while (auto chunk = co_await input.next()) {
    all.bytes += *chunk;
    all.largestChunk = std::max(all.largestChunk, chunk->size());
  }
  co_return all;
}

QByteArray pattern(qsizetype size) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (qsizetype i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return bytes;
}

}  // namespace

class TestTransport : public QObject {
  Q_OBJECT

  std::unique_ptr<QTcpServer> _server;
  QPointer<QTcpSocket> _client;    // dialled side
  QPointer<QTcpSocket> _accepted;  // accepted side

  // A fresh connected pair on loopback.
  bool connectPair() {
    _server = std::make_unique<QTcpServer>();
    if (!_server->listen(QHostAddress::LocalHost, 0)) return false;
    _client = new QTcpSocket(this);
    _client->connectToHost(QHostAddress::LocalHost, _server->serverPort());
    if (!QTest::qWaitFor(
            [&] { return _server->hasPendingConnections() && _client->state() == QAbstractSocket::ConnectedState; },
            test_bundle::kTryMs)) {
      return false;
    }
    _accepted = _server->nextPendingConnection();
    return _accepted != nullptr;
  }

 private slots:
  void init() { QVERIFY(connectPair()); }

  void cleanup() {
    delete _client.data();
    _server.reset();  // deletes an accepted socket no transport took
  }

  void describesTheFarEndAndSetsTheSocketUp() {
    SocketTransport accepted(_accepted);
    SocketTransport dialled(_client);
    QCOMPARE(accepted.where(), QStringLiteral("127.0.0.1"));
    QCOMPARE(dialled.where(), QStringLiteral("127.0.0.1"));
    QVERIFY(!accepted.viaRelay());
    QVERIFY(!dialled.viaRelay());
    QCOMPARE(accepted.socket(), _accepted.data());
    QCOMPARE(_accepted->socketOption(QAbstractSocket::LowDelayOption).toInt(), 1);
    QCOMPARE(_client->socketOption(QAbstractSocket::LowDelayOption).toInt(), 1);
    QCOMPARE(_accepted->readBufferSize(), SocketTransport::readBufferSize);
  }

  void bytesArriveInOrderBothWays() {
    SocketTransport a(_accepted);
    SocketTransport b(_client);
    QByteArray expected;
    for (int i = 0; i < 500; ++i) {
      const QByteArray piece = QByteArray::number(i) + ';';
      a.add(piece);
      expected += piece;
    }
    const QByteArray big = pattern(300000);
    a.add(big);
    expected += big;
    awaitTask(a.flush());
    QCOMPARE(awaitTask(readAtLeast(b.input(), expected.size())), expected);

    b.add("pong");
    awaitTask(b.flush());
    QCOMPARE(awaitTask(readAtLeast(a.input(), 4)), QByteArray("pong"));
    QCOMPARE(_accepted->bytesToWrite(), 0);
  }

  void framesSurviveTheLink() {
    SocketTransport a(_accepted);
    SocketTransport b(_client);
    const QByteArray payload = pattern(200000);
    a.add(protocol::encodeFrame(payload));
    a.add(protocol::encodeFrame("tail"));
    awaitTask(a.flush());
    auto frames = FrameDecoder::bind(b.input());
    const auto first = awaitTask(frames.next());
    QVERIFY(first && *first == payload);
    const auto second = awaitTask(frames.next());
    QVERIFY(second && *second == QByteArray("tail"));
  }

  void farEndClosingEndsInputAfterItsBytes() {
    SocketTransport a(_accepted);
    _client->write("last words");
    _client->disconnectFromHost();
    const ReadAll all = awaitTask(readToEnd(a.input()));  // ends normally, no error
    QCOMPARE(all.bytes, QByteArray("last words"));
    // Sending afterwards fails, and only the send itself.
    a.add("late");
    QVERIFY_THROWS_EXCEPTION(TransportError, awaitTask(a.flush()));
  }

  void builtAfterThePeerLeft() {
    _client->write("xyz");
    _client->flush();
    _client->disconnectFromHost();
    QVERIFY(
        QTest::qWaitFor([&] { return _accepted->state() == QAbstractSocket::UnconnectedState; }, test_bundle::kTryMs));
    SocketTransport a(_accepted);
    QCOMPARE(a.where(), SocketTransport::unknownWhere);
    QCOMPARE(a.where(), QStringLiteral("không rõ"));
    QVERIFY(!a.viaRelay());
    const ReadAll all = awaitTask(readToEnd(a.input()));
    QCOMPARE(all.bytes, QByteArray("xyz"));
    a.add("x");
    QVERIFY_THROWS_EXCEPTION(TransportError, awaitTask(a.flush()));
  }

  void destroyEndsInputAndFailsLaterSends() {
    auto a = std::make_unique<SocketTransport>(_accepted);
    auto input = a->input();
    auto pending = input.next();
    QCoreApplication::processEvents();
    QVERIFY(!pending.isReady());
    a->destroy();
    QVERIFY(!awaitTask(std::move(pending)).has_value());
    QVERIFY(!awaitTask(input.next()).has_value());
    a->add("lost");
    QVERIFY_THROWS_EXCEPTION(TransportError, awaitTask(a->flush()));
    QVERIFY(a->socket() == nullptr);
    // The far end sees the link close; the socket itself is deleted on the event loop.
    QVERIFY(
        QTest::qWaitFor([&] { return _client->state() == QAbstractSocket::UnconnectedState; }, test_bundle::kTryMs));
    QVERIFY(QTest::qWaitFor([&] { return _accepted.isNull(); }, test_bundle::kTryMs));
    a.reset();  // destroying a destroyed transport is harmless
  }

  void streamOutlivesItsTransport() {
    auto a = std::make_unique<SocketTransport>(_accepted);
    auto input = a->input();
    a.reset();
    QVERIFY(!awaitTask(input.next()).has_value());
    QVERIFY(
        QTest::qWaitFor([&] { return _client->state() == QAbstractSocket::UnconnectedState; }, test_bundle::kTryMs));
  }

  void socketDeletedUnderneath() {
    SocketTransport a(_accepted);
    auto input = a.input();
    auto pending = input.next();
    delete _accepted.data();
    QVERIFY(!awaitTask(std::move(pending)).has_value());
    QVERIFY(a.socket() == nullptr);
    a.add("x");
    QVERIFY_THROWS_EXCEPTION(TransportError, awaitTask(a.flush()));
  }

  void flushFailsWhenTheLinkBreaksWithBytesPending() {
    SocketTransport a(_accepted);
    _client->setReadBufferSize(1);
    _client->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    _accepted->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 4096);
    a.add(pattern(8 * 1024 * 1024));
    auto flushing = a.flush();
    QVERIFY(QTest::qWaitFor([&] { return _accepted->bytesToWrite() < 8 * 1024 * 1024; }, test_bundle::kTryMs));
    QVERIFY(!flushing.isReady());
    _client->abort();  // the far end resets the connection
    QVERIFY_THROWS_EXCEPTION(TransportError, awaitTask(std::move(flushing)));
  }

  // A consumer that does not pull holds the sender back: the socket buffers at most its
  // read buffer in user space and the kernel's window closes on the sender.
  void slowConsumerHoldsTheSenderBack() {
    SocketTransport a(_accepted);
    _accepted->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 65536);
    _client->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 65536);
    const qsizetype total = 8 * 1024 * 1024;
    const QByteArray data = pattern(total);
    _client->write(data);
    QVERIFY(QTest::qWaitFor([&] { return _accepted->bytesAvailable() >= SocketTransport::readBufferSize; },
                            test_bundle::kTryMs));
    // Let the loop run: nothing more must be taken from the kernel.
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    QCOMPARE(_accepted->bytesAvailable(), SocketTransport::readBufferSize);
    QVERIFY(_client->bytesToWrite() > total / 2);

    // Reading everything releases the sender; chunks stay within the chunk size.
    _client->disconnectFromHost();  // closes once everything is written
    const ReadAll all = awaitTask(readToEnd(a.input()));
    QCOMPARE(all.bytes.size(), total);
    QVERIFY(all.bytes == data);
    QVERIFY(all.largestChunk <= SocketTransport::maxChunkSize);
  }

  // A flush waits for what was added before it, not for later sends.
  void flushIsNotHeldUpByLaterSends() {
    SocketTransport near(_accepted);
    SocketTransport far(_client);
    _accepted->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 65536);
    _client->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 65536);
    const qsizetype batch = 4 * 1024 * 1024;
    near.add(pattern(batch));
    auto first = near.flush();
    near.add(pattern(batch));
    auto second = near.flush();
    auto input = far.input();
    qsizetype readWhenFirstDone = -1;
    qsizetype read = 0;
    while (read < 2 * batch) {
      const auto chunk = awaitTask(input.next());
      QVERIFY(chunk.has_value());
      read += chunk->size();
      if (readWhenFirstDone < 0 && first.isReady()) readWhenFirstDone = read;
    }
    awaitTask(std::move(first));
    awaitTask(std::move(second));
    QVERIFY(readWhenFirstDone > 0);
    QVERIFY2(readWhenFirstDone < batch + batch / 2, qPrintable(QString::number(readWhenFirstDone)));
  }

  // flushTo waits only until the socket's own buffer is within the bound: at once while the
  // kernel takes the bytes, and while the far end does not read, until it does. It fails
  // like flush once the link is gone.
  void flushToWaitsForTheBufferOnly() {
    SocketTransport near(_accepted);
    SocketTransport far(_client);
    _accepted->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 65536);
    _client->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 65536);
    const qsizetype batch = 8 * 1024 * 1024;
    const qint64 bound = 1024 * 1024;
    near.add(pattern(1000));
    awaitTask(near.flushTo(bound));  // the kernel took it all
    near.add(pattern(batch));
    auto waiting = near.flushTo(bound);
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    QVERIFY(!waiting.isReady());  // nobody reads: the bytes stay in the socket's buffer
    QVERIFY(_accepted->bytesToWrite() > bound);
    auto input = far.input();
    while (!waiting.isReady()) QVERIFY(awaitTask(input.next()).has_value());
    awaitTask(std::move(waiting));
    QVERIFY(_accepted->bytesToWrite() <= bound);
    near.destroy();
    QVERIFY_THROWS_EXCEPTION(TransportError, awaitTask(near.flushTo(bound)));
  }

  // Records added back to back leave in order and whole, however the kernel takes them: many
  // in one go while it has room, and the rest once the far end reads again. A bound on the
  // unsent bytes counts the ones still held by the transport.
  void manyRecordsKeepTheirOrderThroughAFullLink() {
    SocketTransport near(_accepted);
    SocketTransport far(_client);
    _accepted->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 65536);
    _client->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 65536);
    QByteArray expected;
    for (int i = 0; i < 300; ++i) {
      const QByteArray record = pattern(1 + (i * 7919) % 100'000) + QByteArray::number(i);
      expected += record;
      near.add(record);
    }
    const qint64 bound = 1024 * 1024;
    auto waiting = near.flushTo(bound);
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    QVERIFY(!waiting.isReady());  // nobody reads: most of it is still here
    auto flushing = near.flush();
    const QByteArray got = awaitTask(readAtLeast(far.input(), expected.size()));
    awaitTask(std::move(waiting));
    awaitTask(std::move(flushing));
    QCOMPARE(got.size(), expected.size());
    QVERIFY(got == expected);
    QCOMPARE(_accepted->bytesToWrite(), 0);
  }

  void nullSocketGivesAClosedTransport() {
    SocketTransport a(nullptr);
    QCOMPARE(a.where(), SocketTransport::unknownWhere);
    QVERIFY(!awaitTask(a.input().next()).has_value());
    a.add("x");
    QVERIFY_THROWS_EXCEPTION(TransportError, awaitTask(a.flush()));
  }
};

QTEST_GUILESS_MAIN(TestTransport)
#include "test_transport.moc"

}  // namespace test_transport
