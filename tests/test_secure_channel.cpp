// The hello handshake and the record layer over real sockets on 127.0.0.1.
//
// Most cases put a SecureChannel on one end of a socket pair and a hand-driven peer
// (RawPeer) on the other: the raw peer writes hellos and records byte by byte, with keys it
// derives on its own, so the tests check the wire format itself and not just that the code
// agrees with itself.
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>
#include <QtTest>
#include <functional>
#include <limits>
#include <qcorotask.h>

#include "crypto.h"
#include "encoding.h"
#include "json.h"
#include "timing.h"
#include "wire/identity.h"
#include "wire/labels.h"
#include "wire/protocol.h"
#include "wire/secure_channel.h"
#include "wire/transport.h"

namespace test_secure_channel {

namespace {

constexpr int waitMs = 5000;

// Runs the event loop until a task finished and gives its result or raises its error
// (QCoro::waitFor never returns when the task raises).
QCoro::Task<void> settle(QCoro::Task<void> task, std::exception_ptr* error, bool* done) {
  try {
    co_await task;
  } catch (...) {
    *error = std::current_exception();
  }
  *done = true;
}

template <typename T>
QCoro::Task<void> settle(QCoro::Task<T> task, std::optional<T>* value, std::exception_ptr* error, bool* done) {
  try {
    value->emplace(co_await task);
  } catch (...) {
    *error = std::current_exception();
  }
  *done = true;
}

void settled(const bool& done, const std::exception_ptr& error) {
  if (!QTest::qWaitFor([&] { return done; }, 4 * waitMs)) qFatal("a task did not finish");
  if (error) std::rethrow_exception(error);
}

void wait(QCoro::Task<void>&& task) {
  std::exception_ptr error;
  bool done = false;
  auto run = settle(std::move(task), &error, &done);
  settled(done, error);
}

template <typename T>
T wait(QCoro::Task<T>&& task) {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  auto run = settle(std::move(task), &value, &error, &done);
  settled(done, error);
  return std::move(*value);
}

template <typename T>
T wait(QCoro::Task<T>& task) {
  return wait(std::move(task));
}

QByteArray cat(std::initializer_list<QByteArray> parts) {
  QByteArray out;
  for (const auto& part : parts) out += part;
  return out;
}

QByteArray nonceFor(quint64 counter) {
  QByteArray nonce(12, '\0');
  qToBigEndian<quint64>(counter, nonce.data() + 4);
  return nonce;
}

QByteArray frame(const QByteArray& payload) {
  QByteArray out(4, '\0');
  qToBigEndian<quint32>(static_cast<quint32>(payload.size()), out.data());
  return out + payload;
}

QByteArray profileBytes(const QString& name, const QString& av, const QByteArray& mbox, const QByteArray& eph) {
  return (labels::bytes(labels::helloProfile) + '\n' + name.toUtf8() + '\n' + av.toUtf8() + '\n') + mbox + eph;
}

std::string b64(const QByteArray& bytes) { return encoding::base64EncodeStd(bytes); }

struct SocketPair {
  QTcpSocket* dialled = nullptr;   // the dialling end
  QTcpSocket* accepted = nullptr;  // the listening end
};

SocketPair socketPair() {
  QTcpServer server;
  if (!server.listen(QHostAddress::LocalHost, 0)) qFatal("listen failed");
  auto* client = new QTcpSocket;
  client->connectToHost(QHostAddress::LocalHost, server.serverPort());
  if (!server.waitForNewConnection(waitMs) || !client->waitForConnected(waitMs)) qFatal("connect failed");
  QTcpSocket* accepted = server.nextPendingConnection();
  accepted->setParent(nullptr);
  return {client, accepted};
}

// The far end of a channel, written by hand.
struct RawPeer {
  crypto::Ed25519KeyPair signing = crypto::ed25519Generate();
  crypto::X25519KeyPair mailbox = crypto::x25519Generate();
  crypto::X25519KeyPair eph = crypto::x25519Generate();
  QString name = QStringLiteral("Raw");
  QString av = QStringLiteral("0f0f");
  QByteArray sendKey, receiveKey;
  quint64 sent = 0, received = 0;

  QString id() const { return identity::idFromPublicKey(signing.publicKey); }
  QByteArray sign(const QByteArray& message) const { return crypto::ed25519Sign(signing.seed, message); }

  // A complete, correctly signed hello.
  Json hello() const {
    Json h = Json::object();
    h["t"] = "hello";
    h["app"] = "tessaro";
    h["v"] = 1;
    h["name"] = json::toStd(name);
    h["pub"] = b64(signing.publicKey);
    h["eph"] = b64(eph.publicKey);
    h["sig"] = b64(sign(labels::bytes(labels::hello) + eph.publicKey));
    h["av"] = json::toStd(av);
    h["ver"] = "0.30.2";
    h["mbox"] = b64(mailbox.publicKey);
    h["msig"] = b64(sign(labels::bytes(labels::mailbox) + mailbox.publicKey));
    h["psig"] = b64(sign(profileBytes(name, av, mailbox.publicKey, eph.publicKey)));
    return h;
  }

  // The channel keys, derived the way the protocol describes them.
  void deriveKeys(const QByteArray& otherEph, const QByteArray& otherPub, bool swapHalves = false) {
    const QByteArray shared = crypto::x25519(eph.privateKey, otherEph);
    const bool lower = std::lexicographical_compare(eph.publicKey.begin(), eph.publicKey.end(), otherEph.begin(),
                                                    otherEph.end(), [](char a, char b) { return uchar(a) < uchar(b); });
    const QByteArray info = lower ? cat({eph.publicKey, otherEph, signing.publicKey, otherPub})
                                  : cat({otherEph, eph.publicKey, otherPub, signing.publicKey});
    const QByteArray okm = crypto::hkdfSha256(shared, labels::bytes(labels::channelKeySalt), info, 64);
    sendKey = lower != swapHalves ? okm.left(32) : okm.mid(32);
    receiveKey = lower != swapHalves ? okm.mid(32) : okm.left(32);
  }

  // One encrypted record as a whole frame, numbered with the next counter (or the given one).
  QByteArray record(char kind, const QByteArray& body, std::optional<quint64> counter = std::nullopt) {
    const quint64 n = counter ? *counter : sent++;
    return frame(crypto::aeadSeal(sendKey, nonceFor(n), kind + body));
  }
  QByteArray jsonRecord(const Json& object) { return record(0, json::dump(object)); }

  // Decrypts a payload the channel sent.
  std::optional<QByteArray> open(const QByteArray& payload) {
    return crypto::aeadOpen(receiveKey, nonceFor(received++), payload);
  }
};

// Reads one whole frame from a raw socket, running the event loop meanwhile.
std::optional<QByteArray> readFrame(QTcpSocket& socket) {
  if (!QTest::qWaitFor([&] { return socket.bytesAvailable() >= 4; }, waitMs)) return std::nullopt;
  const QByteArray header = socket.peek(4);
  const qint64 n = qFromBigEndian<quint32>(header.constData());
  if (!QTest::qWaitFor([&] { return socket.bytesAvailable() >= 4 + n; }, waitMs)) return std::nullopt;
  socket.read(4);
  return socket.read(n);
}

bool waitClosedByPeer(QTcpSocket& socket) {
  return QTest::qWaitFor(
      [&] {
        socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
      },
      waitMs);
}

// A transport that forwards to a real one, counts destroy() calls and can fail or hold the
// next flushes.
class ProbeTransport : public Transport {
 public:
  explicit ProbeTransport(std::shared_ptr<Transport> inner) : _inner(std::move(inner)) {}
  async::Stream<QByteArray> input() override { return _inner->input(); }
  void add(QByteArray bytes) override { _inner->add(std::move(bytes)); }
  QCoro::Task<void> flush() override { return doFlush(this, _inner, gate); }
  void destroy() override {
    ++destroyCount;
    _inner->destroy();
  }
  QString where() const override { return _inner->where(); }
  bool viaRelay() const override { return false; }
  qint64 maxFrameBytes() const override { return maxFrame; }

  qint64 maxFrame = std::numeric_limits<qint64>::max();
  int destroyCount = 0;
  int failFlushes = 0;
  std::optional<async::Completion<void>> gate;  // while set, flushes wait for it

 private:
  static QCoro::Task<void> doFlush(ProbeTransport* self, std::shared_ptr<Transport> inner,
                                   std::optional<async::Completion<void>> gate) {
    if (gate) co_await gate->wait();
    if (self->failFlushes > 0) {
      --self->failFlushes;
      throw TransportError("flush refused by the test");
    }
    co_await inner->flush();
  }
  std::shared_ptr<Transport> _inner;
};

struct Outcome {
  std::shared_ptr<SecureChannel> channel;
  QString error;
};

Outcome finish(QCoro::Task<std::shared_ptr<SecureChannel>>& task) {
  try {
    return {wait(task), {}};
  } catch (const HandshakeException& e) {
    return {nullptr, e.message()};
  }
}

struct Pulled {
  std::optional<ChannelMessage> message;
  QString error;
  bool authentication = false;
};

Pulled pull(const std::shared_ptr<SecureChannel>& channel) {
  Pulled out;
  try {
    out.message = wait(channel->messages().next());
  } catch (const crypto::CryptoError& e) {
    out.error = QString::fromUtf8(e.what());
    out.authentication = true;
  } catch (const std::exception& e) {
    out.error = QString::fromUtf8(e.what());
  }
  return out;
}

QString textOf(const Pulled& p) {
  if (!p.message || !p.message->json) return QStringLiteral("<no json>");
  return json::getString(*p.message->json, "x").value_or(QStringLiteral("<no x>"));
}

QCoro::Task<void> record(QCoro::Task<void> send, QStringList* log, QString name) {
  try {
    co_await send;
    log->append(name + QStringLiteral(": ok"));
  } catch (const std::exception& e) {
    log->append(name + QStringLiteral(": ") + QString::fromUtf8(e.what()));
  }
}

using Tamper = std::function<void(Json&, RawPeer&)>;
using MakeRecord = std::function<QByteArray(RawPeer&)>;

}  // namespace

}  // namespace test_secure_channel
Q_DECLARE_METATYPE(test_secure_channel::Tamper)
Q_DECLARE_METATYPE(test_secure_channel::MakeRecord)

namespace test_secure_channel {

class TestSecureChannel : public QObject {
  Q_OBJECT

 private:
  timing::FakeClock _clock;
  std::optional<Identity> _me;

  // A channel on the dialled end of a socket pair, the raw peer on the other end: the raw
  // peer reads the channel's hello and answers with `reply` (its hello frame, possibly
  // followed by more bytes). Returns the handshake's outcome; `raw` keeps the raw socket.
  struct RawSetup {
    std::unique_ptr<QTcpSocket> raw;
    Json channelHello;
    Outcome outcome;
  };
  RawSetup againstRaw(RawPeer& peer, const std::function<QByteArray(RawPeer&)>& reply,
                      std::optional<QString> expected = std::nullopt,
                      std::shared_ptr<Transport>* transportOut = nullptr) {
    auto [mine, theirs] = socketPair();
    RawSetup setup;
    setup.raw.reset(theirs);
    std::shared_ptr<Transport> transport = std::make_shared<SocketTransport>(mine);
    if (transportOut) {
      auto probe = std::make_shared<ProbeTransport>(transport);
      transport = probe;
      *transportOut = probe;
    }
    auto task = SecureChannel::handshake(transport, *_me, QStringLiteral("a1b2"), true, expected, &_clock);
    auto helloFrame = readFrame(*setup.raw);
    if (!helloFrame) qFatal("no hello from the channel");
    setup.channelHello = protocol::decodeJson(*helloFrame);
    peer.deriveKeys(*encoding::base64Decode(setup.channelHello["eph"].get<std::string>()), _me->publicKey());
    setup.raw->write(reply(peer));
    setup.outcome = finish(task);
    return setup;
  }

  // An open channel against a raw peer over a ProbeTransport, which the test can hold, fail
  // and limit.
  std::shared_ptr<SecureChannel> probedToRaw(RawPeer& peer, RawSetup& setup, ProbeTransport*& probe) {
    std::shared_ptr<Transport> transport;
    setup = againstRaw(
        peer, [](RawPeer& p) { return frame(json::dump(p.hello())); }, std::nullopt, &transport);
    if (!setup.outcome.channel) qFatal("handshake failed: %s", qPrintable(setup.outcome.error));
    probe = static_cast<ProbeTransport*>(transport.get());
    return setup.outcome.channel;
  }

  std::shared_ptr<SecureChannel> connectedToRaw(RawPeer& peer, RawSetup& setup, const QByteArray& behind = {}) {
    setup = againstRaw(peer, [&](RawPeer& p) { return frame(json::dump(p.hello())) + behind; });
    if (!setup.outcome.channel) qFatal("handshake failed: %s", qPrintable(setup.outcome.error));
    return setup.outcome.channel;
  }

 private Q_SLOTS:
  void initTestCase() { _me = wait(Identity::generate(QStringLiteral("Bình"))); }
  // A channel's read-ahead learns on the loop that its closed link has ended: let it finish
  // before the next test, so no reader is left waiting.
  void cleanup() {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  }

  // Two real channels on the two ends of one connection.
  void handshakeBetweenTwoChannels() {
    Identity other = wait(Identity::generate(QStringLiteral("  Chi\tLan \n")));
    auto [a, b] = socketPair();
    auto dial = SecureChannel::handshake(std::make_shared<SocketTransport>(a), *_me, QStringLiteral("aa"), true,
                                         other.id(), &_clock);
    auto accept = SecureChannel::handshake(std::make_shared<SocketTransport>(b), other, std::nullopt, false,
                                           std::nullopt, &_clock);
    Outcome x = finish(dial), y = finish(accept);
    QVERIFY2(x.channel, qPrintable(x.error));
    QVERIFY2(y.channel, qPrintable(y.error));

    QCOMPARE(x.channel->peerId(), other.id());
    QCOMPARE(x.channel->peerName(), QStringLiteral("Chi Lan"));
    QCOMPARE(x.channel->peerMailboxKey(), std::optional<QByteArray>(other.mailboxPublicKey()));
    QCOMPARE(x.channel->av(), std::optional<QString>());
    QCOMPARE(x.channel->peerVersion(), QStringLiteral("0.30.2"));
    QVERIFY(x.channel->profileVerified());
    QVERIFY(x.channel->outgoing());
    QCOMPARE(x.channel->where(), QStringLiteral("127.0.0.1"));

    QCOMPARE(y.channel->peerId(), _me->id());
    QCOMPARE(y.channel->peerName(), QStringLiteral("Bình"));
    QCOMPARE(y.channel->peerMailboxKey(), std::optional<QByteArray>(_me->mailboxPublicKey()));
    QCOMPARE(y.channel->av(), std::optional<QString>(QStringLiteral("aa")));
    QVERIFY(y.channel->profileVerified());
    QVERIFY(!y.channel->outgoing());
    QVERIFY(!y.channel->transport()->viaRelay());

    // Both directions, control and chunk records, three sends in a row without waiting.
    const QString fileId = QStringLiteral("0123456789abcdef0123456789abcdef0123");
    QByteArray data(70'000, '\0');
    for (int i = 0; i < data.size(); ++i) data[i] = char(i * 7);
    auto s1 = x.channel->sendJson(Json{{"t", "msg"}, {"x", "một"}});
    auto s2 = x.channel->sendChunk(fileId, data);
    auto s3 = x.channel->sendJson(Json{{"t", "msg"}, {"x", "ba"}});
    auto s4 = y.channel->sendJson(Json{{"t", "ack"}, {"x", "back"}});
    wait(s1);
    wait(s2);
    wait(s3);
    wait(s4);
    QCOMPARE(x.channel->sendCounter(), quint64(3));

    Pulled m1 = pull(y.channel), m2 = pull(y.channel), m3 = pull(y.channel), back = pull(x.channel);
    QCOMPARE(textOf(m1), QStringLiteral("một"));
    QVERIFY(m2.message && !m2.message->json);
    QCOMPARE(m2.message->chunkId, std::optional<QString>(fileId));
    QCOMPARE(m2.message->chunkData, std::optional<QByteArray>(data));
    QCOMPARE(textOf(m3), QStringLiteral("ba"));
    QCOMPARE(textOf(back), QStringLiteral("back"));
    QCOMPARE(json::dumpStd(*m1.message->json), std::string(R"({"t":"msg","x":"một"})"));

    // Closing one end ends the other's messages.
    x.channel->close();
    Pulled end = pull(y.channel);
    QVERIFY2(end.error.isEmpty(), qPrintable(end.error));
    QVERIFY(!end.message);
  }

  void connectionToSelf() {
    auto [a, b] = socketPair();
    auto dial =
        SecureChannel::handshake(std::make_shared<SocketTransport>(a), *_me, std::nullopt, true, std::nullopt, &_clock);
    auto accept = SecureChannel::handshake(std::make_shared<SocketTransport>(b), *_me, std::nullopt, false,
                                           std::nullopt, &_clock);
    QCOMPARE(finish(dial).error, QStringLiteral("Connected to self"));
    QCOMPARE(finish(accept).error, QStringLiteral("Connected to self"));

    // With an expected id that is not the own one, the dialling end stops at the id check.
    auto [c, d] = socketPair();
    const QString someoneElse = QString(40, QLatin1Char('e'));
    auto dial2 =
        SecureChannel::handshake(std::make_shared<SocketTransport>(c), *_me, std::nullopt, true, someoneElse, &_clock);
    auto accept2 = SecureChannel::handshake(std::make_shared<SocketTransport>(d), *_me, std::nullopt, false,
                                            std::nullopt, &_clock);
    QCOMPARE(finish(dial2).error, QStringLiteral("Peer identity mismatch"));
    finish(accept2);
  }

  // The hello the channel sends: members, order and all three signatures.
  void ownHelloOnTheWire() {
    RawPeer peer;
    RawSetup setup = againstRaw(peer, [](RawPeer& p) { return frame(json::dump(p.hello())); });
    QVERIFY2(setup.outcome.channel, qPrintable(setup.outcome.error));
    const Json& h = setup.channelHello;
    QStringList keys;
    for (auto it = h.begin(); it != h.end(); ++it) keys << QString::fromStdString(it.key());
    QCOMPARE(keys.join(','), QStringLiteral("t,app,v,name,pub,eph,sig,av,ver,mbox,msig,psig"));
    QCOMPARE(h["t"], Json("hello"));
    QCOMPARE(h["app"], Json("tessaro"));
    QVERIFY(json::isInt(h["v"]) && h["v"] == 1);
    QCOMPARE(h["name"], Json("Bình"));
    QCOMPARE(h["av"], Json("a1b2"));
    QCOMPARE(h["ver"], Json("0.30.2"));
    auto bytes = [&](const char* key) { return *encoding::base64Decode(h[key].get<std::string>()); };
    QCOMPARE(bytes("pub"), _me->publicKey());
    QCOMPARE(bytes("mbox"), _me->mailboxPublicKey());
    const QByteArray eph = bytes("eph");
    QCOMPARE(eph.size(), 32);
    QVERIFY(crypto::ed25519Verify(labels::bytes(labels::hello) + eph, bytes("sig"), _me->publicKey()));
    QVERIFY(crypto::ed25519Verify(labels::bytes(labels::mailbox) + _me->mailboxPublicKey(), bytes("msig"),
                                  _me->publicKey()));
    QVERIFY(crypto::ed25519Verify(
        profileBytes(QStringLiteral("Bình"), QStringLiteral("a1b2"), _me->mailboxPublicKey(), eph), bytes("psig"),
        _me->publicKey()));

    // Keys the raw peer derived on its own work in both directions.
    auto channel = setup.outcome.channel;
    setup.raw->write(peer.jsonRecord(Json{{"t", "msg"}, {"x", "hi"}}));
    QCOMPARE(textOf(pull(channel)), QStringLiteral("hi"));
    wait(channel->sendJson(Json{{"t", "ack"}}));
    auto payload = readFrame(*setup.raw);
    QVERIFY(payload);
    auto opened = peer.open(*payload);
    QVERIFY(opened);
    QCOMPARE(*opened, QByteArray(1, '\0') + R"({"t":"ack"})");

    // A hello without an avatar hash leaves "av" out.
    auto [a, b] = socketPair();
    std::unique_ptr<QTcpSocket> rawB(b);
    auto task = SecureChannel::handshake(std::make_shared<SocketTransport>(a), *_me, std::nullopt, false, std::nullopt,
                                         &_clock);
    auto second = readFrame(*rawB);
    QVERIFY(second);
    QVERIFY(!json::member(protocol::decodeJson(*second), "av"));
    rawB->close();
    QCOMPARE(finish(task).error, QStringLiteral("Connection closed during handshake"));
  }

  void rejectedHellos_data() {
    QTest::addColumn<Tamper>("tamper");
    QTest::addColumn<bool>("expectOtherId");
    QTest::addColumn<QString>("error");  // exact, or "~text" for a part of the message

    auto set = [](const char* key, Json value) { return Tamper([key, value](Json& h, RawPeer&) { h[key] = value; }); };
    auto drop = [](const char* key) { return Tamper([key](Json& h, RawPeer&) { h.erase(key); }); };
    const QString notTessaro = QStringLiteral("Not a Tessaro peer");
    QTest::newRow("t other") << set("t", "hi") << false << notTessaro;
    QTest::newRow("t missing") << drop("t") << false << notTessaro;
    QTest::newRow("app other") << set("app", "other") << false << notTessaro;
    QTest::newRow("app number") << set("app", 1) << false << notTessaro;
    QTest::newRow("v 2") << set("v", 2) << false << QStringLiteral("Unsupported protocol version 2");
    QTest::newRow("v missing") << drop("v") << false << QStringLiteral("Unsupported protocol version null");
    QTest::newRow("v 1.0") << set("v", 1.0) << false << QStringLiteral("Unsupported protocol version 1.0");
    QTest::newRow("v text") << set("v", "1") << false << QStringLiteral("Unsupported protocol version \"1\"");
    QTest::newRow("v long text") << set("v", std::string(5000, 'x')) << false
                                 << QStringLiteral("Unsupported protocol version \"") + QString(31, 'x') + "...";
    QTest::newRow("pub missing") << drop("pub") << false << QStringLiteral("~\"pub\"");
    QTest::newRow("eph number") << set("eph", 5) << false << QStringLiteral("~\"eph\"");
    QTest::newRow("sig missing") << drop("sig") << false << QStringLiteral("~\"sig\"");
    QTest::newRow("pub bad base64") << set("pub", "not base64!") << false << QStringLiteral("~Base64");
    QTest::newRow("sig bad base64") << set("sig", "AAA") << false << QStringLiteral("~Base64");
    QTest::newRow("pub 31 bytes") << set("pub", b64(QByteArray(31, 'p'))) << false << QStringLiteral("Malformed keys");
    QTest::newRow("pub 33 bytes") << set("pub", b64(QByteArray(33, 'p'))) << false << QStringLiteral("Malformed keys");
    QTest::newRow("eph 31 bytes") << set("eph", b64(QByteArray(31, 'e'))) << false << QStringLiteral("Malformed keys");
    QTest::newRow("eph empty") << set("eph", "") << false << QStringLiteral("Malformed keys");
    QTest::newRow("sig by another key") << Tamper([](Json& h, RawPeer& p) {
      RawPeer other;
      h["sig"] = b64(other.sign(labels::bytes(labels::hello) + p.eph.publicKey));
    }) << false << QStringLiteral("Bad handshake signature");
    QTest::newRow("pub of another key") << Tamper([](Json& h, RawPeer&) {
      h["pub"] = b64(crypto::ed25519Generate().publicKey);
    }) << false << QStringLiteral("Bad handshake signature");
    QTest::newRow("sig over another eph") << Tamper([](Json& h, RawPeer& p) {
      h["sig"] = b64(p.sign(labels::bytes(labels::hello) + crypto::x25519Generate().publicKey));
    }) << false << QStringLiteral("Bad handshake signature");
    QTest::newRow("sig without label") << Tamper([](Json& h, RawPeer& p) { h["sig"] = b64(p.sign(p.eph.publicKey)); })
                                       << false << QStringLiteral("Bad handshake signature");
    QTest::newRow("sig 63 bytes") << Tamper([](Json& h, RawPeer& p) {
      h["sig"] = b64(p.sign(labels::bytes(labels::hello) + p.eph.publicKey).left(63));
    }) << false << QStringLiteral("~");
    QTest::newRow("eph of low order") << Tamper([](Json& h, RawPeer& p) {
      const QByteArray zero(32, '\0');
      h["eph"] = b64(zero);
      h["sig"] = b64(p.sign(labels::bytes(labels::hello) + zero));
    }) << false << QStringLiteral("~");
    QTest::newRow("expected another peer") << Tamper() << true << QStringLiteral("Peer identity mismatch");
    QTest::newRow("mbox bad base64") << set("mbox", "%%%%") << false << QStringLiteral("~Base64");
    QTest::newRow("msig bad base64") << set("msig", "@@@@") << false << QStringLiteral("~Base64");
    QTest::newRow("psig bad base64") << set("psig", "A") << false << QStringLiteral("~Base64");
    // A signature of the wrong length is malformed, not merely "not verified".
    QTest::newRow("msig 63 bytes") << Tamper([](Json& h, RawPeer& p) {
      h["msig"] = b64(p.sign(labels::bytes(labels::mailbox) + p.mailbox.publicKey).left(63));
    }) << false << QStringLiteral("~\"msig\" is not a 64-byte signature");
    QTest::newRow("msig 65 bytes") << Tamper([](Json& h, RawPeer& p) {
      h["msig"] = b64(p.sign(labels::bytes(labels::mailbox) + p.mailbox.publicKey) + 'x');
    }) << false << QStringLiteral("~\"msig\" is not a 64-byte signature");
    QTest::newRow("msig empty") << set("msig", "") << false << QStringLiteral("~\"msig\" is not a 64-byte signature");
    QTest::newRow("psig 63 bytes") << Tamper([](Json& h, RawPeer& p) {
      h["psig"] = b64(p.sign(profileBytes(p.name, p.av, p.mailbox.publicKey, p.eph.publicKey)).left(63));
    }) << false << QStringLiteral("~\"psig\" is not a 64-byte signature");
    QTest::newRow("psig empty") << set("psig", "") << false << QStringLiteral("~\"psig\" is not a 64-byte signature");
  }

  void rejectedHellos() {
    QFETCH(Tamper, tamper);
    QFETCH(bool, expectOtherId);
    QFETCH(QString, error);
    RawPeer peer;
    const std::optional<QString> expected =
        expectOtherId ? std::optional<QString>(QString(40, QLatin1Char('a'))) : std::optional<QString>(peer.id());
    RawSetup setup = againstRaw(
        peer,
        [&](RawPeer& p) {
          Json h = p.hello();
          if (tamper) tamper(h, p);
          return frame(json::dump(h));
        },
        expectOtherId ? expected : std::nullopt);
    QVERIFY(!setup.outcome.channel);
    if (error.startsWith('~')) {
      QVERIFY2(setup.outcome.error.contains(error.mid(1)), qPrintable(setup.outcome.error));
      QVERIFY(!setup.outcome.error.isEmpty());
      QVERIFY2(setup.outcome.error != QStringLiteral("Bad handshake signature"), qPrintable(setup.outcome.error));
    } else {
      QCOMPARE(setup.outcome.error, error);
    }
    QVERIFY(waitClosedByPeer(*setup.raw));
  }

  void rejectedFrames_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("error");
    QTest::newRow("not json") << frame("{\"t\":") << QString();
    QTest::newRow("bad utf-8") << frame("{\"t\":\"\xff\"}") << QString();
    QTest::newRow("array") << frame("[1,2]") << QStringLiteral("Expected a JSON object");
    QTest::newRow("empty frame") << frame({}) << QString();
    QTest::newRow("frame too large") << QByteArray::fromHex("00100001")
                                     << QStringLiteral("Frame too large: 1048577 bytes");
    // The hello has a limit of its own, far below that of the records: refused as soon as the
    // header is in, before any of the payload is held.
    QTest::newRow("hello past its limit")
        << QByteArray::fromHex("00004001") << QStringLiteral("Frame too large: 16385 bytes");
    QTest::newRow("closed at once") << QByteArray() << QStringLiteral("Connection closed during handshake");
    QTest::newRow("closed in a frame") << QByteArray::fromHex("0000001041")
                                       << QStringLiteral("Connection closed during handshake");
  }

  void rejectedFrames() {
    QFETCH(QByteArray, reply);
    QFETCH(QString, error);
    RawPeer peer;
    auto [mine, theirs] = socketPair();
    std::unique_ptr<QTcpSocket> raw(theirs);
    auto task = SecureChannel::handshake(std::make_shared<SocketTransport>(mine), *_me, std::nullopt, false,
                                         std::nullopt, &_clock);
    QVERIFY(readFrame(*raw));
    raw->write(reply);
    if (error.startsWith(QStringLiteral("Connection closed"))) {
      raw->flush();
      raw->disconnectFromHost();
    }
    Outcome outcome = finish(task);
    QVERIFY(!outcome.channel);
    if (error.isEmpty()) {
      QVERIFY(!outcome.error.isEmpty());
    } else {
      QCOMPARE(outcome.error, error);
    }
  }

  void acceptedHellos_data() {
    QTest::addColumn<Tamper>("tamper");
    QTest::addColumn<bool>("mailbox");
    QTest::addColumn<bool>("verified");
    QTest::addColumn<QString>("name");  // "#" stands for the fingerprint
    QTest::addColumn<QString>("av");    // "-" stands for none
    QTest::addColumn<QString>("version");

    // Re-signs the profile over the hello's current name and avatar hash.
    auto resign = [](Json& h, RawPeer& p) {
      const QString name = json::getString(h, "name").value_or(QString());
      const QString av = json::getString(h, "av").value_or(QString());
      h["psig"] = b64(p.sign(profileBytes(name, av, p.mailbox.publicKey, p.eph.publicKey)));
    };
    const QString raw = QStringLiteral("Raw"), v = QStringLiteral("0.30.2"), av = QStringLiteral("0f0f");
    QTest::newRow("complete") << Tamper() << true << true << raw << av << v;
    QTest::newRow("no mbox") << Tamper([](Json& h, RawPeer&) { h.erase("mbox"); }) << false << false << raw << av << v;
    QTest::newRow("no msig") << Tamper([](Json& h, RawPeer&) { h.erase("msig"); }) << false << false << raw << av << v;
    QTest::newRow("mbox number") << Tamper([](Json& h, RawPeer&) { h["mbox"] = 7; }) << false << false << raw << av
                                 << v;
    QTest::newRow("msig over another key") << Tamper([](Json& h, RawPeer& p) {
      h["msig"] = b64(p.sign(labels::bytes(labels::mailbox) + crypto::x25519Generate().publicKey));
    }) << false << false << raw << av << v;
    QTest::newRow("msig by another signer") << Tamper([](Json& h, RawPeer& p) {
      RawPeer other;
      h["msig"] = b64(other.sign(labels::bytes(labels::mailbox) + p.mailbox.publicKey));
    }) << false << false << raw << av << v;
    QTest::newRow("mbox 31 bytes, msig not read") << Tamper([](Json& h, RawPeer&) {
      h["mbox"] = b64(QByteArray(31, 'm'));
      h["msig"] = "not even base64";
    }) << false << false << raw << av << v;
    QTest::newRow("no psig") << Tamper([](Json& h, RawPeer&) { h.erase("psig"); }) << true << false << raw << av << v;
    QTest::newRow("psig number") << Tamper([](Json& h, RawPeer&) { h["psig"] = 1; }) << true << false << raw << av << v;
    QTest::newRow("psig without a mailbox key") << Tamper([](Json& h, RawPeer&) {
      h.erase("mbox");
      h["psig"] = "not even base64";
    }) << false << false << raw << av << v;
    QTest::newRow("name changed after psig") << Tamper([](Json& h, RawPeer&) { h["name"] = "Mallory"; }) << true
                                             << false << QStringLiteral("Mallory") << av << v;
    QTest::newRow("av changed after psig")
        << Tamper([](Json& h, RawPeer&) { h["av"] = "ffff"; }) << true << false << raw << QStringLiteral("ffff") << v;
    QTest::newRow("psig over another eph") << Tamper([](Json& h, RawPeer& p) {
      h["psig"] = b64(p.sign(profileBytes(p.name, p.av, p.mailbox.publicKey, crypto::x25519Generate().publicKey)));
    }) << true << false << raw << av << v;
    QTest::newRow("empty name") << Tamper([resign](Json& h, RawPeer& p) {
      h["name"] = "";
      resign(h, p);
    }) << true << true << QStringLiteral("#")
                                << av << v;
    QTest::newRow("control characters only") << Tamper([resign](Json& h, RawPeer& p) {
      h["name"] = "\t\n\x01 \x7f";
      resign(h, p);
    }) << true << true << QStringLiteral("#") << av
                                             << v;
    QTest::newRow("name number, signed as empty") << Tamper([resign](Json& h, RawPeer& p) {
      h["name"] = 42;
      resign(h, p);
    }) << true << true << QStringLiteral("#") << av
                                                  << v;
    QTest::newRow("name cleaned, signed raw") << Tamper([resign](Json& h, RawPeer& p) {
      h["name"] = "  Bình\tAn \n";
      resign(h, p);
    }) << true << true << QStringLiteral("Bình An")
                                              << av << v;
    QTest::newRow("av number, signed as empty") << Tamper([resign](Json& h, RawPeer& p) {
      h["av"] = 3;
      resign(h, p);
    }) << true << true << raw << QStringLiteral("-")
                                                << v;
    QTest::newRow("no av") << Tamper([resign](Json& h, RawPeer& p) {
      h.erase("av");
      resign(h, p);
    }) << true << true << raw
                           << QStringLiteral("-") << v;
    QTest::newRow("no ver") << Tamper([](Json& h, RawPeer&) { h.erase("ver"); }) << true << true << raw << av
                            << QString();
    QTest::newRow("ver cleaned, not signed") << Tamper([](Json& h, RawPeer&) { h["ver"] = " 9.9\t1 "; }) << true << true
                                             << raw << av << QStringLiteral("9.9 1");
    QTest::newRow("ver number") << Tamper([](Json& h, RawPeer&) { h["ver"] = 2; }) << true << true << raw << av
                                << QString();
    QTest::newRow("extra members") << Tamper([](Json& h, RawPeer&) {
      h["zzz"] = Json::array({1, 2});
    }) << true << true << raw << av << v;
  }

  void acceptedHellos() {
    QFETCH(Tamper, tamper);
    QFETCH(bool, mailbox);
    QFETCH(bool, verified);
    QFETCH(QString, name);
    QFETCH(QString, av);
    QFETCH(QString, version);
    RawPeer peer;
    RawSetup setup = againstRaw(
        peer,
        [&](RawPeer& p) {
          Json h = p.hello();
          if (tamper) tamper(h, p);
          return frame(json::dump(h));
        },
        peer.id());
    auto channel = setup.outcome.channel;
    QVERIFY2(channel, qPrintable(setup.outcome.error));
    QCOMPARE(channel->peerId(), peer.id());
    QCOMPARE(channel->peerMailboxKey().has_value(), mailbox);
    if (mailbox) QCOMPARE(*channel->peerMailboxKey(), peer.mailbox.publicKey);
    QCOMPARE(channel->profileVerified(), verified);
    QCOMPARE(channel->peerName(), name == QStringLiteral("#") ? identity::fingerprint(peer.id()) : name);
    QCOMPARE(channel->av(), av == QStringLiteral("-") ? std::optional<QString>() : std::optional<QString>(av));
    QCOMPARE(channel->peerVersion(), version);

    // The channel works whatever the soft checks said.
    setup.raw->write(peer.jsonRecord(Json{{"t", "msg"}, {"x", "ok"}}));
    QCOMPARE(textOf(pull(channel)), QStringLiteral("ok"));
  }

  // A side whose halves of the key material are swapped cannot talk to the channel.
  void swappedKeyHalves() {
    RawPeer peer;
    RawSetup setup;
    auto channel = connectedToRaw(peer, setup);
    peer.deriveKeys(*encoding::base64Decode(setup.channelHello["eph"].get<std::string>()), _me->publicKey(), true);
    setup.raw->write(peer.jsonRecord(Json{{"t", "msg"}}));
    Pulled p = pull(channel);
    QVERIFY(!p.message);
    QVERIFY(p.authentication);
  }

  // A hello of exactly the hello limit is taken; the records behind it may be as large as
  // any frame (here one far past the hello limit, in the same write as the hello).
  void helloLimitAndTheRecordsBehind() {
    RawPeer peer;
    RawSetup setup;
    const QString big(100'000, QLatin1Char('y'));
    setup = againstRaw(peer, [&](RawPeer& p) {
      Json h = p.hello();
      h["pad"] = "";
      const qsizetype room = SecureChannel::helloFrameLimit - json::dump(h).size();
      h["pad"] = std::string(size_t(room), ' ');
      const QByteArray helloBytes = json::dump(h);
      if (helloBytes.size() != SecureChannel::helloFrameLimit) qFatal("padding went wrong");
      return frame(helloBytes) + p.jsonRecord(Json{{"x", json::toStd(big)}});
    });
    auto channel = setup.outcome.channel;
    QVERIFY2(channel, qPrintable(setup.outcome.error));
    QCOMPARE(textOf(pull(channel)), big);
  }

  void helloTimeout() {
    auto [mine, theirs] = socketPair();
    std::unique_ptr<QTcpSocket> raw(theirs);
    timing::FakeClock clock;
    bool done = false;
    QString error;
    auto task = [](std::shared_ptr<Transport> t, Identity me, timing::Clock* c, bool* doneOut,
                   QString* errorOut) -> QCoro::Task<void> {
      try {
        co_await SecureChannel::handshake(t, me, std::nullopt, true, std::nullopt, c);
      } catch (const HandshakeException& e) {
        *errorOut = e.message();
      }
      *doneOut = true;
    }(std::make_shared<SocketTransport>(mine), *_me, &clock, &done, &error);
    QVERIFY(readFrame(*raw));
    // The hello's time-out runs on the fake clock from the start of the handshake.
    QTRY_VERIFY(clock.pendingTimers() > 0);
    clock.advance(9'999);
    QCoreApplication::processEvents();
    QVERIFY(!done);
    clock.advance(1);
    QVERIFY(QTest::qWaitFor([&] { return done; }, waitMs));
    QVERIFY(!error.isEmpty());
    QVERIFY(waitClosedByPeer(*raw));
    QCOMPARE(clock.pendingTimers(), 0);
  }

  // The timer of a hello that completed in time is gone.
  void helloInTimeLeavesNoTimer() {
    timing::FakeClock clock;
    RawPeer peer;
    auto [mine, theirs] = socketPair();
    std::unique_ptr<QTcpSocket> raw(theirs);
    auto task = SecureChannel::handshake(std::make_shared<SocketTransport>(mine), *_me, std::nullopt, true,
                                         std::nullopt, &clock);
    QVERIFY(readFrame(*raw));
    raw->write(frame(json::dump(peer.hello())));
    QVERIFY(finish(task).channel);
    QCOMPARE(clock.pendingTimers(), 0);
  }

  // Records written in the same packet as the hello reach messages, in order; the channel
  // reads only when the consumer asks, and then at most a small window ahead of it.
  void framesRightBehindTheHello() {
    RawPeer peer;
    RawSetup setup;
    // The raw peer's keys are known only after it saw the channel's hello, so the records
    // are built inside the reply.
    setup = againstRaw(peer, [](RawPeer& p) {
      QByteArray bytes = frame(json::dump(p.hello()));
      bytes += p.jsonRecord(Json{{"x", "1"}});
      bytes += p.record(1, "f" + QByteArray(35, 'i') + "DATA");
      bytes += p.jsonRecord(Json{{"x", "3"}});
      return bytes;
    });
    auto channel = setup.outcome.channel;
    QVERIFY2(channel, qPrintable(setup.outcome.error));
    QCOMPARE(channel->receiveCounter(), quint64(0));
    QCOMPARE(textOf(pull(channel)), QStringLiteral("1"));
    QVERIFY(channel->receiveCounter() >= 1);
    QVERIFY(channel->receiveCounter() <= quint64(1 + SecureChannel::readAheadFrames));
    Pulled chunk = pull(channel);
    QVERIFY(chunk.message);
    QCOMPARE(chunk.message->chunkId, std::optional<QString>("f" + QString(35, 'i')));
    QCOMPARE(chunk.message->chunkData, std::optional<QByteArray>("DATA"));
    QVERIFY(!chunk.message->json);
    QCOMPARE(textOf(pull(channel)), QStringLiteral("3"));
    QCOMPARE(channel->receiveCounter(), quint64(3));
  }

  void badRecords_data() {
    QTest::addColumn<MakeRecord>("bad");
    QTest::addColumn<QString>("error");  // "" = authentication error
    using Make = MakeRecord;
    QTest::newRow("forged ciphertext") << Make([](RawPeer& p) {
      QByteArray r = p.jsonRecord(Json{{"x", "forged"}});
      r[6] = char(r[6] ^ 1);
      return r;
    }) << QString();
    QTest::newRow("forged tag") << Make([](RawPeer& p) {
      QByteArray r = p.jsonRecord(Json{{"x", "forged"}});
      r[r.size() - 1] = char(r[r.size() - 1] ^ 0x80);
      return r;
    }) << QString();
    QTest::newRow("replayed") << Make([](RawPeer& p) { return p.record(0, R"({"x":"again"})", 0); }) << QString();
    QTest::newRow("reordered") << Make([](RawPeer& p) {
      QByteArray second = p.record(0, R"({"x":"late"})", p.sent + 1);
      return second;  // record n+1 where n is due
    }) << QString();
    QTest::newRow("other key") << Make([](RawPeer& p) {
      return frame(crypto::aeadSeal(crypto::randomBytes(32), nonceFor(p.sent++), QByteArray(1, '\0') + "{}"));
    }) << QString();
    QTest::newRow("sixteen bytes") << Make([](RawPeer&) { return frame(QByteArray(16, 't')); })
                                   << QStringLiteral("Short frame");
    QTest::newRow("empty frame") << Make([](RawPeer&) { return frame({}); }) << QStringLiteral("Short frame");
    QTest::newRow("chunk of 36 bytes") << Make([](RawPeer& p) { return p.record(1, QByteArray(35, 'i')); })
                                       << QStringLiteral("Short chunk");
    QTest::newRow("kind 2") << Make([](RawPeer& p) { return p.record(2, "{}"); })
                            << QStringLiteral("Unknown frame kind 2");
    QTest::newRow("kind 255") << Make([](RawPeer& p) { return p.record(char(255), "{}"); })
                              << QStringLiteral("Unknown frame kind 255");
    QTest::newRow("kind only") << Make([](RawPeer& p) { return p.record(0, {}); }) << QStringLiteral("~");
    QTest::newRow("not json") << Make([](RawPeer& p) { return p.record(0, "{\"x\""); }) << QStringLiteral("~");
    QTest::newRow("json array") << Make([](RawPeer& p) { return p.record(0, "[1,2]"); })
                                << QStringLiteral("Expected a JSON object");
    QTest::newRow("bad utf-8") << Make([](RawPeer& p) { return p.record(0, "{\"x\":\"\xc3\"}"); })
                               << QStringLiteral("~");
    QTest::newRow("chunk id not ascii") << Make([](RawPeer& p) {
      return p.record(1, QByteArray(35, 'i') + char(0xc3) + "data");
    }) << QStringLiteral("~ASCII");
    QTest::newRow("frame too large") << Make([](RawPeer&) {
      return QByteArray::fromHex("00100001") + QByteArray(64, 'z');
    }) << QStringLiteral("Frame too large: 1048577 bytes");
  }

  // A good record, the bad one, then a good one numbered as if nothing happened: the first is
  // delivered, the bad one ends messages with its error, and nothing after it comes through.
  void badRecords() {
    QFETCH(MakeRecord, bad);
    QFETCH(QString, error);
    RawPeer peer;
    RawSetup setup;
    auto channel = connectedToRaw(peer, setup);
    setup.raw->write(peer.jsonRecord(Json{{"x", "before"}}));
    QCOMPARE(textOf(pull(channel)), QStringLiteral("before"));
    // The frames behind arrive later (the channel reads a few frames ahead of its consumer).
    _clock.advance(1234);
    QByteArray bytes = bad(peer);
    bytes += peer.jsonRecord(Json{{"x", "after"}});
    bytes += peer.jsonRecord(Json{{"x", "later"}});
    setup.raw->write(bytes);
    Pulled p = pull(channel);
    QVERIFY(!p.message);
    if (error.isEmpty()) {
      QVERIFY2(p.authentication, qPrintable(p.error));
    } else if (error.startsWith('~')) {
      QVERIFY2(!p.error.isEmpty() && p.error.contains(error.mid(1)), qPrintable(p.error));
      QVERIFY(!p.authentication);
    } else {
      QCOMPARE(p.error, error);
    }
    // lastReceived moves before any check of a frame (a frame too large never arrives).
    if (!error.startsWith(QStringLiteral("Frame too large"))) QCOMPARE(channel->lastReceived(), _clock.monotonicMs());
    Pulled after = pull(channel);
    QVERIFY(!after.message);
    QVERIFY(after.error.isEmpty());
    // The channel does not close itself; its owner does.
    QVERIFY(!channel->closed());
    wait(channel->sendJson(Json{{"t", "still"}}));
  }

  // Large records are opened on worker threads, small ones at once; they still come out in
  // the order they were sent. A forged large record behind them ends messages with its error
  // and nothing behind it is delivered, though the frames behind it were already read.
  void largeRecordsInOrderAndTheFirstBadOneEnds() {
    RawPeer peer;
    RawSetup setup;
    auto channel = connectedToRaw(peer, setup);
    const QByteArray id(36, 'q');
    const QByteArray big(200 * 1024, 'b');
    QByteArray bytes = peer.record(1, id + big);
    bytes += peer.jsonRecord(Json{{"x", "small"}});
    bytes += peer.jsonRecord(Json{{"x", std::string(40 * 1024, 'j')}});
    bytes += peer.record(1, id + QByteArray(20, 's'));
    QByteArray forged = peer.record(1, id + big);
    forged[100] = char(forged[100] ^ 1);
    bytes += forged;
    bytes += peer.jsonRecord(Json{{"x", "after"}});
    bytes += peer.record(1, id + big);
    setup.raw->write(bytes);
    Pulled first = pull(channel);
    QVERIFY(first.message && first.message->chunkData);
    QCOMPARE(*first.message->chunkData, big);
    QCOMPARE(textOf(pull(channel)), QStringLiteral("small"));
    QCOMPARE(textOf(pull(channel)), QString(40 * 1024, 'j'));
    Pulled fourth = pull(channel);
    QVERIFY(fourth.message && fourth.message->chunkData);
    QCOMPARE(*fourth.message->chunkData, QByteArray(20, 's'));
    Pulled bad = pull(channel);
    QVERIFY(!bad.message);
    QVERIFY2(bad.authentication, qPrintable(bad.error));
    Pulled after = pull(channel);
    QVERIFY(!after.message);
    QVERIFY(after.error.isEmpty());
  }

  void chunkSizes() {
    RawPeer peer;
    RawSetup setup;
    auto channel = connectedToRaw(peer, setup);
    const QByteArray id = "00000000-1111-4222-8333-444444444444";
    // 37 plaintext bytes: a chunk with no data.
    setup.raw->write(peer.record(1, id));
    Pulled empty = pull(channel);
    QVERIFY(empty.message);
    QCOMPARE(empty.message->chunkId, std::optional<QString>(QString::fromLatin1(id)));
    QVERIFY(empty.message->chunkData && empty.message->chunkData->isEmpty());
    // The largest record the frame limit allows.
    const QByteArray biggest(1'048'576 - 53, 'b');
    const QByteArray big = peer.record(1, id + biggest);
    QCOMPARE(big.size(), 4 + 1'048'576);
    setup.raw->write(big);
    Pulled largest = pull(channel);
    QVERIFY2(largest.message, qPrintable(largest.error));
    QCOMPARE(largest.message->chunkData, std::optional<QByteArray>(biggest));
  }

  // The sender does not check the frame limit; the receiving channel refuses the frame.
  void oversizedRecordIsRefusedByTheReceiver() {
    Identity other = wait(Identity::generate(QStringLiteral("Other")));
    auto [a, b] = socketPair();
    auto dial =
        SecureChannel::handshake(std::make_shared<SocketTransport>(a), *_me, std::nullopt, true, std::nullopt, &_clock);
    auto accept = SecureChannel::handshake(std::make_shared<SocketTransport>(b), other, std::nullopt, false,
                                           std::nullopt, &_clock);
    auto x = finish(dial).channel, y = finish(accept).channel;
    QVERIFY(x && y);
    const QString id = QStringLiteral("00000000-1111-4222-8333-444444444444");
    QStringList log;
    auto send = record(x->sendChunk(id, QByteArray(1'048'576 - 52, 'c')), &log, "big");
    Pulled p = pull(y);
    QCOMPARE(p.error, QStringLiteral("Frame too large: 1048577 bytes"));
    // The receiver stopped reading; its owner closes it, which releases the sender.
    y->close();
    wait(send);
    QCOMPARE(log.size(), 1);
  }

  void badFileIds_data() {
    QTest::addColumn<QString>("id");
    QTest::newRow("empty") << QString();
    QTest::newRow("35 characters") << QString(35, 'a');
    QTest::newRow("37 characters") << QString(37, 'a');
    QTest::newRow("36 with a non-ASCII one") << (QString(35, 'a') + QChar(0xe9));
    QTest::newRow("36 with an emoji half") << (QString(35, 'a') + QChar(0xd83d));
  }

  void badFileIds() {
    QFETCH(QString, id);
    RawPeer peer;
    RawSetup setup;
    auto channel = connectedToRaw(peer, setup);
    bool thrown = false;
    try {
      auto ignored = channel->sendChunk(id, "data");
    } catch (const std::invalid_argument& e) {
      thrown = true;
      QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Bad file id"));
    }
    QVERIFY(thrown);
    QCOMPARE(channel->sendCounter(), quint64(0));
    // Nothing was queued: the next record is number 0.
    wait(channel->sendChunk(QString(36, 'k'), "x"));
    auto payload = readFrame(*setup.raw);
    QVERIFY(payload);
    auto opened = peer.open(*payload);
    QVERIFY(opened);
    QCOMPARE(*opened, QByteArray(1, '\1') + QByteArray(36, 'k') + "x");
    // A chunk built in place refuses the same ids.
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, SecureChannel::ChunkFrame(id, 16));
  }

  // A chunk read straight into its frame goes out as the same record as sendChunk's,
  // also after its front was dropped (the first block of a resumed stream).
  void chunkFrameRecord() {
    RawPeer peer;
    RawSetup setup;
    auto channel = connectedToRaw(peer, setup);
    const QString id(36, 'f');
    SecureChannel::ChunkFrame chunk(id, 8);
    std::memcpy(chunk.data(), "abcdefgh", 8);
    chunk.resize(6);
    chunk.dropFront(2);
    QCOMPARE(chunk.view(), QByteArrayView("cdef"));
    wait(channel->sendChunk(std::move(chunk)));
    SecureChannel::ChunkFrame empty(id, 0);
    wait(channel->sendChunk(std::move(empty)));
    // A whole file chunk is sealed on a worker, piece by piece: the peer opens it in one go.
    const QByteArray block = crypto::randomBytes(65'536);
    SecureChannel::ChunkFrame full(id, block.size());
    std::memcpy(full.data(), block.constData(), size_t(block.size()));
    full.resize(block.size());
    wait(channel->sendChunk(std::move(full)));
    for (const QByteArray& expected : {QByteArray("cdef"), QByteArray(), block}) {
      auto payload = readFrame(*setup.raw);
      QVERIFY(payload);
      auto opened = peer.open(*payload);
      QVERIFY(opened);
      QCOMPARE(*opened, QByteArray(1, '\1') + id.toLatin1() + expected);
    }
  }

  // A link that carries smaller frames than the peer accepts (a relayed connection) refuses
  // a larger record as a failed send, before the record takes a number: the peer never sees
  // it, and the records behind it still match the peer's counter. A record of exactly the
  // link's largest frame goes out.
  void recordPastTheLinkLimit() {
    RawPeer peer;
    RawSetup setup;
    ProbeTransport* probe = nullptr;
    auto channel = probedToRaw(peer, setup, probe);
    probe->maxFrame = 1'000;
    // The frame: 4 + kind byte + {"x":"..."} (8 bytes besides the text) + 16.
    const qsizetype largestText = probe->maxFrame - 4 - 1 - 8 - crypto::kTagSize;
    QStringList log;
    auto tooLarge = record(channel->sendJson(Json{{"x", std::string(size_t(largestText + 1), 'a')}}), &log, "big");
    auto largest = record(channel->sendJson(Json{{"x", std::string(size_t(largestText), 'b')}}), &log, "largest");
    auto small = record(channel->sendJson(Json{{"x", "sau"}}), &log, "small");
    wait(tooLarge);
    wait(largest);
    wait(small);
    QCOMPARE(log.size(), 3);
    QVERIFY2(log[0].startsWith(QStringLiteral("big: Record too large for the link")), qPrintable(log[0]));
    QCOMPARE(log.mid(1), QStringList({"largest: ok", "small: ok"}));
    QCOMPARE(channel->sendCounter(), quint64(2));
    auto first = readFrame(*setup.raw);
    QVERIFY(first);
    QCOMPARE(first->size(), probe->maxFrame - 4);
    QVERIFY(peer.open(*first));  // record number 0
    auto second = readFrame(*setup.raw);
    QVERIFY(second);
    QCOMPARE(peer.open(*second), std::optional<QByteArray>(QByteArray(1, '\0') + json::dump(Json{{"x", "sau"}})));
    QVERIFY(!channel->closed());
  }

  // Sends made in a row leave in call order with record numbers 0, 1, 2, ...: large records
  // (sealed on worker threads) and small ones (sealed at once) between them alike.
  void sendOrder() {
    RawPeer peer;
    RawSetup setup;
    auto channel = connectedToRaw(peer, setup);
    QStringList log;
    std::vector<QCoro::Task<void>> tasks;
    auto chunkSize = [](int i) { return i * 1000 + (i % 2 == 0 ? 64 * 1024 : 0); };
    auto jsonOf = [](int i) {
      Json body{{"n", i}};
      if (i % 4 == 0) body["pad"] = std::string(40 * 1024, 'p');
      return body;
    };
    for (int i = 0; i < 20; ++i) {
      auto send = i % 3 == 1 ? channel->sendChunk(QString(36, QLatin1Char('a' + i % 26)), QByteArray(chunkSize(i), 'd'))
                             : channel->sendJson(jsonOf(i));
      tasks.push_back(record(std::move(send), &log, QString::number(i)));
    }
    QCOMPARE(channel->sendCounter(), quint64(20));
    for (auto& t : tasks) wait(t);
    QCOMPARE(log.size(), 20);
    for (int i = 0; i < 20; ++i) {
      QCOMPARE(log[i], QString::number(i) + ": ok");
      auto payload = readFrame(*setup.raw);
      QVERIFY(payload);
      auto opened = peer.open(*payload);  // record number i
      QVERIFY2(opened, qPrintable(QString::number(i)));
      if (i % 3 == 1) {
        QCOMPARE(opened->at(0), '\1');
        QCOMPARE(opened->size(), 37 + chunkSize(i));
      } else {
        QCOMPARE(*opened, QByteArray(1, '\0') + json::dump(jsonOf(i)));
      }
    }
  }

  // A stream that stops takes back its chunk records that are not written yet, whether they
  // have a number or not: other files' chunks and later records follow with the next numbers,
  // and the peer's counter sees no gap.
  void withdrawnChunks() {
    RawPeer peer;
    RawSetup setup;
    auto channel = connectedToRaw(peer, setup);
    const QString a(36, 'a'), b(36, 'b');
    const QByteArray big(64 * 1024, 'd');
    QStringList log;
    std::vector<QCoro::Task<void>> tasks;
    for (int i = 0; i < 10; ++i) {
      if (i == 6) tasks.push_back(record(channel->sendChunk(b, big), &log, QStringLiteral("b")));
      tasks.push_back(record(channel->sendChunk(a, big), &log, QStringLiteral("a") + QString::number(i)));
    }
    QCOMPARE(channel->sendCounter(), quint64(11));
    QCOMPARE(channel->withdrawChunks(b.left(35) + 'c'), 0);
    QCOMPARE(channel->withdrawChunks(a), 10);
    QCOMPARE(channel->withdrawChunks(a), 0);
    QCOMPARE(channel->sendCounter(), quint64(1));
    tasks.push_back(record(channel->sendJson(Json{{"x", "sau"}}), &log, QStringLiteral("json")));
    for (auto& t : tasks) wait(t);
    QStringList expected;
    for (int i = 0; i < 10; ++i) expected << QStringLiteral("a") + QString::number(i) + ": Record withdrawn";
    expected << "b: ok"
             << "json: ok";
    log.sort();
    expected.sort();
    QCOMPARE(log, expected);
    auto first = readFrame(*setup.raw);
    QVERIFY(first);
    QCOMPARE(peer.open(*first), std::optional<QByteArray>(QByteArray(1, '\1') + b.toLatin1() + big));  // number 0
    auto second = readFrame(*setup.raw);
    QVERIFY(second);
    QCOMPARE(peer.open(*second), std::optional<QByteArray>(QByteArray(1, '\0') + json::dump(Json{{"x", "sau"}})));
    QVERIFY(!channel->closed());
  }

  // Records behind withdrawn ones were numbered and sealed already (small ones at once, a
  // large one on a worker at the time): they go out under the freed numbers, sealed anew.
  void withdrawnChunksRenumberTheRest() {
    RawPeer peer;
    RawSetup setup;
    ProbeTransport* probe = nullptr;
    auto channel = probedToRaw(peer, setup, probe);
    async::Completion<void> gate;
    probe->gate = gate;
    const QString c(36, 'c'), d(36, 'd');
    const QByteArray big(64 * 1024, 'x');
    QStringList log;
    std::vector<QCoro::Task<void>> tasks;
    tasks.push_back(record(channel->sendJson(Json{{"n", 0}}), &log, "j0"));  // written, its flush held
    tasks.push_back(record(channel->sendChunk(c, "small 1"), &log, "c1"));
    tasks.push_back(record(channel->sendChunk(c, "small 2"), &log, "c2"));
    tasks.push_back(record(channel->sendChunk(c, big), &log, "c3"));
    tasks.push_back(record(channel->sendJson(Json{{"n", 4}}), &log, "j4"));
    tasks.push_back(record(channel->sendChunk(d, big), &log, "d5"));
    QCOMPARE(channel->sendCounter(), quint64(6));
    QCOMPARE(channel->withdrawChunks(c), 3);
    QCOMPARE(channel->sendCounter(), quint64(3));
    probe->gate.reset();
    gate.complete();
    for (auto& t : tasks) wait(t);
    log.sort();
    QCOMPARE(log, QStringList({"c1: Record withdrawn", "c2: Record withdrawn", "c3: Record withdrawn", "d5: ok",
                               "j0: ok", "j4: ok"}));
    const QList<QByteArray> expected{QByteArray(1, '\0') + json::dump(Json{{"n", 0}}),
                                     QByteArray(1, '\0') + json::dump(Json{{"n", 4}}),
                                     QByteArray(1, '\1') + d.toLatin1() + big};
    for (int i = 0; i < expected.size(); ++i) {
      auto payload = readFrame(*setup.raw);
      QVERIFY(payload);
      QCOMPARE(peer.open(*payload), std::optional<QByteArray>(expected[i]));  // record number i
    }
    // The next record takes number 3.
    wait(channel->sendJson(Json{{"n", 6}}));
    auto next = readFrame(*setup.raw);
    QVERIFY(next);
    QCOMPARE(peer.open(*next), std::optional<QByteArray>(QByteArray(1, '\0') + json::dump(Json{{"n", 6}})));
    QVERIFY(!channel->closed());
  }

  void closeAndFailedSends() {
    RawPeer peer;
    RawSetup setup;
    ProbeTransport* probe = nullptr;
    auto channel = probedToRaw(peer, setup, probe);

    // A failed flush fails that send only; the next one goes out behind it.
    probe->failFlushes = 1;
    QStringList log;
    auto first = record(channel->sendJson(Json{{"x", "a"}}), &log, "a");
    auto second = record(channel->sendJson(Json{{"x", "b"}}), &log, "b");
    wait(first);
    wait(second);
    QCOMPARE(log, QStringList({"a: flush refused by the test", "b: ok"}));
    QVERIFY(peer.open(*readFrame(*setup.raw)));
    QCOMPARE(*peer.open(*readFrame(*setup.raw)), QByteArray(1, '\0') + R"({"x":"b"})");

    // One send held in its flush, two behind it; then close.
    log.clear();
    async::Completion<void> gate;
    probe->gate = gate;
    auto c = record(channel->sendJson(Json{{"x", "c"}}), &log, "c");
    auto d = record(channel->sendJson(Json{{"x", "d"}}), &log, "d");
    auto e = record(channel->sendChunk(QString(36, 'e'), "e"), &log, "e");
    QCOMPARE(channel->sendCounter(), quint64(5));  // c is in flight, d and e wait with their numbers
    channel->close();
    channel->close();
    QCOMPARE(probe->destroyCount, 1);
    QVERIFY(channel->closed());
    probe->gate.reset();
    gate.complete();
    wait(c);
    wait(d);
    wait(e);
    auto f = record(channel->sendJson(Json{{"x", "f"}}), &log, "f");
    wait(f);
    QCOMPARE(log.size(), 4);
    QVERIFY(log[0].startsWith("c: "));
    QCOMPARE(log.mid(1), QStringList({"d: Channel closed", "e: Channel closed", "f: Channel closed"}));
    QCOMPARE(channel->sendCounter(), quint64(5));  // f was refused before taking a number
    QVERIFY(waitClosedByPeer(*setup.raw));
    channel.reset();
    QCOMPARE(probe->destroyCount, 1);
  }

  // A channel nobody holds any more closes its link.
  void droppedChannelClosesTheLink() {
    RawPeer peer;
    RawSetup setup;
    auto channel = connectedToRaw(peer, setup);
    channel.reset();
    setup.outcome.channel.reset();
    QVERIFY(waitClosedByPeer(*setup.raw));
  }

  void lastReceivedAndPeerClose() {
    RawPeer peer;
    RawSetup setup;
    auto channel = connectedToRaw(peer, setup);
    // Monotonic time: a silence is now minus lastReceived on that one clock.
    QCOMPARE(channel->lastReceived(), _clock.monotonicMs());
    _clock.advance(5'000);
    QCOMPARE(_clock.monotonicMs() - channel->lastReceived(), 5'000);
    // A jump of the wall clock (a user setting the time, a sync after sleep) changes nothing.
    _clock.setWallMs(_clock.nowMs() - 86'400'000);
    QCOMPARE(_clock.monotonicMs() - channel->lastReceived(), 5'000);
    setup.raw->write(peer.jsonRecord(Json{{"x", "1"}}));
    QCOMPARE(textOf(pull(channel)), QStringLiteral("1"));
    QCOMPARE(channel->lastReceived(), _clock.monotonicMs());
    setup.raw->disconnectFromHost();
    Pulled end = pull(channel);
    QVERIFY(!end.message);
    QVERIFY2(end.error.isEmpty(), qPrintable(end.error));
  }
};

QTEST_GUILESS_MAIN(TestSecureChannel)
#include "test_secure_channel.moc"

}  // namespace test_secure_channel
