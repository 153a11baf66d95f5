// Presence from LAN announcements and from the relay roster: checks and rate limit of
// announcements, goodbyes, the direct answer to a newcomer, the blocked-LAN notice, the
// roster's onBridge marks and channels that peers open through the relay. Discovery runs
// on a simulated network and the relay is the test server on 127.0.0.1.
#include <QSignalSpy>
#include <QtTest>

#include "heard_announcement.h"
#include "node/chat_node.h"
#include "relay_test_server.h"
#include "store/app_log.h"
#include "tick_node_fixture.h"
#include "wire/identity.h"

namespace test_node_presence {

using ticktest::announcementOf;
using ticktest::NodeOptions;
using ticktest::TickNode;

namespace {

const QString lowId = QStringLiteral("0000000000000000000000000000000000000001");

QString peerIdOf(int n) { return QString::number(n + 1, 16).rightJustified(40, QLatin1Char('0')); }

bool logged(const QString& text) {
  for (const QString& line : AppLog::recent())
    if (line.endsWith(QLatin1Char(' ') + text)) return true;
  return false;
}

const QString blockedNotice = QStringLiteral(
    "Chưa nghe thấy máy nào trong mạng nội bộ, trong khi máy trung chuyển vẫn thông. Có thể tường lửa đang chặn, "
    "hoặc đây là máy duy nhất trên mạng.");
const QString heardNotice = QStringLiteral("Đã nghe thấy máy khác trong mạng nội bộ.");

}  // namespace

class TestNodePresence : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() { AppLog::resetForTesting(); }

  // ---- announcements ----

  void announcementRateLimit() {
    TickNode n(NodeOptions{.recordDials = true, .fakeDiscovery = true});
    n.start();
    const QHostAddress from(QStringLiteral("127.0.0.2"));
    // 121 announcements of different peers from one address: the last one is dropped.
    for (int i = 0; i < 121; ++i) hear(*n.node, announcementOf(peerIdOf(i), 4000, {}, from));
    QVERIFY(n.peer(peerIdOf(119)));
    QVERIFY(!n.peer(peerIdOf(120)));
    // Exactly 60 s after the window opened it still holds; past it a new window opens.
    n.advance(60'000, 60'000, false);
    hear(*n.node, announcementOf(peerIdOf(120), 4000, {}, from));
    QVERIFY(!n.peer(peerIdOf(120)));
    n.advance(1'000, 1'000, false);
    for (int i = 0; i < 120; ++i) {
      hear(*n.node, announcementOf(peerIdOf(200 + i), 4000, {}, from));
      QVERIFY2(n.peer(peerIdOf(200 + i)), qPrintable(QString::number(i)));
    }
    hear(*n.node, announcementOf(peerIdOf(320), 4000, {}, from));
    QVERIFY(!n.peer(peerIdOf(320)));
    // Another address has its own window.
    hear(*n.node, announcementOf(peerIdOf(321), 4000, {}, QHostAddress(QStringLiteral("127.0.0.3"))));
    QVERIFY(n.peer(peerIdOf(321)));
  }

  void rateTableIsClearedPastItsBound() {
    chat_node::AnnouncementRates rates;
    const qint64 now = 1'000'000;
    const QHostAddress flood(QStringLiteral("127.0.0.2"));
    for (int i = 0; i < 120; ++i) QVERIFY(rates.allow(flood, now));
    QVERIFY(!rates.allow(flood, now));
    // 4096 further addresses: 4097 entries, one more than the bound.
    for (quint32 i = 0; i < 4096; ++i) QVERIFY(rates.allow(QHostAddress(0x0A000000u + i), now));
    QVERIFY(!rates.allow(flood, now));
    // Opening a new window now empties the table, so the flooding address starts over.
    QVERIFY(rates.allow(QHostAddress(QStringLiteral("127.0.0.9")), now));
    QVERIFY(rates.allow(flood, now));
  }

  void invalidAnnouncementsAreDropped_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<int>("port");
    QTest::newRow("upper-case id") << lowId.toUpper().replace(QLatin1Char('0'), QLatin1Char('A')) << 4000;
    QTest::newRow("short id") << QStringLiteral("abcdef") << 4000;
    QTest::newRow("port 0") << lowId << 0;
    QTest::newRow("port 65536") << lowId << 65536;
    QTest::newRow("negative port") << lowId << -1;
    QTest::newRow("own id") << QString() << 4000;
  }

  void invalidAnnouncementsAreDropped() {
    QFETCH(QString, id);
    QFETCH(int, port);
    TickNode n(NodeOptions{.recordDials = true, .fakeDiscovery = true});
    n.start();
    hear(*n.node, announcementOf(id.isNull() ? n.id() : id, port));
    QCOMPARE(n.node->peerTable().size(), 0);
    QVERIFY(n.dials.isEmpty());
  }

  void removedPeerIsIgnored() {
    TickNode n(NodeOptions{.recordDials = true, .fakeDiscovery = true});
    n.start();
    n.node->store().addRemoved(lowId);
    QSignalSpy changes(n.node.get(), &ChatNode::changes);
    hear(*n.node, announcementOf(lowId, 4000));
    QVERIFY(!n.peer(lowId));
    QCoreApplication::processEvents();
    QCOMPARE(changes.count(), 0);
  }

  void newcomerGetsDirectAnswerAndOneChange() {
    TickNode n(NodeOptions{.recordDials = true, .fakeDiscovery = true});
    n.start();
    QVERIFY(n.node->discovery());
    const QHostAddress from(QStringLiteral("127.0.0.2"));
    auto directSends = [&] {
      int count = 0;
      for (const FakeSend& s : n.net.sentLog)
        if (s.to == from) ++count;
      return count;
    };
    QSignalSpy changes(n.node.get(), &ChatNode::changes);
    Announcement a = announcementOf(lowId, 4000, QStringLiteral("Bình"), from);
    a.ver = QStringLiteral("1.2.3");
    hear(*n.node, a);
    QCOMPARE(directSends(), 1);
    QTRY_COMPARE(changes.count(), 1);
    PeerPtr p = n.peer(lowId);
    QVERIFY(p && p->online());
    QCOMPARE(p->contact().name, QStringLiteral("Bình"));
    QCOMPARE(*p->address, from);
    QCOMPARE(*p->port, 4000);
    QCOMPARE(p->version, std::optional<QString>(QStringLiteral("1.2.3")));
    QVERIFY(p->contact().lastSeen);
    // Already online: no answer and no change.
    hear(*n.node, a);
    QCoreApplication::processEvents();
    QCOMPARE(directSends(), 1);
    QCOMPARE(changes.count(), 1);
  }

  void goodbyeKeepsTheAddress() {
    TickNode n(NodeOptions{.recordDials = true, .fakeDiscovery = true});
    n.start();
    hear(*n.node, announcementOf(lowId, 4000));
    QCoreApplication::processEvents();
    QSignalSpy changes(n.node.get(), &ChatNode::changes);
    Announcement bye = announcementOf(lowId, 4000);
    bye.bye = true;
    hear(*n.node, bye);
    PeerPtr p = n.peer(lowId);
    QVERIFY(!p->online());
    QVERIFY(!p->lastHeard);
    QCOMPARE(*p->address, QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(*p->port, 4000);
    QTRY_COMPARE(changes.count(), 1);
  }

  void hexDigest_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::newRow("8 digits") << QStringLiteral("0123abcd") << true;
    QTest::newRow("64 digits") << QString(64, QLatin1Char('f')) << true;
    QTest::newRow("7 digits") << QStringLiteral("0123abc") << false;
    QTest::newRow("65 digits") << QString(65, QLatin1Char('f')) << false;
    QTest::newRow("upper case") << QStringLiteral("0123ABCD") << false;
    QTest::newRow("not hex") << QStringLiteral("0123abcg") << false;
    QTest::newRow("path") << QStringLiteral("../../etc/passwd") << false;
  }

  void hexDigest() {
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QCOMPARE(chat_node::isHexDigest(text), ok);
  }

  // ---- the relay ----

  void relayGoingOfflineEndsTheNoticeSilently() {
    relaytest::RelayTestServer server;
    QVERIFY(server.start());
    TickNode a(NodeOptions{.fakeDiscovery = true, .bridgePort = server.port()});
    a.start();
    QTRY_VERIFY(a.node->bridge() && a.node->bridge()->state() == BridgeState::online);
    a.advance(2'000);
    QVERIFY(logged(blockedNotice));
    server.stop();
    QTRY_VERIFY(a.node->bridge()->state() != BridgeState::online);
    QVERIFY(!a.node->lanLooksBlocked());
    AppLog::resetForTesting();
    a.advance(2'000);
    QVERIFY(!logged(heardNotice));
    QVERIFY(!logged(blockedNotice));
  }

  void relayRosterAndBlockedLanNotice() {
    relaytest::RelayTestServer server;
    QVERIFY(server.start());
    auto ids = ticktest::orderedIdentities(QStringLiteral("An"), QString());
    TickNode a(NodeOptions{.name = QStringLiteral("An"), .fakeDiscovery = true, .bridgePort = server.port()},
               std::move(ids.first));
    a.start();
    QTRY_VERIFY(a.node->bridge() && a.node->bridge()->state() == BridgeState::online);
    // The client tells of its change on the loop's next turn, after its state has moved.
    QTRY_VERIFY(logged(QStringLiteral("Máy trung chuyển: online")));
    QVERIFY(a.node->lanLooksBlocked());
    a.advance(2'000);
    QVERIFY(logged(blockedNotice));

    // A peer with an empty name comes online at the relay: named by its fingerprint.
    QSignalSpy changes(a.node.get(), &ChatNode::changes);
    TickNode b(NodeOptions{.name = QString(), .bridgePort = server.port()}, std::move(ids.second));
    b.start();
    QTRY_VERIFY(a.peer(b.id()) && a.peer(b.id())->onBridge);
    QCOMPARE(a.peer(b.id())->contact().name, identity::fingerprint(b.id()));
    QVERIFY(a.peer(b.id())->online());
    QTRY_VERIFY(changes.count() >= 1);  // the node posts its changes

    // The lower id dials it through the relay on its next tick; the peer accepts the
    // relayed channel.
    QVERIFY(a.id() < b.id());
    a.advance(2'000);
    QTRY_VERIFY(a.peer(b.id())->connected() && b.peer(a.id()) && b.peer(a.id())->connected());
    QVERIFY(b.peer(a.id())->channel->transport()->viaRelay());
    QVERIFY(!b.peer(a.id())->channel->outgoing());

    // The LAN is heard: the notice goes away once, at info level.
    hear(*a.node, announcementOf(lowId, 4000, QStringLiteral("Chi")));
    QVERIFY(!a.node->lanLooksBlocked());
    a.advance(2'000);
    QVERIFY(logged(heardNotice));

    // The peer leaves the relay: no longer onBridge.
    QCoro::waitFor(b.node->stop());
    QTRY_VERIFY(!a.peer(b.id())->onBridge);

    // Turning the relay off clears every mark.
    AppSettings off = a.node->settings();
    off.bridgeEnabled = false;
    QCoro::waitFor(a.node->applySettings(off));
    QVERIFY(!a.node->bridge());
    for (const auto& entry : a.node->peerTable()) QVERIFY(!entry.second->onBridge);
  }
};

QTEST_GUILESS_MAIN(TestNodePresence)
#include "test_node_presence.moc"

}  // namespace test_node_presence
