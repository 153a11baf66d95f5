// One peer floods a node with control messages while another talks to it: the flood loses
// what passes its own allowance, the other peer's messages are all handled at once, and the
// warning about the dropped messages is written at most once a second for the flooding
// peer, with the number dropped, so the flood cannot push the rest of the log out.
#include <QRegularExpression>
#include <QTest>
#include <QUuid>
#include <algorithm>

#include "json.h"
#include "node_harness.h"
#include "peer_links.h"
#include "scripted_peer.h"
#include "store/app_log.h"

namespace test_node_flood {

using nodetest::linkUp;
using nodetest::NodeHarness;
using nodetest::ScriptedPeer;
using nodetest::TestNode;

namespace {

Json ping() {
  Json m = Json::object();
  m["t"] = "ping";
  return m;
}

Json text(const QString& id, int n) {
  Json m = Json::object();
  m["t"] = "msg";
  m["id"] = json::toStd(id);
  m["text"] = json::toStd(QStringLiteral("tin %1").arg(n));
  return m;
}

QString warningOf(const ScriptedPeer& peer) {
  return QStringLiteral("Bỏ bớt tin điều khiển từ ") + peer.fingerprint() + QStringLiteral(": quá nhiều");
}

// The warning lines about that peer and the counts they give.
QList<int> warnedCounts(const ScriptedPeer& peer) {
  static const QRegularExpression count(QStringLiteral(": quá nhiều \\((\\d+) tin\\)$"));
  QList<int> counts;
  for (const QString& line : AppLog::recent()) {
    if (!line.contains(warningOf(peer))) continue;
    const QRegularExpressionMatch match = count.match(line);
    counts.append(match.hasMatch() ? match.captured(1).toInt() : -1);
  }
  return counts;
}

bool logEndsWith(const QString& text) {
  const QStringList lines = AppLog::recent();
  return std::any_of(lines.begin(), lines.end(), [&](const QString& line) { return line.endsWith(text); });
}

int sum(const QList<int>& values) {
  int total = 0;
  for (int v : values) total += v;
  return total;
}

}  // namespace

class TestNodeFlood : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() { AppLog::resetForTesting(); }

  void aFloodDoesNotSlowTheOtherPeer() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    ScriptedPeer flood(QStringLiteral("Lũ"), &h.clock());
    ScriptedPeer calm(QStringLiteral("Bình"), &h.clock());
    QVERIFY(linkUp(a, flood));
    QVERIFY(linkUp(a, calm));
    AppLog::info(QStringLiteral("trước cơn lũ"));

    // Within one second (the clock stands still): 6,000 pings from one peer, and between
    // them 300 texts from the other.
    const int floods = 6'000;
    const int texts = 300;
    QStringList ids;
    for (int i = 0; i < floods; ++i) {
      flood.send(ping());
      if (i % (floods / texts) == 0) {
        ids.append(QUuid::createUuid().toString(QUuid::WithoutBraces));
        calm.send(text(ids.back(), ids.size()));
      }
    }
    QCOMPARE(ids.size(), texts);
    QVERIFY(calm.waitForType(QStringLiteral("ack"), texts, 60'000));
    QVERIFY(flood.waitForType(QStringLiteral("pong"), PeerState::maxTokens, 60'000));
    PeerPtr flooder = a->peer(flood.id());
    QVERIFY(NodeHarness::waitUntil([&] { return flooder->channel->receiveCounter() >= quint64(floods); }, 60'000));
    NodeHarness::settle(50);

    // The other peer lost nothing and spent only its own allowance.
    QCOMPARE(calm.receivedOfType(QStringLiteral("ack")).size(), texts);
    const ChatStore::ChatList* stored = a->store().items(calm.id());
    QVERIFY(stored);
    QCOMPARE(stored->size(), qsizetype(texts));
    QCOMPARE(a->peer(calm.id())->tokens, PeerState::maxTokens - texts);
    QCOMPARE(NodeHarness::logCount(warningOf(calm)), 0);

    // The flood: its allowance answered, the rest dropped; one line at once...
    QCOMPARE(flood.receivedOfType(QStringLiteral("pong")).size(), PeerState::maxTokens);
    QCOMPARE(warnedCounts(flood), QList<int>{1});
    // ...and one with the rest at the end of the second, then nothing more.
    h.clock().advance(999);
    QCOMPARE(warnedCounts(flood).size(), 1);
    h.clock().advance(1);
    QCOMPARE(warnedCounts(flood), (QList<int>{1, floods - PeerState::maxTokens - 1}));
    h.clock().advance(10'000);
    QCOMPARE(warnedCounts(flood).size(), 2);
    QVERIFY(logEndsWith(QStringLiteral(" INFO trước cơn lũ")));
  }

  // A flood over several seconds: each second gives at most one line, and the lines count
  // every message dropped.
  void aLongFloodWritesOneLineASecond() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    ScriptedPeer flood(QStringLiteral("Lũ"), &h.clock());
    QVERIFY(linkUp(a, flood));
    PeerPtr flooder = a->peer(flood.id());
    AppLog::info(QStringLiteral("trước cơn lũ"));

    int sent = 0;
    const int steps = 40;  // 4 s in steps of 100 ms
    for (int step = 0; step < steps; ++step) {
      for (int i = 0; i < 400; ++i, ++sent) flood.send(ping());
      QVERIFY(NodeHarness::waitUntil([&] { return flooder->channel->receiveCounter() >= quint64(sent); }, 60'000));
      h.clock().advance(100);
    }
    h.clock().advance(1'000);
    NodeHarness::settle(50);
    const int answered = flood.receivedOfType(QStringLiteral("pong")).size();
    QVERIFY(answered >= PeerState::maxTokens);
    const QList<int> counts = warnedCounts(flood);
    QVERIFY2(counts.size() <= steps / 10 + 2, qPrintable(QStringLiteral("%1 lines").arg(counts.size())));
    QVERIFY(!counts.contains(-1));
    QCOMPARE(sum(counts), sent - answered);
    QVERIFY(logEndsWith(QStringLiteral(" INFO trước cơn lũ")));
  }
};

QTEST_GUILESS_MAIN(TestNodeFlood)
#include "test_node_flood.moc"

}  // namespace test_node_flood
