// The relay client against the test relay server on 127.0.0.1, with every time-out,
// ping, watchdog and back-off on a fake clock.
#include "crypto.h"
#include "encoding.h"
#include "frames_await.h"
#include "relay/bridge_client.h"
#include "relay/bridge_protocol.h"
#include "relay/sealed.h"
#include "relay_test_server.h"
#include "store/app_log.h"
#include "wire/labels.h"

#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>
#include <memory>

namespace test_bridge_client {

using framestest::awaitTask;
using relaytest::RelayTestServer;

namespace {

// Real time in milliseconds, the upper bound for waiting on sockets and the event loop. Waits end
// as soon as their condition holds, so a larger value costs time only when a test fails. Protocol
// delays are stepped on the fake clock and do not count against it.
constexpr int waitMs = 5000;

Identity makeIdentity(const QString& name) { return awaitTask(Identity::generate(name)); }

// Pads n with zeros to 40 lower-case hex digits: 0xabc gives 37 zeros followed by "abc". Tests
// derive malformed ids from it with toUpper() or left(39); for the upper-case ones n needs a hex
// letter, since digits alone would come out unchanged and still valid.
QString peerIdFor(int n) { return QStringLiteral("%1").arg(n, 40, 16, QLatin1Char('0')); }

// Makes a control message with only its type in "t"; callers add the other fields. Sent as it is,
// it also serves as a message whose fields are missing.
Json msg(const char* type) {
  Json m = Json::object();
  m["t"] = type;
  return m;
}

// The relay's "incoming": a peer opens relayed connection `sid` to us.
Json incomingFrom(const Json& sid, const QString& peerId) {
  Json incoming = msg("incoming");
  // Taken as raw JSON instead of an integer, so that malformedIncomingIgnored can pass text,
  // negative, fractional and oversized numbers through the same helper.
  incoming["sid"] = sid;
  incoming["peer"] = peerId.toStdString();
  return incoming;
}

// Delivers what is queued now (the client's signals are posted), without waiting.
void deliverQueued() {
  QCoreApplication::sendPostedEvents();
  // Deferred deletions are asked for by their type, because the plain sendPostedEvents() above can
  // leave objects passed to deleteLater() waiting.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

// A round trip over one link of the relay: the relay sends "ping" and waits for the
// client's "pong". The client has then handled everything the relay sent before it, what
// the client sent before the "pong" has reached the relay, and the signals it queued on
// the way are delivered.
bool roundTripLink(RelayTestServer& server, int link) {
  if (!server.roundTripLink(link, waitMs)) return false;
  deliverQueued();
  return true;
}
// Finds the link through the peer id, so it suits a client that has logged in. Before the login a
// test addresses the link by number with roundTripLink(), as badChallenge does with lastLink().
bool roundTrip(RelayTestServer& server, const QString& peerId) { return roundTripLink(server, server.linkOf(peerId)); }

// What a client emitted.
struct Events {
  int changes = 0;
  QList<BridgeClient::IncomingConnection> incoming;
  QList<Json> mail;
  bool closed = false;
  // Latches a change that arrives after the end. The counter and the closed flag alone could not
  // show in which order the two signals came.
  bool changeAfterClose = false;

  // Counts start here: events delivered earlier are not seen, which is why online() drains the
  // login's signals before it returns. The lambdas hold this object's address, so it must not be
  // copied or moved once attached.
  void attach(BridgeClient& client) {
    QObject::connect(&client, &BridgeClient::changes, [this] {
      ++changes;
      if (closed) changeAfterClose = true;
    });
    QObject::connect(&client, &BridgeClient::incoming,
                     [this](const BridgeClient::IncomingConnection& c) { incoming.append(c); });
    QObject::connect(&client, &BridgeClient::mailbox, [this](const Json& env) { mail.append(env); });
    QObject::connect(&client, &BridgeClient::closed, [this] { closed = true; });
  }
};

// The outcome of an open() that runs on its own.
struct OpenResult {
  // Set last, after the transport or the error text is stored, so a test that has waited for it
  // can read the other fields. If it is set with no transport and both flags false, open() failed
  // with some other exception.
  bool done = false;
  std::shared_ptr<Transport> transport;
  bool stateError = false;
  bool timeout = false;
  QString error;
};

// Starts open() and returns without waiting for its outcome, so the test can step the clock,
// answer by hand or drop the link while the request is pending. The result is shared because the
// coroutine and the test may each finish with it first.
std::shared_ptr<OpenResult> launchOpen(BridgeClient& client, const QString& peer) {
  auto result = std::make_shared<OpenResult>();
  // The task and the result are parameters, not captures: a coroutine keeps its parameters in its
  // own frame, whereas the captures of this temporary lambda would be gone once the statement ends
  // and the coroutine is still suspended.
  [](QCoro::Task<std::shared_ptr<Transport>> task, std::shared_ptr<OpenResult> r) -> QCoro::Task<void> {
    try {
      r->transport = co_await std::move(task);
    } catch (const BridgeTimeoutError& e) {
      r->timeout = true;
      r->error = e.message();
    } catch (const BridgeStateError& e) {
      r->stateError = true;
      r->error = e.message();
    } catch (const std::exception& e) {
      r->error = QString::fromUtf8(e.what());
    }
    r->done = true;
  }(client.open(peer), result);
  return result;
}

// Everything a transport's input delivers, and how it ended.
struct Reader {
  QByteArray data;
  bool ended = false;
  QString error;
};

// Collects chunks in the background until the stream ends or throws. Either way `ended` becomes
// true and the data read so far stays, so a test tells a normal end from a failure by whether
// `error` is empty. As in launchOpen(), the coroutine gets what it needs as parameters.
std::shared_ptr<Reader> readInput(const std::shared_ptr<Transport>& transport) {
  auto reader = std::make_shared<Reader>();
  [](async::Stream<QByteArray> input, std::shared_ptr<Reader> r) -> QCoro::Task<void> {
    try {
      while (auto chunk = co_await input.next()) r->data += *chunk;
    } catch (const std::exception& e) {
      r->error = QString::fromUtf8(e.what());
    }
    r->ended = true;
  }(transport->input(), reader);
  return reader;
}

// A port on 127.0.0.1 where nothing listens.
quint16 deadPort() {
  QTcpServer probe;
  // Port 0 lets the system pick a free port. The number is read while the probe still listens, and
  // closing the probe then makes connection attempts there fail. A return value of 0 means that no
  // port could be had.
  if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
  const quint16 port = probe.serverPort();
  probe.close();
  return port;
}

// Keeps the order of the messages, so a test can check which connection was closed first. A
// message without "sid" gives -1, which stands out because the client accepts no negative number.
QList<qint64> sidsOf(const QList<Json>& messages) {
  QList<qint64> out;
  for (const Json& m : messages) out.append(m.value("sid", Json(-1)).get<qint64>());
  return out;
}

}  // namespace

// Drives real BridgeClient objects over loopback sockets against a RelayTestServer. Socket work
// needs real waiting, done with the QTRY macros and roundTrip(), while _clock->advance() fires the
// client's timers at once; a test therefore lets an exchange settle before it steps the clock.
// client() builds an idle client and online() one that has logged in, and Events, launchOpen() and
// readInput() record what happens in the background. The two identities are shared by the tests;
// clock and server are new for each.
class TestBridgeClient : public QObject {
  Q_OBJECT

  std::optional<Identity> _alice, _bob;
  // Clients get a raw pointer to it. The clients are locals of the tests and are gone before
  // cleanup() runs, so the clock outlives them.
  std::unique_ptr<timing::FakeClock> _clock;
  std::unique_ptr<RelayTestServer> _server;

  // Builds a client without starting it. The port is a qint64 so that invalidPort can pass -1 or
  // 65536, which a 16-bit port could not hold; without a port the client goes to the test server.
  std::unique_ptr<BridgeClient> client(const Identity& identity, std::optional<QString> token = std::nullopt,
                                       std::optional<qint64> port = std::nullopt, BridgeClient::NameGetter name = {}) {
    // The default getter captures a copy of the identity, so it does not depend on the caller's
    // reference staying valid.
    if (!name) name = [identity] { return identity.name(); };
    return std::make_unique<BridgeClient>(RelayTestServer::host(), identity, std::move(name),
                                          port.value_or(_server->port()), std::move(token), _clock.get());
  }

  // A started client that reached online.
  std::unique_ptr<BridgeClient> online(const Identity& identity, std::optional<QString> token = std::nullopt) {
    auto c = client(identity, std::move(token));
    awaitTask(c->start());
    // Failure is reported as a null pointer, because the QVERIFY and QTRY macros leave by a plain
    // return and cannot be used in a function with a result. Callers must check the pointer before
    // using the client.
    if (!QTest::qWaitFor([&] { return c->state() == BridgeState::online; }, waitMs)) return nullptr;
    if (!roundTrip(*_server, identity.id())) return nullptr;  // the change events of the login are delivered
    return c;
  }

 private Q_SLOTS:
  void initTestCase() {
    // The guard's warnings go to the application log, as in the app.
    async::setWarningSink([](const QString& text) { AppLog::warn(text); });
    // Generated once for the whole run. What the relay knows about the two, such as roster and
    // mail, lives in the server and is gone with it after each test.
    _alice = makeIdentity(QStringLiteral("Alice"));
    _bob = makeIdentity(QStringLiteral("Bob"));
  }

  void init() {
    _clock = std::make_unique<timing::FakeClock>();
    _server = std::make_unique<RelayTestServer>();
    // A failed check in init() makes Qt Test skip the test function, so no test runs against a
    // server that does not listen.
    QVERIFY(_server->start());
  }

  void cleanup() {
    // A failing check returns from a test before it can remove its own handler, and those handlers
    // refer to local variables of the test. Clearing it here keeps a later error from reaching a
    // list that no longer exists.
    BridgeClient::setUncaughtErrorHandler({});
    _server.reset();
    // What the server's destruction left in the queue is delivered while the clock still exists;
    // the clock goes last.
    deliverQueued();
    _clock.reset();
  }

  void stateText() {
    QCOMPARE(bridge_client::toString(BridgeState::off), QStringLiteral("BridgeState.off"));
    QCOMPARE(bridge_client::toString(BridgeState::connecting), QStringLiteral("BridgeState.connecting"));
    QCOMPARE(bridge_client::toString(BridgeState::online), QStringLiteral("BridgeState.online"));
    QCOMPARE(bridge_client::toString(BridgeState::failed), QStringLiteral("BridgeState.failed"));
    // stateName() gives the bare word, while toString() puts the type name in front of it.
    QCOMPARE(bridge_client::stateName(BridgeState::failed), QStringLiteral("failed"));
  }

  void constructedIdle() {
    auto c = client(*_alice);
    QCOMPARE(c->state(), BridgeState::off);
    QVERIFY(!c->message());
    QCOMPARE(c->where(), QStringLiteral("127.0.0.1:%1").arg(_server->port()));
    // This is the delay that the next failure will wait, not the one now running. It starts at 1
    // and is doubled when a failure uses it, so it reads 2 after the first failed attempt.
    QCOMPARE(c->backoffSeconds(), 1);
    deliverQueued();
    QCOMPARE(_server->acceptedLinks(), 0);
    _clock->advance(60'000);
    // Silence is counted from construction on, even though this client was not started and has no
    // link.
    QCOMPARE(c->silence(), qint64(60'000));
  }

  // ---- login ----

  void loginAnswersHelloOnce_data() {
    QTest::addColumn<QString>("token");
    QTest::newRow("no token") << QString();
    QTest::newRow("token") << QStringLiteral("t0k-en");
  }
  void loginAnswersHelloOnce() {
    QFETCH(QString, token);
    const QByteArray challenge = crypto::randomBytes(32);
    // Makes the server send a challenge that the test knows, so the signature can be checked
    // below. The server still verifies against the link's own challenge, hence this first login
    // must be refused.
    _server->setChallengeOverride(Json(encoding::base64EncodeStd(challenge)));
    _server->setGreeting(true);
    // The getter captures this variable by reference, so the change made further down shows
    // whether the client asks for the name again at the next login.
    QString name = QStringLiteral("Lan");
    auto c = client(*_alice, token.isEmpty() ? std::nullopt : std::optional<QString>(token), std::nullopt,
                    [&name] { return name; });
    Events events;
    events.attach(*c);
    awaitTask(c->start());
    QCOMPARE(c->state(), BridgeState::connecting);
    QTRY_COMPARE_WITH_TIMEOUT(_server->receivedOfType("auth").size(), 1, waitMs);
    // The refused login closes the link: nothing more can come from it.
    QTRY_COMPARE_WITH_TIMEOUT(c->state(), BridgeState::failed, waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(_server->openLinks(), 0, waitMs);
    QCOMPARE(_server->receivedOfType("auth").size(), 1);  // exactly one answer

    const Json auth = _server->receivedOfType("auth").first();
    QStringList keys;
    for (const auto& item : auth.items()) keys << QString::fromStdString(item.key());
    // The keys are compared as a list, so their order counts too. Without a token the field must
    // be absent, not empty.
    QStringList expected{"t", "v", "id", "pub", "sig", "name"};
    if (!token.isEmpty()) expected << "token";
    QCOMPARE(keys, expected);
    QCOMPARE(auth["v"], Json(1));
    QCOMPARE(QString::fromStdString(auth["id"].get<std::string>()), _alice->id());
    QCOMPARE(*encoding::base64Decode(auth["pub"].get<std::string>()), _alice->publicKey());
    QCOMPARE(QString::fromStdString(auth["name"].get<std::string>()), QStringLiteral("Lan"));
    if (!token.isEmpty()) QCOMPARE(QString::fromStdString(auth["token"].get<std::string>()), token);
    const QByteArray sig = *encoding::base64Decode(auth["sig"].get<std::string>());
    // The signature covers the login label followed by the 32 raw bytes of the challenge, not its
    // base64 text. A change to either part on one side alone makes the relay refuse the login.
    QVERIFY(crypto::ed25519Verify(labels::bytes(labels::relayLogin) + challenge, sig, _alice->publicKey()));
    // The challenge override is not the link's own challenge: the server refuses; the
    // client never went online on a refused login.
    QTRY_COMPARE_WITH_TIMEOUT(c->state(), BridgeState::failed, waitMs);
    QCOMPARE(_server->lastLoginError(), QStringLiteral("bad signature"));

    // With the real challenge the login goes through; the name is read at login time.
    _server->setChallengeOverride(std::nullopt);
    name = QStringLiteral("Lan mới");
    // The refused login counts as a failure, so the client waits out the first back-off step of 1
    // s before it dials again. The override and the name have to be changed before this line.
    _clock->advance(1000);
    QTRY_COMPARE_WITH_TIMEOUT(c->state(), BridgeState::online, waitMs);
    QCOMPARE(QString::fromStdString(_server->receivedOfType("auth").last()["name"].get<std::string>()), name);
    QVERIFY(_server->isOnline(_alice->id()));
    QVERIFY(!c->message());
  }

  void tokenRequired_data() {
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("right token") << QStringLiteral("s3cret") << true;
    QTest::newRow("wrong token") << QStringLiteral("guess") << false;
    QTest::newRow("no token") << QString() << false;
  }
  void tokenRequired() {
    QFETCH(QString, token);
    QFETCH(bool, accepted);
    _server->requireToken(QStringLiteral("s3cret"));
    auto c = client(*_alice, token.isEmpty() ? std::nullopt : std::optional<QString>(token));
    awaitTask(c->start());
    if (accepted) {
      QTRY_COMPARE_WITH_TIMEOUT(c->state(), BridgeState::online, waitMs);
    } else {
      QTRY_COMPARE_WITH_TIMEOUT(c->state(), BridgeState::failed, waitMs);
      QCOMPARE(_server->lastLoginError(), QStringLiteral("bad token"));
      // The client shows the general text for a link closed by the relay; the precise reason is
      // read from the server.
      QCOMPARE(c->message(), std::optional<QString>(BridgeClient::textClosedByRelay));
    }
  }

  // A "hello" whose challenge is unusable is abandoned (and logged); the link stays up
  // and a later good "hello" still logs in.
  void badChallenge_data() {
    QTest::addColumn<Json>("challenge");
    QTest::newRow("number") << Json(5);
    QTest::newRow("not base64") << Json("***");
    QTest::newRow("null") << Json(nullptr);
  }
  void badChallenge() {
    QFETCH(Json, challenge);
    _server->setChallengeOverride(challenge);
    // Empties the log, so that the line found below stems from this test.
    AppLog::resetForTesting();
    auto c = client(*_alice);
    awaitTask(c->start());
    QTRY_COMPARE_WITH_TIMEOUT(_server->acceptedLinks(), 1, waitMs);
    // The client has not logged in here, so the link is addressed by its number. The completed
    // round trip makes the two checks below meaningful: the answer to the bad "hello", had there
    // been one, would have arrived first.
    QVERIFY(roundTripLink(*_server, _server->lastLink()));  // the bad "hello" was handled
    QCOMPARE(_server->receivedOfType("auth").size(), 0);
    QCOMPARE(c->state(), BridgeState::connecting);
    // Without a handler of uncaught errors installed, the error is logged.
    QVERIFY(AppLog::recent().join('\n').contains(QStringLiteral("Lỗi khi xử lý thông điệp máy trung chuyển")));
    // With one, it goes there.
    QStringList errors;
    // The handler refers to the local list, so it is removed as soon as the expected error is in.
    BridgeClient::setUncaughtErrorHandler([&errors](std::exception_ptr error) { errors << async::describe(error); });
    Json hello = msg("hello");
    hello["challenge"] = challenge;
    QVERIFY(_server->sendControlToLink(_server->lastLink(), hello));
    QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, waitMs);
    BridgeClient::setUncaughtErrorHandler({});
    QVERIFY2(errors.first().contains(QStringLiteral("challenge")), qPrintable(errors.first()));
    QVERIFY(_server->greet(_server->lastLink()));
    QTRY_COMPARE_WITH_TIMEOUT(c->state(), BridgeState::online, waitMs);
    // Still one accepted link: the login came over the same connection that had carried the bad
    // messages, not after a reconnect.
    QCOMPARE(_server->acceptedLinks(), 1);
  }

  // ---- roster ----

  void rosterFollowsTheRelay() {
    auto a = online(*_alice);
    QVERIFY(a);
    QCOMPARE(a->roster().size(), 0);
    QVERIFY(!a->isPeerOnline(_bob->id()));
    auto b = online(*_bob);
    QVERIFY(b);
    // Bob logs in second, so Alice is already in the list that his "ready" brings. Alice has to be
    // told of Bob by a later message, which is why her side is waited for below.
    QVERIFY(b->isPeerOnline(_alice->id()));
    QCOMPARE(b->roster().value(_alice->id()), QStringLiteral("Alice"));
    QTRY_VERIFY_WITH_TIMEOUT(a->isPeerOnline(_bob->id()), waitMs);
    QCOMPARE(a->roster().value(_bob->id()), QStringLiteral("Bob"));
    awaitTask(b->stop());
    QTRY_VERIFY_WITH_TIMEOUT(!a->isPeerOnline(_bob->id()), waitMs);
  }

  void rosterEntriesAreChecked() {
    auto c = online(*_alice);
    QVERIFY(c);
    Json ready = msg("ready");
    Json peers = Json::array();
    // Three of the seven entries survive. Entry 1 keeps its name with outer blanks cut and the tab
    // turned into a space, entry 4 has no name and gets an empty one, and entry 5 has its 70
    // characters cut to 60. Dropped are the plain text, the numeric id, the upper-case id and the
    // id of 39 characters.
    peers.push_back(Json::object({{"id", peerIdFor(1).toStdString()}, {"name", "  An\tBình \n"}}));
    peers.push_back("not an object");
    peers.push_back(Json::object({{"id", 12}, {"name", "number id"}}));
    peers.push_back(Json::object({{"id", peerIdFor(0xabc).toUpper().toStdString()}, {"name", "upper"}}));
    peers.push_back(Json::object({{"id", peerIdFor(3).left(39).toStdString()}, {"name", "short"}}));
    peers.push_back(Json::object({{"id", peerIdFor(4).toStdString()}}));
    peers.push_back(Json::object({{"id", peerIdFor(5).toStdString()}, {"name", std::string(70, 'x')}}));
    ready["peers"] = peers;
    QVERIFY(_server->sendControl(_alice->id(), ready));
    QTRY_COMPARE_WITH_TIMEOUT(c->roster().size(), 3, waitMs);
    QCOMPARE(c->roster().value(peerIdFor(1)), QStringLiteral("An Bình"));
    // value() also returns an empty string for an id that is missing, so it is the size of 3
    // checked above that shows this entry was kept.
    QCOMPARE(c->roster().value(peerIdFor(4)), QString());
    QCOMPARE(c->roster().value(peerIdFor(5)), QString(60, QLatin1Char('x')));
    QVERIFY(!c->isPeerOnline(peerIdFor(0xabc).toUpper()));
    // The upper-case id is not folded to lower case either; the entry is dropped as a whole.
    QVERIFY(!c->isPeerOnline(peerIdFor(0xabc)));

    // "online" with a bad id is ignored; "offline" of an unknown id changes nothing.
    Json bad = msg("online");
    bad["id"] = "Z";
    _server->sendControl(_alice->id(), bad);
    Json gone = msg("offline");
    gone["id"] = peerIdFor(9).toStdString();
    _server->sendControl(_alice->id(), gone);
    Json good = msg("online");
    good["id"] = peerIdFor(6).toStdString();
    good["name"] = "Sáu";
    _server->sendControl(_alice->id(), good);
    // The good message is sent last and a link's messages are handled in order, so by the time it
    // shows, the two before it have been dealt with. Three entries plus this one make 4.
    QTRY_COMPARE_WITH_TIMEOUT(c->roster().size(), 4, waitMs);
    QCOMPARE(c->roster().value(peerIdFor(6)), QStringLiteral("Sáu"));
  }

  void rosterIsBounded() {
    auto c = online(*_alice);
    QVERIFY(c);
    Json ready = msg("ready");
    Json peers = Json::array();
    // 2100 distinct ids are 100 more than the client keeps. They are taken in the order of the
    // list, so 1 to 2000 stay and 2001 to 2100 are left out.
    for (int i = 1; i <= 2100; ++i) {
      peers.push_back(Json::object({{"id", peerIdFor(i).toStdString()}, {"name", "p" + std::to_string(i)}}));
    }
    ready["peers"] = peers;
    _server->sendControl(_alice->id(), ready);
    QTRY_COMPARE_WITH_TIMEOUT(c->roster().size(), 2000, waitMs);
    QVERIFY(c->isPeerOnline(peerIdFor(1)));
    QVERIFY(c->isPeerOnline(peerIdFor(2000)));
    QVERIFY(!c->isPeerOnline(peerIdFor(2001)));

    Json extra = msg("online");
    extra["id"] = peerIdFor(3000).toStdString();
    extra["name"] = "late";
    _server->sendControl(_alice->id(), extra);
    // Nothing is expected to change, so there is no condition to wait for; the round trip shows
    // that the message was handled before the size is checked.
    QVERIFY(roundTrip(*_server, _alice->id()));
    QVERIFY(!c->isPeerOnline(peerIdFor(3000)));
    QCOMPARE(c->roster().size(), 2000);

    Json gone = msg("offline");
    gone["id"] = peerIdFor(7).toStdString();
    // Removing peer 7 brings the roster from 2000 to 1999, and the same "online" that was turned
    // away before now fits. The order of the two messages matters: the other way round, the new
    // peer would be turned away again.
    _server->sendControl(_alice->id(), gone);
    _server->sendControl(_alice->id(), extra);
    QTRY_VERIFY_WITH_TIMEOUT(c->isPeerOnline(peerIdFor(3000)), waitMs);
    QCOMPARE(c->roster().size(), 2000);
    QVERIFY(!c->isPeerOnline(peerIdFor(7)));
  }

  void noRosterMeansEveryoneWhileOnline() {
    _server->setRosterEnabled(false);
    auto c = online(*_alice);
    QVERIFY(c);
    QVERIFY(!c->rosterEnabled());
    // With the roster switched off the client cannot know who is there, so it answers yes for an
    // id it has not heard of.
    QVERIFY(c->isPeerOnline(peerIdFor(42)));
    _server->dropAllLinks();
    QTRY_COMPARE_WITH_TIMEOUT(c->state(), BridgeState::failed, waitMs);
    // Losing the link puts the roster setting back to its default. Without that, an offline client
    // would go on reporting unknown peers as online.
    QVERIFY(c->rosterEnabled());
    QVERIFY(!c->isPeerOnline(peerIdFor(42)));
  }

  // "peers" of the wrong type abandons that message only, before it changed anything; the
  // link stays up, and the error goes to the app's handler of uncaught errors.
  void readyWithBadPeers() {
    const Json stun = Json::object({{"urls", "stun:127.0.0.1:3478"}});
    _server->setIceServers(Json::array({stun}));
    auto b = online(*_bob);
    auto c = online(*_alice);
    QVERIFY(b && c);
    QVERIFY(c->isPeerOnline(_bob->id()));
    QStringList errors;
    BridgeClient::setUncaughtErrorHandler([&errors](std::exception_ptr error) { errors << async::describe(error); });
    Json ready = msg("ready");
    // The message also carries a valid ICE list and switches the roster off. A client that applied
    // fields one by one before checking "peers" would be left half changed, which the checks below
    // would show.
    ready["ice"] = Json::array({Json::object({{"urls", "stun:10.0.0.1"}})});
    ready["roster"] = false;
    ready["peers"] = "everyone";
    _server->sendControl(_alice->id(), ready);
    QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, waitMs);
    BridgeClient::setUncaughtErrorHandler({});
    QCOMPARE(errors.first(), QStringLiteral("Relay ready with a peer list that is not a list"));
    QCOMPARE(c->state(), BridgeState::online);
    QVERIFY(c->rosterEnabled());
    QCOMPARE(c->roster().size(), 1);
    QVERIFY(c->isPeerOnline(_bob->id()));
    QVERIFY(!c->isPeerOnline(peerIdFor(42)));
    QCOMPARE(c->iceServers(), Json::array({stun}));
    // The round trips in online() may have left "pong" messages in the record, so it is emptied
    // before one is counted.
    _server->clearReceived();
    _server->sendControl(_alice->id(), msg("ping"));
    QTRY_COMPARE_WITH_TIMEOUT(_server->receivedOfType("pong").size(), 1, waitMs);
  }

  // ---- ICE servers ----

  void iceServers() {
    const Json stun = Json::object({{"urls", "stun:127.0.0.1:3478"}});
    const Json turn = Json::object({{"urls", "turn:127.0.0.1:3478"}, {"username", "u"}, {"credential", "c"}});
    // Of the six entries the client keeps the two whose "urls" is a text. A list of URLs, a
    // number, a bare text and an entry with "url" instead are dropped, and the kept TURN entry
    // retains its user name and credential.
    Json list = Json::array({stun, Json::object({{"urls", Json::array({"a", "b"})}}), Json::object({{"urls", 5}}),
                             "text", Json::object({{"url", "stun:x"}}), turn});
    _server->setIceServers(list);
    auto c = online(*_alice);
    QVERIFY(c);
    QCOMPARE(c->iceServers(), Json::array({stun, turn}));

    // "ice" with something other than a list leaves the list as it is.
    Json notList = msg("ice");
    notList["ice"] = Json::object({{"urls", "stun:y"}});
    _server->sendControl(_alice->id(), notList);
    // The same message with its list missing altogether has to be ignored as well.
    _server->sendControl(_alice->id(), msg("ice"));
    QVERIFY(roundTrip(*_server, _alice->id()));
    QCOMPARE(c->iceServers(), Json::array({stun, turn}));

    // A valid list replaces the old one instead of being added to it. An empty list is valid too
    // and clears the servers, unlike the non-list above.
    _server->pushIceServers(Json::array({turn}));
    QTRY_COMPARE_WITH_TIMEOUT(c->iceServers(), Json::array({turn}), waitMs);
    _server->pushIceServers(Json::array());
    QTRY_COMPARE_WITH_TIMEOUT(c->iceServers(), Json::array(), waitMs);
  }

  // ---- opening relayed connections ----

  void openWhileNotOnline() {
    // Without the relay's "hello" the link comes up but no login can follow, which holds the
    // client in the connecting state for the second half of the test.
    _server->setGreeting(false);
    auto c = client(*_alice);
    auto before = launchOpen(*c, _bob->id());
    QTRY_VERIFY_WITH_TIMEOUT(before->done, waitMs);
    // open() does not wait for a connection to come up; it fails at once with a state error,
    // before start() as well as while connecting.
    QVERIFY(before->stateError);
    QCOMPARE(before->error, BridgeClient::textNotConnected);

    awaitTask(c->start());
    QTRY_COMPARE_WITH_TIMEOUT(_server->acceptedLinks(), 1, waitMs);
    auto connecting = launchOpen(*c, _bob->id());
    QTRY_VERIFY_WITH_TIMEOUT(connecting->done, waitMs);
    QCOMPARE(connecting->error, BridgeClient::textNotConnected);
    QCOMPARE(_server->receivedOfType("open").size(), 0);
  }

  void openThroughTheRelay() {
    auto a = online(*_alice);
    auto b = online(*_bob);
    QVERIFY(a && b);
    Events bEvents;
    bEvents.attach(*b);
    auto opened = launchOpen(*a, _bob->id());
    QTRY_VERIFY_WITH_TIMEOUT(opened->done, waitMs);
    QVERIFY2(opened->transport, qPrintable(opened->error));
    QTRY_COMPARE_WITH_TIMEOUT(bEvents.incoming.size(), 1, waitMs);
    QCOMPARE(bEvents.incoming.first().peerId, _alice->id());
    // Refers to an element of the list, to which the second open() below appends. Appending may
    // move the elements, so this reference must not be used after that point.
    const auto& far = bEvents.incoming.first().transport;
    QVERIFY(opened->transport->viaRelay());
    QVERIFY(far->viaRelay());
    QCOMPARE(opened->transport->where(), QStringLiteral("máy trung chuyển 127.0.0.1:%1").arg(_server->port()));
    QCOMPARE(a->relayedConnectionCount(), 1);
    QCOMPARE(b->relayedConnectionCount(), 1);
    QCOMPARE(a->pendingOpenCount(), 0);

    // Data sent before the far side reads is kept for it, in order.
    opened->transport->add("hello ");
    opened->transport->add("relay");
    awaitTask(opened->transport->flush());
    // "hello " has 6 bytes and "relay" has 5, so 11 bytes have passed the relay once both pieces
    // are through.
    QTRY_COMPARE_WITH_TIMEOUT(_server->relayedBytes(), qint64(11), waitMs);
    QVERIFY(roundTrip(*_server, _bob->id()));  // the data reached the far client
    auto farReader = readInput(far);
    QTRY_COMPARE_WITH_TIMEOUT(farReader->data, QByteArray("hello relay"), waitMs);
    auto nearReader = readInput(opened->transport);
    // No flush() here: add() alone is enough to get the data on its way.
    far->add("back");
    QTRY_COMPARE_WITH_TIMEOUT(nearReader->data, QByteArray("back"), waitMs);

    // Request ids count up and are never reused.
    auto second = launchOpen(*a, _bob->id());
    QTRY_VERIFY_WITH_TIMEOUT(second->done, waitMs);
    const QList<Json> opens = _server->receivedOfType("open");
    QCOMPARE(opens.size(), 2);
    QCOMPARE(opens[0]["rid"], Json(1));
    QCOMPARE(opens[1]["rid"], Json(2));
    QCOMPARE(QString::fromStdString(opens[1]["to"].get<std::string>()), _bob->id());
  }

  void openRefusedByTheRelay() {
    auto a = online(*_alice);
    QVERIFY(a);
    auto offline = launchOpen(*a, _bob->id());
    QTRY_VERIFY_WITH_TIMEOUT(offline->done, waitMs);
    QVERIFY(offline->stateError);
    QCOMPARE(offline->error, QStringLiteral("peer is not online"));
    QVERIFY(!a->message());  // an error for a request is not a status message

    // Without "msg" the text is the client's own.
    _server->setAnswerOpens(false);
    // The server now leaves the request unanswered, so the test can write the answer itself. It
    // copies the request's "rid", the number by which the client finds the open() to fail.
    auto bare = launchOpen(*a, _bob->id());
    QTRY_COMPARE_WITH_TIMEOUT(_server->receivedOfType("open").size(), 2, waitMs);
    Json error = msg("error");
    error["rid"] = _server->receivedOfType("open").last()["rid"];
    _server->sendControl(_alice->id(), error);
    QTRY_VERIFY_WITH_TIMEOUT(bare->done, waitMs);
    QVERIFY(bare->stateError);
    QCOMPARE(bare->error, BridgeClient::textRelayError);
    // A refusal ends just the one request; the link is unaffected.
    QCOMPARE(a->state(), BridgeState::online);
  }

  void errorWithoutRequestSetsMessage() {
    auto a = online(*_alice);
    QVERIFY(a);
    Events events;
    events.attach(*a);
    Json error = msg("error");
    error["msg"] = "Bảo trì lúc 22 giờ";
    // No request with this number is pending, so the error cannot belong to an open() and becomes
    // the client's status message.
    error["rid"] = 999;
    _server->sendControl(_alice->id(), error);
    QTRY_COMPARE_WITH_TIMEOUT(a->message(), std::optional<QString>(QStringLiteral("Bảo trì lúc 22 giờ")), waitMs);
    QCOMPARE(a->state(), BridgeState::online);
    QTRY_COMPARE_WITH_TIMEOUT(events.changes, 1, waitMs);
    // Without a text the client falls back to its own, as it does for a refused request.
    _server->sendControl(_alice->id(), msg("error"));
    QTRY_COMPARE_WITH_TIMEOUT(a->message(), std::optional<QString>(BridgeClient::textRelayError), waitMs);
  }

  void openTimesOut() {
    auto a = online(*_alice);
    QVERIFY(a);
    _server->setAnswerOpens(false);
    auto pending = launchOpen(*a, _bob->id());
    QTRY_COMPARE_WITH_TIMEOUT(_server->receivedOfType("open").size(), 1, waitMs);
    const Json rid = _server->receivedOfType("open").first()["rid"];
    // One millisecond short of the limit the request must still be pending, and the next
    // millisecond ends it. The delivery in between gives an early failure the chance to show
    // itself.
    _clock->advance(BridgeClient::openTimeoutMs - 1);
    deliverQueued();
    QVERIFY(!pending->done);
    _clock->advance(1);
    QTRY_VERIFY_WITH_TIMEOUT(pending->done, waitMs);
    QVERIFY(pending->timeout);
    QCOMPARE(pending->error, BridgeClient::textNoAnswer);
    QCOMPARE(a->pendingOpenCount(), 0);

    // The late answer is ignored.
    Json late = msg("opened");
    late["rid"] = rid;
    // Sid and peer are well formed, so the answer is ignored solely because its request is no
    // longer waiting. Were it taken, a relayed connection would appear that nobody had asked for.
    late["sid"] = 5;
    late["peer"] = _bob->id().toStdString();
    _server->sendControl(_alice->id(), late);
    QVERIFY(roundTrip(*_server, _alice->id()));
    QCOMPARE(a->relayedConnectionCount(), 0);
    QCOMPARE(a->state(), BridgeState::online);
  }

  // A malformed "opened" leaves the request to its time-out.
  void malformedOpenedTimesOut_data() {
    QTest::addColumn<Json>("sid");
    QTest::addColumn<Json>("peer");
    QTest::newRow("sid text") << Json("5") << Json(peerIdFor(2).toStdString());
    QTest::newRow("sid negative") << Json(-1) << Json(peerIdFor(2).toStdString());
    // 4294967296 is 2^32, one more than the largest unsigned 32-bit number.
    QTest::newRow("sid too big") << Json(4294967296LL) << Json(peerIdFor(2).toStdString());
    // A null peer stands for a field that is left out of the message, not for one sent as null.
    QTest::newRow("peer missing") << Json(5) << Json();
    QTest::newRow("peer upper case") << Json(5) << Json(peerIdFor(0xABC).toUpper().toStdString());
  }
  void malformedOpenedTimesOut() {
    QFETCH(Json, sid);
    QFETCH(Json, peer);
    auto a = online(*_alice);
    QVERIFY(a);
    _server->setAnswerOpens(false);
    auto pending = launchOpen(*a, peerIdFor(2));
    QTRY_COMPARE_WITH_TIMEOUT(_server->receivedOfType("open").size(), 1, waitMs);
    Json opened = msg("opened");
    opened["rid"] = _server->receivedOfType("open").first()["rid"];
    opened["sid"] = sid;
    if (!peer.is_null()) opened["peer"] = peer;
    _server->sendControl(_alice->id(), opened);
    QVERIFY(roundTrip(*_server, _alice->id()));
    // The round trip shows that the bad answer was handled, and the request is still pending. It
    // neither succeeds nor fails early, so the time-out is what ends it.
    QVERIFY(!pending->done);
    QCOMPARE(a->relayedConnectionCount(), 0);
    _clock->advance(BridgeClient::openTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(pending->done, waitMs);
    QVERIFY(pending->timeout);
  }

  // ---- relayed connections opened by peers ----

  void incomingIsCapped() {
    auto b = online(*_bob);
    QVERIFY(b);
    Events events;
    events.attach(*b);
    // The client holds 64 relayed connections, so numbers 1 to 64 are announced by the signal,
    // while 65 is answered with a "close" and not announced.
    for (int sid = 1; sid <= 65; ++sid) {
      const Json incoming = incomingFrom(sid, _alice->id());
      _server->sendControl(_bob->id(), incoming);
    }
    QTRY_COMPARE_WITH_TIMEOUT(_server->receivedOfType("close").size(), 1, waitMs);
    QVERIFY(roundTrip(*_server, _bob->id()));
    QCOMPARE(events.incoming.size(), 64);
    QCOMPARE(b->relayedConnectionCount(), 64);
    QCOMPARE(sidsOf(_server->receivedOfType("close")), QList<qint64>{65});

    // Releasing one makes room for the next.
    events.incoming.first().transport->destroy();
    _server->sendControl(_bob->id(), incomingFrom(66, _alice->id()));
    QTRY_COMPARE_WITH_TIMEOUT(events.incoming.size(), 65, waitMs);
    QCOMPARE(sidsOf(_server->receivedOfType("close")), (QList<qint64>{65, 1}));
  }

  void malformedIncomingIgnored() {
    auto b = online(*_bob);
    QVERIFY(b);
    Events events;
    events.attach(*b);
    for (const Json& sid : {Json("1"), Json(-5), Json(4294967296LL), Json(1.5)}) {
      const Json incoming = incomingFrom(sid, _alice->id());
      _server->sendControl(_bob->id(), incoming);
    }
    Json noPeer = msg("incoming");
    noPeer["sid"] = 3;
    _server->sendControl(_bob->id(), noPeer);
    QVERIFY(roundTrip(*_server, _bob->id()));
    QCOMPARE(events.incoming.size(), 0);
    // Malformed announcements get no answer, unlike one beyond the cap, which is refused with a
    // "close".
    QCOMPARE(_server->receivedOfType("close").size(), 0);
  }

  // The relay reuses a number: the old connection ends here, and its later destroy()
  // neither releases the number nor ends the new connection.
  void replacedConnection() {
    auto b = online(*_bob);
    QVERIFY(b);
    Events events;
    events.attach(*b);
    const Json incoming = incomingFrom(9, _alice->id());
    _server->sendControl(_bob->id(), incoming);
    QTRY_COMPARE_WITH_TIMEOUT(events.incoming.size(), 1, waitMs);
    auto oldReader = readInput(events.incoming[0].transport);
    _server->sendControl(_bob->id(), incoming);
    QTRY_COMPARE_WITH_TIMEOUT(events.incoming.size(), 2, waitMs);
    QTRY_VERIFY_WITH_TIMEOUT(oldReader->ended, waitMs);
    // The new connection takes the place of the old one under number 9, so the count stays at 1.
    QCOMPARE(b->relayedConnectionCount(), 1);

    auto newReader = readInput(events.incoming[1].transport);
    // The old transport still carries number 9, so its destroy() must not act on that number any
    // more. The data sent next shows that the new connection keeps receiving.
    events.incoming[0].transport->destroy();
    _server->sendRaw(_bob->id(), bridge_protocol::bridgeData(9, "still here"));
    QTRY_COMPARE_WITH_TIMEOUT(newReader->data, QByteArray("still here"), waitMs);
    QVERIFY(!newReader->ended);
    QCOMPARE(b->relayedConnectionCount(), 1);
    // No "close" has gone out for the replaced connection: the relay knows just the number, so it
    // would have ended the new connection.
    QCOMPARE(_server->receivedOfType("close").size(), 0);

    // Sending on the replaced transport goes nowhere and its flush fails.
    events.incoming[0].transport->add("lost");
    QVERIFY_THROWS_EXCEPTION(TransportError, awaitTask(events.incoming[0].transport->flush()));

    events.incoming[1].transport->destroy();
    QTRY_COMPARE_WITH_TIMEOUT(_server->receivedOfType("close").size(), 1, waitMs);
    // The number is released once, by the transport that now owns it.
    QCOMPARE(sidsOf(_server->receivedOfType("close")), QList<qint64>{9});
    QTRY_VERIFY_WITH_TIMEOUT(newReader->ended, waitMs);
  }

  void destroyAndClosed() {
    auto a = online(*_alice);
    auto b = online(*_bob);
    QVERIFY(a && b);
    Events events;
    events.attach(*b);
    auto opened = launchOpen(*a, _bob->id());
    QTRY_VERIFY_WITH_TIMEOUT(opened->done && opened->transport, waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(events.incoming.size(), 1, waitMs);
    auto farReader = readInput(events.incoming[0].transport);

    // destroy() twice sends one "close"; the far side learns with "closed".
    opened->transport->destroy();
    opened->transport->destroy();
    QTRY_VERIFY_WITH_TIMEOUT(farReader->ended, waitMs);
    QVERIFY(farReader->error.isEmpty());
    // The far side ends on the first "close", which leaves open whether a second one is still
    // under way. The round trip on Alice's link rules that out before the count is checked.
    QVERIFY(roundTrip(*_server, _alice->id()));
    QCOMPARE(_server->receivedOfType("close").size(), 1);
    QCOMPARE(b->relayedConnectionCount(), 0);
    QCOMPARE(a->relayedConnectionCount(), 0);

    // After a "closed" from the relay, destroy() sends nothing.
    events.incoming[0].transport->destroy();
    QVERIFY(roundTrip(*_server, _bob->id()));
    QCOMPARE(_server->receivedOfType("close").size(), 1);
    QVERIFY_THROWS_EXCEPTION(TransportError, awaitTask(opened->transport->flush()));
  }

  // A connection whose data nobody reads is ended once too much waits for it; the relay
  // link and the other connections go on.
  void unreadConnectionOverflows() {
    auto b = online(*_bob);
    QVERIFY(b);
    Events events;
    events.attach(*b);
    for (int sid : {8, 10}) {
      const Json incoming = incomingFrom(sid, _alice->id());
      _server->sendControl(_bob->id(), incoming);
    }
    QTRY_COMPARE_WITH_TIMEOUT(events.incoming.size(), 2, waitMs);
    // Large enough to reach the limit in few frames, yet below the frame size of 1048577 bytes at
    // which linkLoss shows the link failing.
    const QByteArray block(1'000'000, 'q');
    // The division rounds down, so one more block is what carries the sum past the limit; with
    // exactly a multiple of the block size it is still one block over.
    const int blocks = static_cast<int>(BridgeClient::relayedInputLimit / block.size()) + 1;
    for (int i = 0; i < blocks; ++i) _server->sendRaw(_bob->id(), bridge_protocol::bridgeData(8, block));
    // Sent after the flood on the same link, so its arrival shows that the overflow did not hold
    // up the other connection.
    _server->sendRaw(_bob->id(), bridge_protocol::bridgeData(10, "other"));
    QTRY_COMPARE_WITH_TIMEOUT(_server->receivedOfType("close").size(), 1, waitMs);
    QCOMPARE(sidsOf(_server->receivedOfType("close")), QList<qint64>{8});
    auto flooded = readInput(events.incoming[0].transport);
    QTRY_VERIFY_WITH_TIMEOUT(flooded->ended, waitMs);
    QCOMPARE(flooded->error, QStringLiteral("Relayed connection overflowed"));
    // The block that crossed the limit is counted too: the reader gets what had arrived and then
    // the error.
    QCOMPARE(flooded->data.size(), qsizetype(blocks) * block.size());  // what was kept is delivered first
    auto other = readInput(events.incoming[1].transport);
    QTRY_COMPARE_WITH_TIMEOUT(other->data, QByteArray("other"), waitMs);
    QCOMPARE(b->state(), BridgeState::online);
    QCOMPARE(b->relayedConnectionCount(), 1);
  }

  // Data frames for numbers without a connection, and unparsable frames, are dropped
  // silently; the link stays up.
  void junkFramesDropped() {
    auto a = online(*_alice);
    QVERIFY(a);
    AppLog::resetForTesting();
    // The lengths are given where a text starts with a zero byte, since a QByteArray made from the
    // bare literal would stop there and be empty. A length has to be adjusted with its text.
    const QList<QByteArray> payloads{QByteArray(),
                                     QByteArray::fromHex("07"),
                                     QByteArray::fromHex("010000"),
                                     QByteArray("\x00[1]", 4),
                                     QByteArray("\x00{\"t\":\xFF}", 8),
                                     QByteArray("\x00{\"x\":1}", 8),
                                     QByteArray("\x00{\"t\":5}", 8),
                                     QByteArray("\x00{\"t\":\"nonsense\"}", 17),
                                     QByteArray::fromHex("0100000063") + "data for nobody"};
    // The framing itself is valid, so the client reads past each bad payload to the next frame. A
    // bad frame length, as in linkLoss, would end the link instead.
    for (const QByteArray& payload : payloads) _server->sendRaw(_alice->id(), protocol::encodeFrame(payload));
    QVERIFY(roundTrip(*_server, _alice->id()));
    QCOMPARE(a->state(), BridgeState::online);
    // Unlike a "hello" with a bad challenge, these leave no line in the log.
    QCOMPARE(AppLog::recent(), QStringList());
  }

  // ---- link loss, watchdog, back-off ----

  void linkLoss_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("message");
    QTest::newRow("relay closes") << "close" << BridgeClient::textClosedByRelay;
    QTest::newRow("frame too large") << "large" << QStringLiteral("Frame too large: 1048577 bytes");
  }
  void linkLoss() {
    QFETCH(QString, how);
    QFETCH(QString, message);
    _server->setIceServers(Json::array({Json::object({{"urls", "stun:127.0.0.1"}})}));
    auto a = online(*_alice);
    auto b = online(*_bob);
    QVERIFY(a && b);
    QTRY_VERIFY_WITH_TIMEOUT(a->isPeerOnline(_bob->id()), waitMs);
    auto opened = launchOpen(*a, _bob->id());
    QTRY_VERIFY_WITH_TIMEOUT(opened->done && opened->transport, waitMs);
    auto reader = readInput(opened->transport);
    // Changed after the first open() succeeded, so that one established connection and one pending
    // request exist together when the link falls.
    _server->setAnswerOpens(false);
    auto pending = launchOpen(*a, _bob->id());
    QTRY_COMPARE_WITH_TIMEOUT(a->pendingOpenCount(), 1, waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(_server->receivedOfType("open").size(), 2, waitMs);

    if (how == QLatin1String("close")) {
      QVERIFY(_server->kick(_alice->id()));
    } else {
      // These four bytes are the length field of a frame: hex 00100001 is 1048577, the number in
      // the expected message. No body follows, so the client must give up on the length alone.
      _server->sendRaw(_alice->id(), QByteArray::fromHex("00100001"));
    }
    QTRY_COMPARE_WITH_TIMEOUT(a->state(), BridgeState::failed, waitMs);
    QCOMPARE(a->message(), std::optional<QString>(message));
    QTRY_VERIFY_WITH_TIMEOUT(pending->done, waitMs);
    QVERIFY(pending->stateError);
    // The pending request fails with the same text that the client shows as its message.
    QCOMPARE(pending->error, message);
    QTRY_VERIFY_WITH_TIMEOUT(reader->ended, waitMs);
    // From here on, what belonged to the lost link must be gone: connections, roster and ICE
    // servers. Kept, it would describe a relay session that no longer exists.
    QCOMPARE(a->relayedConnectionCount(), 0);
    QCOMPARE(a->roster().size(), 0);
    QCOMPARE(a->iceServers(), Json::array());
    QVERIFY(!a->isPeerOnline(_bob->id()));

    // Reconnection after the first back-off step; "ready" brings everything back.
    _server->setAnswerOpens(true);
    _clock->advance(999);
    QCOMPARE(a->state(), BridgeState::failed);
    _clock->advance(1);
    // The timer runs inside advance(), so the new state can be checked at once; getting online
    // needs the sockets and is waited for.
    QCOMPARE(a->state(), BridgeState::connecting);
    QTRY_COMPARE_WITH_TIMEOUT(a->state(), BridgeState::online, waitMs);
    QCOMPARE(a->backoffSeconds(), 1);
    QVERIFY(a->isPeerOnline(_bob->id()));
    QCOMPARE(a->iceServers().size(), size_t(1));
  }

  void watchdog() {
    // Without answers to its pings the client hears nothing once the setup is done, so its silence
    // grows with the clock.
    _server->setAnswerPings(false);
    auto a = online(*_alice);
    QVERIFY(a);
    Events events;
    events.attach(*a);
    const Json incoming = incomingFrom(4, _bob->id());
    _server->sendControl(_alice->id(), incoming);
    QTRY_COMPARE_WITH_TIMEOUT(events.incoming.size(), 1, waitMs);
    auto reader = readInput(events.incoming[0].transport);
    _server->setAnswerOpens(false);

    // Pings go out every 25 s while online.
    _clock->advance(25'000);
    QTRY_COMPARE_WITH_TIMEOUT(_server->receivedOfType("ping").size(), 1, waitMs);
    _clock->advance(25'000);
    QTRY_COMPARE_WITH_TIMEOUT(_server->receivedOfType("ping").size(), 2, waitMs);
    QCOMPARE(a->state(), BridgeState::online);
    QCOMPARE(a->silence(), qint64(50'000));
    _clock->advance(10'000);
    // Sent at 60 s, so 15 s have passed for this request when the link is given up. It must end
    // with the link's state error, not as an open() that timed out.
    auto pending = launchOpen(*a, _bob->id());
    QTRY_COMPARE_WITH_TIMEOUT(_server->receivedOfType("open").size(), 1, waitMs);

    // 75 s: the third watchdog round finds 70 s of silence.
    _clock->advance(14'999);
    QCOMPARE(a->state(), BridgeState::online);
    _clock->advance(1);
    QCOMPARE(a->state(), BridgeState::failed);
    QCOMPARE(a->message(), std::optional<QString>(BridgeClient::textNoAnswer));
    QTRY_VERIFY_WITH_TIMEOUT(pending->done, waitMs);
    QVERIFY(pending->stateError);
    QCOMPARE(pending->error, BridgeClient::textNoAnswer);
    QTRY_VERIFY_WITH_TIMEOUT(reader->ended, waitMs);
    QCOMPARE(a->relayedConnectionCount(), 0);

    // Frames reset the silence: a client that hears something stays up.
    _clock->advance(1000);
    QTRY_COMPARE_WITH_TIMEOUT(a->state(), BridgeState::online, waitMs);
    // Six rounds make 150 s, twice the time after which the silent link was dropped. The round
    // trip comes before the step, so the frames are handled first and the silence starts again
    // from zero; it does not grow beyond 25 s.
    for (int i = 0; i < 6; ++i) {
      _server->sendControl(_alice->id(), msg("pong"));
      QVERIFY(roundTrip(*_server, _alice->id()));
      _clock->advance(25'000);
    }
    QCOMPARE(a->state(), BridgeState::online);
  }

  void backoff() {
    const quint16 port = deadPort();
    QVERIFY(port != 0);
    auto c = client(*_alice, std::nullopt, port);
    awaitTask(c->start());
    QTRY_COMPARE_WITH_TIMEOUT(c->state(), BridgeState::failed, waitMs);
    QVERIFY(c->message()->startsWith(BridgeClient::textCannotConnect));
    QVERIFY(c->message()->size() > BridgeClient::textCannotConnect.size());

    // The delay doubles from 1 s to 16 s; the next would be 32 s and is cut to 30 s, where it
    // stays.
    for (int delay : {1, 2, 4, 8, 16, 30, 30}) {
      QCOMPARE(c->state(), BridgeState::failed);
      // For a delay of 4 s this steps 3999 ms, at which nothing may happen, and the last
      // millisecond then starts the attempt.
      _clock->advance(delay * 1000 - 1);
      deliverQueued();
      QCOMPARE(c->state(), BridgeState::failed);
      _clock->advance(1);
      QCOMPARE(c->state(), BridgeState::connecting);
      // The next delay starts running when this attempt has failed, so the failure has to be
      // waited for before the clock moves again.
      QTRY_COMPARE_WITH_TIMEOUT(c->state(), BridgeState::failed, waitMs);
    }

    // "ready" resets the back-off.
    RelayTestServer late;
    QVERIFY(late.start(port));
    _clock->advance(30'000);
    QTRY_COMPARE_WITH_TIMEOUT(c->state(), BridgeState::online, waitMs);
    QCOMPARE(c->backoffSeconds(), 1);
    late.dropAllLinks();
    QTRY_COMPARE_WITH_TIMEOUT(c->state(), BridgeState::failed, waitMs);
    _clock->advance(999);
    QCOMPARE(c->state(), BridgeState::failed);
    _clock->advance(1);
    QCOMPARE(c->state(), BridgeState::connecting);
    QTRY_COMPARE_WITH_TIMEOUT(c->state(), BridgeState::online, waitMs);
    awaitTask(c->stop());
  }

  // The connect time-out runs on the clock.
  void connectTimeout() {
    auto c = client(*_alice);
    awaitTask(c->start());
    QVERIFY(c->isConnecting());
    _clock->advance(BridgeClient::connectTimeoutMs);  // before the loop saw the connection
    QTRY_COMPARE_WITH_TIMEOUT(c->state(), BridgeState::failed, waitMs);
    QCOMPARE(c->message(),
             std::optional<QString>(BridgeClient::textCannotConnect + QStringLiteral("Connection timed out")));
    QVERIFY(!c->isConnecting());
    // The same server accepts the next attempt, so the failure came from the clock and not from
    // the network.
    _clock->advance(1000);
    QTRY_COMPARE_WITH_TIMEOUT(c->state(), BridgeState::online, waitMs);
  }

  void invalidPort_data() {
    QTest::addColumn<qint64>("port");
    // The valid ports are 1 to 65535; these rows cover the values just outside and one further
    // off.
    QTest::newRow("0") << qint64(0);
    QTest::newRow("-1") << qint64(-1);
    QTest::newRow("65536") << qint64(65536);
    QTest::newRow("70000") << qint64(70000);
  }
  void invalidPort() {
    QFETCH(qint64, port);
    auto c = client(*_alice, std::nullopt, port);
    Events events;
    events.attach(*c);
    const QString expected = QStringLiteral("Không kết nối được máy trung chuyển: cổng %1 không hợp lệ").arg(port);
    awaitTask(c->start());
    // The port is checked before dialling, so start() itself ends in the failed state and nothing
    // has to be waited for.
    QCOMPARE(c->state(), BridgeState::failed);
    QCOMPARE(c->message(), std::optional<QString>(expected));
    QVERIFY(!c->isConnecting());
    QCOMPARE(c->backoffSeconds(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(events.changes, 2, waitMs);  // connecting, then failed

    _clock->advance(999);
    deliverQueued();
    QCOMPARE(events.changes, 2);
    _clock->advance(1);
    QCOMPARE(c->state(), BridgeState::failed);
    QCOMPARE(c->message(), std::optional<QString>(expected));
    QCOMPARE(c->backoffSeconds(), 4);
    // The retry at 1 s reports connecting and failed again, which makes four changes, and it
    // raises the delay to 4 s.
    QTRY_COMPARE_WITH_TIMEOUT(events.changes, 4, waitMs);
    // The second failure waits 2 s, so the third attempt comes 3 s after the start. A bad port is
    // retried with the same back-off as a relay that cannot be reached.
    _clock->advance(2000);
    QCOMPARE(c->backoffSeconds(), 8);
    deliverQueued();
    QCOMPARE(_server->acceptedLinks(), 0);
  }

  // Under the test runner nothing but loopback is dialled, whoever built the client.
  void onlyLoopbackUnderTests() {
    // Ends the test when the variable is not set, before a client for another host is started.
    QCOMPARE(qgetenv("TESSARO_TEST_RUNNER"), QByteArray("true"));
    // Built directly because client() passes the test server's own host.
    BridgeClient c(
        QStringLiteral("relay.tessaro.invalid"), *_alice, [] { return QStringLiteral("x"); }, 45900, std::nullopt,
        _clock.get());
    awaitTask(c.start());
    QCOMPARE(c.state(), BridgeState::failed);
    QVERIFY(!c.isConnecting());
    QVERIFY(c.message()->startsWith(BridgeClient::textCannotConnect));
  }

  // ---- refresh and stop ----

  void refreshWhileOnline() {
    auto a = online(*_alice);
    QVERIFY(a);
    // On a live link this sends a ping and keeps the link; with true, as below, the link is
    // dropped and dialled anew.
    awaitTask(a->refresh(false));
    QTRY_COMPARE_WITH_TIMEOUT(_server->receivedOfType("ping").size(), 1, waitMs);
    QCOMPARE(a->state(), BridgeState::online);
    QCOMPARE(_server->acceptedLinks(), 1);

    Events events;
    events.attach(*a);
    awaitTask(a->refresh(true));
    QCOMPARE(a->state(), BridgeState::connecting);
    QCOMPARE(a->message(), std::optional<QString>(BridgeClient::textRefreshing));
    QVERIFY(a->isConnecting());  // at once, without waiting for the back-off
    QTRY_COMPARE_WITH_TIMEOUT(a->state(), BridgeState::online, waitMs);
    // The second link is the new one; the refresh message is gone once the client is online.
    QCOMPARE(_server->acceptedLinks(), 2);
    QVERIFY(!a->message());
  }

  // A connection attempt in flight is not doubled by refresh, and a client stopped during
  // it never logs in.
  void attemptInFlight() {
    auto c = client(*_alice);
    awaitTask(c->start());
    QVERIFY(c->isConnecting());
    // While a dial is under way, both kinds of refresh and another start() leave it alone. A
    // second dial would show below as a second link or a second login.
    awaitTask(c->refresh(false));
    awaitTask(c->refresh(true));
    awaitTask(c->start());
    QTRY_COMPARE_WITH_TIMEOUT(c->state(), BridgeState::online, waitMs);
    QVERIFY(roundTrip(*_server, _alice->id()));
    QCOMPARE(_server->acceptedLinks(), 1);
    QCOMPARE(_server->receivedOfType("auth").size(), 1);

    auto stopped = client(*_bob);
    awaitTask(stopped->start());
    QVERIFY(stopped->isConnecting());
    awaitTask(stopped->stop());
    QVERIFY(!stopped->isConnecting());
    // Its link (if the dial got that far) is gone, so nothing more can come from it.
    QTRY_COMPARE_WITH_TIMEOUT(_server->openLinks(), 1, waitMs);
    // Twice the longest back-off, so a reconnect timer left behind by stop() would fire here. The
    // one open link that remains is Alice's.
    _clock->advance(60'000);
    deliverQueued();
    QCOMPARE(stopped->state(), BridgeState::off);
    QVERIFY(!_server->isOnline(_bob->id()));
    QCOMPARE(_server->receivedOfType("auth").size(), 1);
    awaitTask(stopped->start());  // a stopped client never starts again
    deliverQueued();
    QTRY_COMPARE_WITH_TIMEOUT(_server->openLinks(), 1, waitMs);
    QCOMPARE(stopped->state(), BridgeState::off);
    // Bob's dial may or may not have been accepted before the stop, so the count is 1 or 2. A
    // third link would mean that the later start() had dialled.
    QVERIFY(_server->acceptedLinks() <= 2);
  }

  // Stopped after the link is up but before the relay's hello: no login follows.
  void stoppedBeforeHello() {
    _server->setGreeting(false);
    auto c = client(*_alice);
    awaitTask(c->start());
    QTRY_COMPARE_WITH_TIMEOUT(_server->acceptedLinks(), 1, waitMs);
    // The server may accept the link before the client has noticed it. Waiting for the client's
    // own view makes sure the stop meets an established link and not a dial.
    QTRY_VERIFY_WITH_TIMEOUT(!c->isConnecting(), waitMs);
    const int link = _server->lastLink();
    awaitTask(c->stop());
    // The result is not checked, because the link may already be closed when the "hello" is sent.
    // Either way, no login may follow.
    _server->greet(link);
    QTRY_COMPARE_WITH_TIMEOUT(_server->openLinks(), 0, waitMs);  // the stop closed the link
    QCOMPARE(_server->receivedOfType("auth").size(), 0);
    QCOMPARE(c->state(), BridgeState::off);
  }

  void refreshResetsBackoff() {
    auto c = client(*_alice, std::nullopt, deadPort());
    awaitTask(c->start());
    QTRY_COMPARE_WITH_TIMEOUT(c->state(), BridgeState::failed, waitMs);
    _clock->advance(1000);
    // The first failure used 1 s and left 2, and the second, after that second had passed, used 2
    // s and left 4.
    QTRY_COMPARE_WITH_TIMEOUT(c->backoffSeconds(), 4, waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(c->state(), BridgeState::failed, waitMs);
    // Taken while the 2 s reconnect timer is pending. The same number after the refresh shows that
    // no second timer runs beside it.
    const int timers = _clock->pendingTimers();
    awaitTask(c->refresh(false));  // no link: connect now
    QCOMPARE(c->state(), BridgeState::connecting);
    // The refresh puts the delay back to 1 before it dials, so the failure that follows leaves 2
    // instead of 8.
    QCOMPARE(c->backoffSeconds(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(c->state(), BridgeState::failed, waitMs);
    QCOMPARE(c->backoffSeconds(), 2);
    QCOMPARE(_clock->pendingTimers(), timers);  // the old reconnect timer was replaced
  }

  void stop() {
    auto a = online(*_alice);
    QVERIFY(a);
    Events events;
    events.attach(*a);
    const Json incoming = incomingFrom(3, _bob->id());
    _server->sendControl(_alice->id(), incoming);
    QTRY_COMPARE_WITH_TIMEOUT(events.incoming.size(), 1, waitMs);
    auto reader = readInput(events.incoming[0].transport);
    _server->setAnswerOpens(false);
    auto pending = launchOpen(*a, _bob->id());
    QTRY_COMPARE_WITH_TIMEOUT(_server->receivedOfType("open").size(), 1, waitMs);
    // Drops the changes counted so far, so that the one counted below is the change made by
    // stop().
    events.changes = 0;

    awaitTask(a->stop());
    QCOMPARE(a->state(), BridgeState::off);
    QVERIFY(!a->message());
    QVERIFY(a->isStopped());
    QVERIFY(a->isClosed());
    QTRY_VERIFY_WITH_TIMEOUT(events.closed, waitMs);
    QCOMPARE(events.changes, 1);  // the teardown's change, before the end
    QVERIFY(!events.changeAfterClose);
    QTRY_VERIFY_WITH_TIMEOUT(pending->done && reader->ended, waitMs);
    QCOMPARE(pending->error, BridgeClient::textLinkLost);
    // The ping timer and the time-out of the pending open() are gone as well, so nothing is left
    // on the clock that could call a stopped client.
    QCOMPARE(_clock->pendingTimers(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!_server->isOnline(_alice->id()), waitMs);

    // Nothing happens any more.
    awaitTask(a->refresh(true));
    awaitTask(a->refresh(false));
    a->putMail(Json::object());
    a->ackMail(QStringLiteral("x"));
    // Four times the longest back-off and several ping intervals, enough for a reconnect or a ping
    // to show if one were still planned.
    _clock->advance(120'000);
    deliverQueued();
    QCOMPARE(a->state(), BridgeState::off);
    QCOMPARE(_server->acceptedLinks(), 1);
    QCOMPARE(events.changes, 1);
  }

  // ---- mailbox ----

  void mailbox() {
    auto a = online(*_alice);
    QVERIFY(a);
    const QString id = QStringLiteral("1b8f3c52-7a61-4d3e-9a1b-2c4d5e6f7a8b");
    const Json env = awaitTask(SealedMessage::seal(*_alice, id, Json::object({{"t", "msg"}, {"text", "hi"}}),
                                                   _bob->id(), _bob->mailboxPublicKey(), _clock.get()));
    a->putMail(env);
    // Bob has not logged in yet, so the relay has to store the message for him.
    QTRY_COMPARE_WITH_TIMEOUT(_server->mailbox(_bob->id()).size(), 1, waitMs);
    QCOMPARE(_server->mailbox(_bob->id()).first(), env);

    // A refused put is answered "mbox-no" and ignored by the client.
    a->putMail(Json::object({{"id", "bad"}}));
    QTRY_COMPARE_WITH_TIMEOUT(_server->receivedOfType("mbox-put").size(), 2, waitMs);
    // The server has the bad message by now; the round trip makes sure the client has also handled
    // the refusal before its state is checked.
    QVERIFY(roundTrip(*_server, _alice->id()));
    QCOMPARE(_server->mailbox(_bob->id()).size(), 1);
    QCOMPARE(a->state(), BridgeState::online);

    auto b = client(*_bob);
    Events events;
    events.attach(*b);
    b->putMail(env);  // not online: nothing goes out
    awaitTask(b->start());
    QTRY_COMPARE_WITH_TIMEOUT(events.mail.size(), 1, waitMs);
    QCOMPARE(events.mail.first(), env);
    // Still the two puts from Alice: what Bob tried to send while offline was dropped, not kept
    // for his login.
    QCOMPARE(_server->receivedOfType("mbox-put").size(), 2);
    const auto opened = awaitTask(SealedMessage::open(*_bob, events.mail.first()));
    QVERIFY(opened);
    // Delivery alone does not remove a message from the relay; the acknowledgement does.
    b->ackMail(id);
    QTRY_COMPARE_WITH_TIMEOUT(_server->mailbox(_bob->id()).size(), 0, waitMs);
    QCOMPARE(QString::fromStdString(_server->receivedOfType("mbox-ack").first()["id"].get<std::string>()), id);

    // Mail for a peer that is online arrives at once; unacknowledged mail comes again
    // with the next login.
    const QString id2 = QStringLiteral("2b8f3c52-7a61-4d3e-9a1b-2c4d5e6f7a8b");
    const Json env2 = awaitTask(SealedMessage::seal(*_alice, id2, Json::object({{"t", "msg"}}), _bob->id(),
                                                    _bob->mailboxPublicKey(), _clock.get()));
    a->putMail(env2);
    QTRY_COMPARE_WITH_TIMEOUT(events.mail.size(), 2, waitMs);
    QCOMPARE(events.mail.last(), env2);
    // Forces a second login while the message is still unacknowledged, so the same envelope
    // arrives again and the count goes from 2 to 3. Receivers must therefore expect duplicates.
    awaitTask(b->refresh(true));
    QTRY_COMPARE_WITH_TIMEOUT(events.mail.size(), 3, waitMs);
    QCOMPARE(events.mail.last(), env2);
    b->ackMail(id2);
    QTRY_COMPARE_WITH_TIMEOUT(_server->mailbox(_bob->id()).size(), 0, waitMs);
    QVERIFY(roundTrip(*_server, _bob->id()));
    QCOMPARE(events.mail.size(), 3);

    // "mbox-deliver" without an object is not passed on.
    Json bad = msg("mbox-deliver");
    bad["env"] = "text";
    _server->sendControl(_bob->id(), bad);
    // Also without the field at all.
    _server->sendControl(_bob->id(), msg("mbox-deliver"));
    QVERIFY(roundTrip(*_server, _bob->id()));
    QCOMPARE(events.mail.size(), 3);
  }

  // ---- secrets never reach a log ----

  void secretsNeverLogged() {
    // Static because Qt takes a plain function as message handler, so the lambda below cannot
    // capture anything. For the same reason it is cleared by hand.
    static QStringList captured;
    captured.clear();
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) { captured.append(m); });
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    AppLog::resetForTesting();
    AppLog::start(dir.path());

    // The secrets are distinctive texts, so a match in the log can hardly be a coincidence.
    const QString token = QStringLiteral("tok-SECRET-4711");
    const std::string credential = "turn-PASSWORD-0815";
    const Json turn =
        Json::object({{"urls", "turn:127.0.0.1:3478"}, {"username", "user-NAME-77"}, {"credential", credential}});
    _server->requireToken(token);
    _server->setIceServers(Json::array({turn}));
    auto a = online(*_alice, token);
    QVERIFY(a);
    // Messages that the client cannot handle go to the log through the guard.
    Json hello = msg("hello");
    hello["challenge"] = Json::object({{"credential", credential}});
    _server->sendControl(_alice->id(), hello);
    Json ready = msg("ready");
    ready["ice"] = Json::array({turn});
    ready["peers"] = credential;
    _server->sendControl(_alice->id(), ready);
    Json ice = msg("ice");
    ice["ice"] = Json::array({turn, 5});
    _server->sendControl(_alice->id(), ice);
    _server->sendRaw(_alice->id(), protocol::encodeFrame(
                                       QByteArray("\x00{\"credential\":\"" + QByteArray::fromStdString(credential))));
    // Waits for the messages above to leave their lines in the log before the link is cut.
    QTRY_VERIFY_WITH_TIMEOUT(AppLog::recent().size() >= 3, waitMs);
    _server->kick(_alice->id());
    QTRY_COMPARE_WITH_TIMEOUT(a->state(), BridgeState::failed, waitMs);
    // The first back-off step leads to a second login, so token and signature are sent once more
    // while the log is recording.
    _clock->advance(1000);
    QTRY_COMPARE_WITH_TIMEOUT(a->state(), BridgeState::online, waitMs);
    awaitTask(a->stop());
    AppLog::stop();
    qInstallMessageHandler(previous);

    const Json auth = _server->receivedOfType("auth").first();
    QFile file(*AppLog::logFilePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Joins the three places a text could have gone to: the log in memory, the log file and Qt's
    // own messages. The temporary directory has to exist up to here.
    const QString everything = AppLog::recent().join('\n') + QString::fromUtf8(file.readAll()) + captured.join('\n');
    // Shows that the log did record the rejected messages; without this, an empty log would pass
    // the search for secrets too.
    QVERIFY(everything.contains(QStringLiteral("Lỗi khi xử lý thông điệp máy trung chuyển")));
    // Besides the secrets themselves, the signature, the quoted type "auth" and the server address
    // are searched for, since they would give away a login or an ICE list that was written out
    // whole.
    for (const QString& secret : {token, QString::fromStdString(credential), QStringLiteral("user-NAME-77"),
                                  QString::fromStdString(auth["sig"].get<std::string>()), QStringLiteral("\"auth\""),
                                  QStringLiteral("turn:127.0.0.1")}) {
      QVERIFY2(!everything.contains(secret), qPrintable(secret));
    }
    AppLog::resetForTesting();
  }

  // The relay's "ping" is answered; "pong", "mbox-ok" and "mbox-no" change nothing.
  void pingPong() {
    auto a = online(*_alice);
    QVERIFY(a);
    Events events;
    events.attach(*a);
    for (const char* t : {"pong", "mbox-ok", "mbox-no"}) _server->sendControl(_alice->id(), msg(t));
    // This is itself the relay's "ping" answered by a "pong". It also makes sure the three
    // messages were handled and their signals delivered before zero changes are checked.
    QVERIFY(roundTrip(*_server, _alice->id()));
    QCOMPARE(events.changes, 0);
    QCOMPARE(a->state(), BridgeState::online);
  }
};

QTEST_GUILESS_MAIN(TestBridgeClient)
#include "test_bridge_client.moc"

}  // namespace test_bridge_client
