// The node's 2-second tick on injected clocks: LAN presence expiry, the keep-alive ping
// and the close of a silent channel, who dials whom and how often, and the spreading of
// group synchronisation. Real channels run between two nodes on 127.0.0.1.
#include <QSignalSpy>
#include <QtTest>

#include "heard_announcement.h"
#include "node/chat_node.h"
#include "store/app_log.h"
#include "store_fixture.h"
#include "tick_node_fixture.h"

namespace test_node_tick {

using ticktest::announcementOf;
using ticktest::NodeOptions;
using ticktest::TickNode;

namespace {

// Sorts before and after any generated id (in practice).
const QString lowId = QStringLiteral("0000000000000000000000000000000000000001");
const QString highId = QStringLiteral("ffffffffffffffffffffffffffffffffffffffff");

bool logged(const QString& text) {
  for (const QString& line : AppLog::recent())
    if (line.endsWith(QLatin1Char(' ') + text)) return true;
  return false;
}

// Two started nodes, `low` dialled by... itself: the lower id dials the higher one.
struct Pair {
  // `lowDraw`: the low node's draw of the group-synchronisation jitter.
  explicit Pair(std::function<double()> lowDraw = {}) {
    auto ids = ticktest::orderedIdentities(QStringLiteral("An"), QStringLiteral("Bình"));
    low = std::make_unique<TickNode>(
        NodeOptions{.name = QStringLiteral("An"), .fakeDiscovery = true, .randomDraw = std::move(lowDraw)},
        std::move(ids.first));
    high = std::make_unique<TickNode>(NodeOptions{.name = QStringLiteral("Bình")}, std::move(ids.second));
    low->start();
    high->start();
  }
  // The low node hears the high one and dials it.
  bool connect() {
    hear(*low->node, announcementOf(high->id(), high->node->port()));
    return QTest::qWaitFor(
        [&] {
          PeerPtr a = low->peer(high->id());
          PeerPtr b = high->peer(low->id());
          return a && a->connected() && b && b->connected();
        },
        10'000);
  }
  ChannelPtr lowChannel() const { return low->peer(high->id())->channel; }
  std::unique_ptr<TickNode> low;
  std::unique_ptr<TickNode> high;
};

}  // namespace

class TestNodeTick : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() { AppLog::resetForTesting(); }

  // ---- LAN presence ----

  void presenceExpiresAtTwentySeconds_data() {
    QTest::addColumn<qint64>("offset");  // when the announcement arrives after a tick
    QTest::addColumn<bool>("presentAtTwenty");
    QTest::newRow("19.9 s old at the tick") << qint64(100) << true;
    QTest::newRow("exactly 20 s old at the tick") << qint64(0) << false;
  }

  void presenceExpiresAtTwentySeconds() {
    QFETCH(qint64, offset);
    QFETCH(bool, presentAtTwenty);
    TickNode n(NodeOptions{.recordDials = true, .fakeDiscovery = true});
    n.start();
    n.advance(offset, offset);
    hear(*n.node, announcementOf(lowId, 4321));
    PeerPtr p = n.peer(lowId);
    QVERIFY(p && p->online());
    n.advance(20'000 - offset);
    QCOMPARE(p->online(), presentAtTwenty);
    QCOMPARE(p->lastHeard.has_value(), presentAtTwenty);
    QCOMPARE(p->address.has_value(), presentAtTwenty);
    QCOMPARE(p->port.has_value(), presentAtTwenty);
    QSignalSpy changes(n.node.get(), &ChatNode::changes);
    n.advance(2'000);
    QVERIFY(!p->online());
    QVERIFY(!p->address && !p->port);
    // Forgetting the address is one change, on the tick that forgot it only.
    QTRY_COMPARE(changes.count(), presentAtTwenty ? 1 : 0);
    QCOMPARE(n.dials.size(), 0);  // the own id sorts after the peer's: no dial
  }

  // ---- keep-alive ----

  void silentChannelIsPingedThenClosed() {
    Pair pair;
    QVERIFY(pair.connect());
    TickNode& a = *pair.low;
    ChannelPtr channel = pair.lowChannel();
    const qint64 connectedAt = channel->lastReceived();
    // The high node's clock stands still: it sends nothing but answers.
    a.advance(30'000);
    QCOMPARE(channel->lastReceived(), connectedAt);  // 30 s of silence: no ping yet
    a.advance(2'000);
    // The ping of the first tick past 30 s is answered: the silence is over.
    QTRY_COMPARE(channel->lastReceived(), a.clock.monotonicMs());
    const qint64 pongAt = channel->lastReceived();
    QVERIFY(!channel->closed());

    // Now the peer cannot answer (the loop does not run): 90 s keep it, past 90 s closes it.
    a.advance(90'000, 2'000, false);
    QCOMPARE(a.clock.monotonicMs() - pongAt, 90'000);
    QVERIFY(!channel->closed());
    QVERIFY(!logged(QStringLiteral("Đóng kết nối im lặng với Bình")));
    a.advance(2'000, 2'000, false);
    QVERIFY(channel->closed());
    QVERIFY(logged(QStringLiteral("Đóng kết nối im lặng với Bình")));
    QTRY_VERIFY(!pair.high->peer(a.id())->connected());
    QTRY_VERIFY(!a.peer(pair.high->id())->connected());
  }

  void failedPingClosesTheChannel() {
    Pair pair;
    QVERIFY(pair.connect());
    TickNode& a = *pair.low;
    ChannelPtr channel = pair.lowChannel();
    a.advance(30'000, 2'000, false);
    // The link dies under the channel; the next ping cannot be sent.
    channel->transport()->destroy();
    a.advance(2'000, 2'000, false);
    QTRY_VERIFY(channel->closed());
    bool found = false;
    for (const QString& line : AppLog::recent())
      if (line.contains(QStringLiteral(" Ping thất bại (Bình): ")) && line.endsWith(QStringLiteral(". Đóng kết nối.")))
        found = true;
    QVERIFY(found);
  }

  // ---- automatic dialling ----

  void onlyTheLowerIdDials_data() {
    QTest::addColumn<QString>("peerId");
    QTest::addColumn<int>("dials");
    // 20 s of announcements: the lower id dials at 0 s and again at 10 s (each failed).
    QTest::newRow("peer sorts after the own id") << highId << 2;
    QTest::newRow("peer sorts before the own id") << lowId << 0;
  }

  void onlyTheLowerIdDials() {
    QFETCH(QString, peerId);
    QFETCH(int, dials);
    TickNode n(NodeOptions{.recordDials = true, .fakeDiscovery = true});
    n.start();
    for (int i = 0; i < 10; ++i) {
      hear(*n.node, announcementOf(peerId, 4321));
      n.advance(2'000);
    }
    QCOMPARE(n.dials.size(), dials);
    if (dials) {
      QCOMPARE(n.dials.first().first, QHostAddress(QHostAddress::LocalHost));
      QCOMPARE(n.dials.first().second, quint16(4321));
      QCOMPARE(n.dialTimeouts.first(), ChatNode::connectTimeoutRecentMs);
    }
  }

  void higherIdWithPendingTextDialsEveryTenSeconds() {
    TickNode n(NodeOptions{.recordDials = true, .fakeDiscovery = true});
    n.start();
    n.node->store().insertItem(lowId, storefixture::item(storefixture::uuid(1), lowId, n.clock.nowMs(),
                                                         QStringLiteral("chào"), MessageStatus::pending));
    QList<qint64> dialTimes;
    const qint64 t0 = n.clock.monotonicMs();
    for (int i = 0; i <= 10; ++i) {  // an announcement every 2 s, as discovery sends them
      const qsizetype before = n.dials.size();
      hear(*n.node, announcementOf(lowId, 4321));
      n.advance(2'000);
      Q_UNUSED(before);
    }
    Q_UNUSED(t0);
    // Dials at 0 s, 10 s and 20 s; every failed one forgets the address until the next
    // announcement, and the tick dials no sooner than 10 s after the previous dial.
    QCOMPARE(n.dials.size(), 3);
    PeerPtr p = n.peer(lowId);
    QVERIFY(p->lastDial);
    QCOMPARE(*p->lastDial, t0 + 20'000);
  }

  // ---- group synchronisation ----

  void groupSyncDelay_data() {
    QTest::addColumn<int>("open");
    QTest::addColumn<double>("r");
    QTest::addColumn<qint64>("delay");
    QTest::newRow("one link, r = 0: 60 %") << 1 << 0.0 << qint64(18'900);
    QTest::newRow("one link, r = 0.5") << 1 << 0.5 << qint64(31'500);
    QTest::newRow("one link, r near 1: 140 %") << 1 << 0.999999 << qint64(44'100);
    QTest::newRow("no link") << 0 << 0.5 << qint64(30'000);
    QTest::newRow("10 links") << 10 << 0.5 << qint64(45'000);
    QTest::newRow("20 links") << 20 << 0.5 << qint64(60'000);
    QTest::newRow("20 links, r = 0") << 20 << 0.0 << qint64(36'000);
    QTest::newRow("179 links") << 179 << 0.5 << qint64(298'500);
    QTest::newRow("180 links: the cap") << 180 << 0.5 << qint64(300'000);
    QTest::newRow("1000 links, r = 0") << 1000 << 0.0 << qint64(180'000);
    QTest::newRow("1000 links, r near 1") << 1000 << 0.999999 << qint64(420'000);
  }

  void groupSyncDelay() {
    QFETCH(int, open);
    QFETCH(double, r);
    QFETCH(qint64, delay);
    QCOMPARE(chat_node::groupSyncDelayFor(open, r), delay);
  }

  void groupSyncIsScheduledOnlyWithGroups() {
    Pair pair([] { return 0.0; });
    const Group g = storefixture::group(7, pair.low->id());
    pair.low->node->store().putGroup(g);
    QVERIFY(pair.connect());
    PeerPtr atLow = pair.low->peer(pair.high->id());
    PeerPtr atHigh = pair.high->peer(pair.low->id());
    QVERIFY(!atLow->nextGroupSync);
    pair.low->advance(2'000);
    // First pass: scheduled at 60 % of 31.5 s (one open channel), nothing started yet.
    QVERIFY(atLow->nextGroupSync);
    const qint64 first = pair.low->clock.monotonicMs() + 18'900;
    QCOMPARE(*atLow->nextGroupSync, first);
    pair.low->advance(18'000);
    QCOMPARE(*atLow->nextGroupSync, first);  // 0.9 s in the future at this tick: left alone
    pair.low->advance(2'000);                // past due on the next tick: rescheduled
    QCOMPARE(*atLow->nextGroupSync, pair.low->clock.monotonicMs() + 18'900);
    // Without a stored group nothing is ever scheduled.
    pair.high->advance(20'000, 2'000);
    QVERIFY(!atHigh->nextGroupSync);
  }

  void tickCountsEveryTwoSeconds() {
    TickNode n;
    n.start();
    n.advance(29'999, 1'000);
    QCOMPARE(n.node->tickCount(), 14);
    n.advance(1, 1);
    QCOMPARE(n.node->tickCount(), 15);
    QVERIFY(QCoro::waitFor([&]() -> QCoro::Task<bool> {
      co_await n.node->stop();
      co_return true;
    }()));
    n.advance(10'000);
    QCOMPARE(n.node->tickCount(), 15);  // stopped: no more ticks
  }
};

QTEST_GUILESS_MAIN(TestNodeTick)
#include "test_node_tick.moc"

}  // namespace test_node_tick
