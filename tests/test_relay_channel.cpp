// Two secure channels over relayed connections through the test relay server: the
// relayed transport is an ordinary Transport under the channel, in both directions.
#include "frames_await.h"
#include "relay/bridge_client.h"
#include "relay_test_server.h"
#include "wire/secure_channel.h"

#include <QtTest>
#include <memory>

namespace test_relay_channel {

using framestest::awaitTask;
using relaytest::RelayTestServer;

namespace {

constexpr int waitMs = 10000;

struct Handshake {
  bool done = false;
  std::shared_ptr<SecureChannel> channel;
  QString error;
};

std::shared_ptr<Handshake> launchHandshake(std::shared_ptr<Transport> transport, const Identity& identity,
                                           bool outgoing, const QString& expected, timing::Clock* clock) {
  auto result = std::make_shared<Handshake>();
  [](QCoro::Task<std::shared_ptr<SecureChannel>> task, std::shared_ptr<Handshake> r) -> QCoro::Task<void> {
    try {
      r->channel = co_await std::move(task);
    } catch (const HandshakeException& e) {
      r->error = e.message();
    } catch (const std::exception& e) {
      r->error = QString::fromUtf8(e.what());
    }
    r->done = true;
  }(SecureChannel::handshake(std::move(transport), identity, std::nullopt, outgoing, expected, clock), result);
  return result;
}

struct Messages {
  QList<Json> json;
  QList<QByteArray> chunks;
  bool ended = false;
  QString error;
};

std::shared_ptr<Messages> readMessages(const std::shared_ptr<SecureChannel>& channel) {
  auto out = std::make_shared<Messages>();
  [](async::Stream<ChannelMessage> messages, std::shared_ptr<Messages> r) -> QCoro::Task<void> {
    try {
      while (auto m = co_await messages.next()) {
        if (m->json) r->json.append(*m->json);
        if (m->chunkData) r->chunks.append(*m->chunkData);
      }
    } catch (const std::exception& e) {
      r->error = QString::fromUtf8(e.what());
    }
    r->ended = true;
  }(channel->messages(), out);
  return out;
}

struct Opened {
  bool done = false;
  std::shared_ptr<Transport> transport;
  QString error;
};

std::shared_ptr<Opened> launchOpen(BridgeClient& client, const QString& peer) {
  auto result = std::make_shared<Opened>();
  [](QCoro::Task<std::shared_ptr<Transport>> task, std::shared_ptr<Opened> r) -> QCoro::Task<void> {
    try {
      r->transport = co_await std::move(task);
    } catch (const std::exception& e) {
      r->error = QString::fromUtf8(e.what());
    }
    r->done = true;
  }(client.open(peer), result);
  return result;
}

Json text(const std::string& body) { return Json::object({{"t", "msg"}, {"text", body}}); }

// Runs a send to its end and tells whether it failed.
bool sendFails(QCoro::Task<void> send) {
  try {
    awaitTask(std::move(send));
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace

class TestRelayChannel : public QObject {
  Q_OBJECT

  std::optional<Identity> _alice, _bob;
  std::unique_ptr<timing::FakeClock> _clock;
  std::unique_ptr<RelayTestServer> _server;
  std::unique_ptr<BridgeClient> _a, _b;
  QList<BridgeClient::IncomingConnection> _incoming;

  std::unique_ptr<BridgeClient> online(const Identity& identity) {
    auto c = std::make_unique<BridgeClient>(
        RelayTestServer::host(), identity, [identity] { return identity.name(); }, _server->port(), std::nullopt,
        _clock.get());
    awaitTask(c->start());
    if (!QTest::qWaitFor([&] { return c->state() == BridgeState::online; }, waitMs)) return nullptr;
    return c;
  }

  // A relayed connection from Alice to Bob: Alice's end and Bob's end.
  std::pair<std::shared_ptr<Transport>, std::shared_ptr<Transport>> connection() {
    const auto before = _incoming.size();
    auto opened = launchOpen(*_a, _bob->id());
    if (!QTest::qWaitFor([&] { return opened->done && _incoming.size() > before; }, waitMs)) return {};
    return {opened->transport, _incoming.last().transport};
  }

  // Waits until Bob's client has read everything the relay sent it so far.
  bool bobHasReadEverything() { return _server->roundTrip(_bob->id(), waitMs); }

  // Two channels over one relayed connection.
  std::pair<std::shared_ptr<SecureChannel>, std::shared_ptr<SecureChannel>> channels() {
    auto [near, far] = connection();
    if (!near || !far) return {};
    auto dialled = launchHandshake(near, *_alice, true, _bob->id(), _clock.get());
    auto answered = launchHandshake(far, *_bob, false, _alice->id(), _clock.get());
    if (!QTest::qWaitFor([&] { return dialled->done && answered->done; }, waitMs)) return {};
    return {dialled->channel, answered->channel};
  }

 private Q_SLOTS:
  void initTestCase() {
    _alice = awaitTask(Identity::generate(QStringLiteral("Alice")));
    _bob = awaitTask(Identity::generate(QStringLiteral("Bob")));
  }

  void init() {
    _clock = std::make_unique<timing::FakeClock>();
    _server = std::make_unique<RelayTestServer>();
    QVERIFY(_server->start());
    _a = online(*_alice);
    _b = online(*_bob);
    QVERIFY(_a && _b);
    _incoming.clear();
    connect(_b.get(), &BridgeClient::incoming, this,
            [this](const BridgeClient::IncomingConnection& c) { _incoming.append(c); });
  }

  void cleanup() {
    _a.reset();
    _b.reset();
    _server.reset();
    // What the clients left queued as they went runs before the clock they were given goes.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    _clock.reset();
  }

  void handshakeAndRecordsBothWays() {
    auto [dialled, answered] = channels();
    QVERIFY(dialled && answered);
    QCOMPARE(dialled->peerId(), _bob->id());
    QCOMPARE(answered->peerId(), _alice->id());
    QCOMPARE(dialled->peerName(), QStringLiteral("Bob"));
    QCOMPARE(answered->peerMailboxKey(), std::optional<QByteArray>(_alice->mailboxPublicKey()));
    QVERIFY(dialled->transport()->viaRelay());
    QCOMPARE(dialled->where(), QStringLiteral("máy trung chuyển 127.0.0.1:%1").arg(_server->port()));

    auto atBob = readMessages(answered);
    auto atAlice = readMessages(dialled);
    for (int i = 0; i < 5; ++i) awaitTask(dialled->sendJson(text("a" + std::to_string(i))));
    const QByteArray chunk(200'000, 'z');
    awaitTask(dialled->sendChunk(QStringLiteral("0b8f3c52-7a61-4d3e-9a1b-2c4d5e6f7a8b"), chunk));
    awaitTask(answered->sendJson(text("xin chào Alice")));
    QTRY_COMPARE_WITH_TIMEOUT(atBob->json.size(), 5, waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(atBob->chunks.size(), 1, waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(atAlice->json.size(), 1, waitMs);
    for (int i = 0; i < 5; ++i) QCOMPARE(atBob->json[i], text("a" + std::to_string(i)));
    QCOMPARE(atBob->chunks.first(), chunk);
    QCOMPARE(atAlice->json.first(), text("xin chào Alice"));
    QVERIFY(atBob->error.isEmpty() && atAlice->error.isEmpty());
  }

  // A record that a direct link carries but a relay data frame cannot (the relay wraps it in
  // a frame of its own under the same limit) is refused as a failed send of its connection
  // alone: the relay link stays up, the other relayed connection and the channel itself go on.
  void recordPastTheRelayLimit() {
    auto [dialled, answered] = channels();
    auto [besideDialled, besideAnswered] = channels();
    QVERIFY(dialled && answered && besideDialled && besideAnswered);
    auto atBob = readMessages(answered);
    auto besideAtBob = readMessages(besideAnswered);
    // The whole record frame is as large as any frame may be: 4 + 1 + {"t":"msg","text":""}
    // (21 bytes) + the text + 16.
    const std::string body(size_t(protocol::maxFramePayload - 42), 'x');
    QVERIFY(sendFails(dialled->sendJson(text(body))));
    awaitTask(dialled->sendJson(text("sau")));
    awaitTask(besideDialled->sendJson(text("bên cạnh")));
    QTRY_COMPARE_WITH_TIMEOUT(atBob->json.size(), 1, waitMs);
    QCOMPARE(atBob->json.first(), text("sau"));
    QTRY_COMPARE_WITH_TIMEOUT(besideAtBob->json.size(), 1, waitMs);
    QCOMPARE(_a->state(), BridgeState::online);
    QCOMPARE(_a->relayedConnectionCount(), 2);
    QVERIFY(!dialled->closed() && atBob->error.isEmpty() && !atBob->ended);
  }

  // Bytes that reach a relayed connection before its channel reads them are kept: the
  // dialler's hello before the answerer's handshake starts, and records before anyone
  // listens to the channel's messages.
  void earlyData() {
    auto [near, far] = connection();
    QVERIFY(near && far);
    auto dialled = launchHandshake(near, *_alice, true, _bob->id(), _clock.get());
    QTRY_VERIFY_WITH_TIMEOUT(_server->relayedBytes() > 0, waitMs);
    QVERIFY(bobHasReadEverything());
    QVERIFY(!dialled->done);
    auto answered = launchHandshake(far, *_bob, false, _alice->id(), _clock.get());
    QTRY_VERIFY_WITH_TIMEOUT(dialled->done && answered->done, waitMs);
    QVERIFY2(dialled->channel && answered->channel, qPrintable(dialled->error + answered->error));

    const qint64 relayed = _server->relayedBytes();
    for (int i = 0; i < 3; ++i) awaitTask(dialled->channel->sendJson(text("early " + std::to_string(i))));
    QTRY_VERIFY_WITH_TIMEOUT(_server->relayedBytes() > relayed, waitMs);
    QVERIFY(bobHasReadEverything());
    auto atBob = readMessages(answered->channel);
    QTRY_COMPARE_WITH_TIMEOUT(atBob->json.size(), 3, waitMs);
    QCOMPARE(atBob->json[2], text("early 2"));
  }

  void closeFromEitherSide_data() {
    QTest::addColumn<QString>("who");
    QTest::newRow("dialler closes") << "dialler";
    QTest::newRow("answerer closes") << "answerer";
    QTest::newRow("relay drops the dialler") << "relay";
  }
  void closeFromEitherSide() {
    QFETCH(QString, who);
    auto [dialled, answered] = channels();
    QVERIFY(dialled && answered);
    auto atBob = readMessages(answered);
    auto atAlice = readMessages(dialled);
    QCOMPARE(_server->sessionCount(), 1);

    std::shared_ptr<SecureChannel> closer = who == QLatin1String("answerer") ? answered : dialled;
    std::shared_ptr<SecureChannel> other = closer == dialled ? answered : dialled;
    if (who == QLatin1String("relay")) {
      QVERIFY(_server->kick(_alice->id()));
    } else {
      closer->close();
    }
    QTRY_VERIFY_WITH_TIMEOUT(atBob->ended && atAlice->ended, waitMs);
    QVERIFY(atBob->error.isEmpty());
    QVERIFY(atAlice->error.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(_server->sessionCount(), 0, waitMs);
    QCOMPARE(_a->relayedConnectionCount(), 0);
    QCOMPARE(_b->relayedConnectionCount(), 0);
    // A send on the far side of a closed connection fails instead of vanishing.
    QVERIFY(sendFails(other->sendJson(text("after close"))));
    if (who != QLatin1String("relay")) QVERIFY(sendFails(closer->sendJson(text("after close"))));
  }

  // Bob takes at most 64 relayed connections from peers; the 65th is refused and the
  // dialler's handshake over it ends.
  void connectionCap() {
    QList<std::shared_ptr<Transport>> near;
    for (int i = 0; i < 65; ++i) {
      auto opened = launchOpen(*_a, _bob->id());
      QTRY_VERIFY_WITH_TIMEOUT(opened->done, waitMs);
      QVERIFY2(opened->transport, qPrintable(opened->error));
      near.append(opened->transport);
    }
    QTRY_COMPARE_WITH_TIMEOUT(_server->sessionCount(), 64, waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(_incoming.size(), 64, waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(_a->relayedConnectionCount(), 64, waitMs);

    auto refused = launchHandshake(near.last(), *_alice, true, _bob->id(), _clock.get());
    QTRY_VERIFY_WITH_TIMEOUT(refused->done, waitMs);
    QVERIFY(!refused->channel);
    // Ended by the relay before the hello could go out: the send of the hello fails.
    QCOMPARE(refused->error, QStringLiteral("Relayed connection closed"));
    // Bob has seen all 65 by now and kept 64.
    QVERIFY(bobHasReadEverything());
    QCOMPARE(_incoming.size(), 64);
    QCOMPARE(_b->relayedConnectionCount(), 64);

    // The accepted ones carry channels.
    auto dialled = launchHandshake(near.first(), *_alice, true, _bob->id(), _clock.get());
    auto answered = launchHandshake(_incoming.first().transport, *_bob, false, _alice->id(), _clock.get());
    QTRY_VERIFY_WITH_TIMEOUT(dialled->done && answered->done, waitMs);
    QVERIFY(dialled->channel && answered->channel);
    auto atBob = readMessages(answered->channel);
    awaitTask(dialled->channel->sendJson(text("one of 64")));
    QTRY_COMPARE_WITH_TIMEOUT(atBob->json.size(), 1, waitMs);
  }

  // The relay announces the dialler as someone else: the expected-peer check ends it.
  void wrongPeerBehindTheConnection() {
    auto [near, far] = connection();
    QVERIFY(near && far);
    auto dialled = launchHandshake(near, *_alice, true, QString(40, QLatin1Char('5')), _clock.get());
    auto answered = launchHandshake(far, *_bob, false, _alice->id(), _clock.get());
    QTRY_VERIFY_WITH_TIMEOUT(dialled->done, waitMs);
    QCOMPARE(dialled->error, QStringLiteral("Peer identity mismatch"));
    // The dialler destroyed its end, which released the number at the relay.
    QTRY_COMPARE_WITH_TIMEOUT(_server->sessionCount(), 0, waitMs);
    // Bob saw Alice's genuine hello; his channel ends with the connection.
    QTRY_VERIFY_WITH_TIMEOUT(answered->done, waitMs);
    if (answered->channel) {
      auto atBob = readMessages(answered->channel);
      QTRY_VERIFY_WITH_TIMEOUT(atBob->ended, waitMs);
    }
    QCOMPARE(_b->relayedConnectionCount(), 0);
  }
};

QTEST_GUILESS_MAIN(TestRelayChannel)
#include "test_relay_channel.moc"

}  // namespace test_relay_channel
