// Group floods from a peer that is in after a valid hello: a member asking again and again
// for what makes the node send much (the whole window, lists, documents), and a stranger
// inviting the node into group after group of 512 members. What the node sends the flooding
// peer stays within its budget, the excess is logged once, and an honest peer's pings are
// all answered meanwhile (counted, not timed: the round trip is measured in bench_groups).
#include <QHash>
#include <QTest>

#include "group_wire.h"
#include "json.h"
#include "node/chat_node_groups.h"
#include "node_harness.h"
#include "peer_links.h"
#include "scripted_peer.h"
#include "store/app_log.h"
#include "test_ids.h"

namespace test_group_floods {

using grouptest::messageBody;
using grouptest::signMessageBody;
using grouptest::wire;
using nodetest::linkUp;
using nodetest::NodeHarness;
using nodetest::ScriptedPeer;
using nodetest::TestNode;

namespace {

constexpr int kWaitMs = 120'000;

Json kind(const char* t) {
  Json m = Json::object();
  m["t"] = t;
  return m;
}

// A made-up member id (40 lower-case hexadecimal characters).
QString fakeMember() { return QString(newId()).remove(u'-').left(32) + QStringLiteral("00000000"); }

// Members: the signer, the node and `fakes` others.
GroupMembers membersOf(const Identity& signer, const TestNode& node, int fakes) {
  GroupMembers members;
  members.insertOrAssign(signer.id(), signer.name());
  members.insertOrAssign(node.id(), QStringLiteral("An"));
  for (int i = 0; i < fakes; ++i) members.insertOrAssign(fakeMember(), QStringLiteral("Người %1").arg(i));
  return members;
}

// The bytes of every control message the peer received on all its links.
qint64 bytesReceived(const ScriptedPeer& peer) {
  qint64 total = 0;
  for (const auto& link : peer.links())
    for (const Json& m : link->received) total += qint64(m.dump().size());
  return total;
}

qint64 largestReceived(const ScriptedPeer& peer) {
  qint64 largest = 0;
  for (const auto& link : peer.links())
    for (const Json& m : link->received) largest = std::max(largest, qint64(m.dump().size()));
  return largest;
}

int receivedOfType(const ScriptedPeer& peer, const QString& type) {
  int n = 0;
  for (const auto& link : peer.links())
    for (const Json& m : link->received)
      if (json::getString(m, "t") == type) ++n;
  return n;
}

// Pings from the honest peer, one each `every` messages of the flood; all of them must be
// answered.
struct HonestPings {
  ScriptedPeer& peer;
  int sent = 0;
  void ping() {
    peer.send(kind("ping"));
    ++sent;
  }
  bool allAnswered() const { return peer.waitForType(QStringLiteral("pong"), sent, kWaitMs); }
};

QString postponed(const ScriptedPeer& peer) {
  return QStringLiteral("Hoãn phần đồng bộ nhóm gửi cho ") + peer.fingerprint();
}

}  // namespace

class TestGroupFloods : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() { AppLog::resetForTesting(); }

  // A member of a group of 512 with 500 stored messages sends as many requests as its
  // allowance lets it, each asking for far more than the budget: the node sends it at most
  // the budget (and the one message a fresh window always lets through, and the short
  // messages that are only counted), logs the postponement once, and answers every ping of
  // an honest peer. A "have" longer than the window is not a member's and gets no answer.
  void requestFloodsAreBounded_data() {
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("answer");  // the kind answered, "" for none
    // The answers would pass the budget (lists coalesce while the resend that carries them
    // runs, so they stay below it by themselves).
    QTest::addColumn<bool>("pastBudget");
    QTest::newRow("gsync, empty have: the whole window") << QStringLiteral("gsync") << QStringLiteral("gmsg") << true;
    QTest::newRow("gsync asking back: lists") << QStringLiteral("gsync-req") << QStringLiteral("gsync") << false;
    QTest::newRow("ginfo-req: documents") << QStringLiteral("ginfo-req") << QStringLiteral("ginfo") << true;
    QTest::newRow("gsyncd of an older version: documents and lists")
        << QStringLiteral("gsyncd") << QStringLiteral("ginfo") << true;
    QTest::newRow("ginfo of an older version: documents") << QStringLiteral("ginfo") << QStringLiteral("ginfo") << true;
    QTest::newRow("gsync, have longer than the window") << QStringLiteral("gsync-long") << QString() << false;
  }
  void requestFloodsAreBounded() {
    QFETCH(QString, request);
    QFETCH(QString, answer);
    QFETCH(bool, pastBudget);
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    ScriptedPeer p(QStringLiteral("Phúc"), &h.clock());
    ScriptedPeer q(QStringLiteral("Quân"), &h.clock());
    QVERIFY(linkUp(a, p));
    QVERIFY(linkUp(a, q));

    // P's group: 512 members, a second version, 500 messages of 2,000 characters.
    const QString gid = newId();
    const GroupMembers members = membersOf(p.identity(), a, 510);
    const Group v1 =
        NodeHarness::run(Group::create(p.identity(), p.id(), gid, members, QStringLiteral("Lũ"), std::nullopt, 1));
    const Group v2 =
        NodeHarness::run(Group::create(p.identity(), p.id(), gid, members, QStringLiteral("Lũ 2"), std::nullopt, 2));
    p.send(wire("ginfo", v1.env()));
    p.send(wire("ginfo", v2.env()));
    QVERIFY(NodeHarness::waitUntil([&] { return a->groups().group(gid) && a->groups().group(gid)->version() == 2; },
                                   kWaitMs));
    constexpr int stored = GroupChat::syncWindow;
    QStringList ids;
    for (int i = 0; i < stored; ++i) {
      ids << newId();
      p.send(wire("gmsg", signMessageBody(p.identity(), messageBody(gid, ids.last(), p.id(), QString(2000, u'x')))));
    }
    QVERIFY(p.waitForType(QStringLiteral("gack"), stored, kWaitMs));
    QVERIFY(NodeHarness::waitUntil([&] { return a->groups().runningResends() == 0; }, kWaitMs));
    // A new minute: the allowance is full again and the budget's window fresh.
    h.clock().advance(GroupChat::catchUpWindowMs);
    QVERIFY(p.roundTrip(kWaitMs));
    QVERIFY(NodeHarness::waitUntil([&] { return a->groups().runningResends() == 0; }, kWaitMs));
    const qint64 before = bytesReceived(p);
    QHash<QString, int> answersBefore;
    for (const char* kind : {"gmsg", "gsync", "ginfo"})
      answersBefore.insert(QLatin1String(kind), receivedOfType(p, QLatin1String(kind)));

    Json ask = Json::object();
    if (request.startsWith(u"gsync") && request != u"gsyncd") {
      ask["t"] = "gsync";
      ask["gid"] = json::toStd(gid);
      ask["have"] = Json::array();
      if (request == u"gsync-req") {
        for (const QString& id : ids) ask["have"].push_back(json::toStd(id));
        ask["req"] = true;
      }
      if (request == u"gsync-long")
        for (int i = 0; i <= GroupChat::syncWindow; ++i) ask["have"].push_back(json::toStd(newId()));
    } else if (request == u"ginfo-req") {
      ask["t"] = "ginfo-req";
      ask["gid"] = json::toStd(gid);
    } else if (request == u"gsyncd") {
      ask["t"] = "gsyncd";
      ask["gid"] = json::toStd(gid);
      ask["v"] = 1;
      ask["n"] = 0;
      ask["h"] = "0000000000000000";
    } else {
      ask = wire("ginfo", v1.env());
    }

    // Within the allowance (full again, less the round trip above), with the last token left
    // for P's own round trip.
    const int requests = PeerState::maxTokens - 2;
    HonestPings honest{q};
    for (int i = 0; i < requests; ++i) {
      p.send(ask);
      if (i % 30 == 0) honest.ping();
    }
    QVERIFY(honest.allAnswered());
    QVERIFY(p.roundTrip(kWaitMs));
    QVERIFY(NodeHarness::waitUntil([&] { return a->groups().runningResends() == 0; }, kWaitMs));
    NodeHarness::settle();

    const qint64 sent = bytesReceived(p) - before;
    const qint64 bound = GroupChat::catchUpBytesPerWindow + largestReceived(p) +
                         qint64(requests + honest.sent) * GroupChat::smallGroupSend;
    QVERIFY2(sent <= bound, qPrintable(QStringLiteral("%1 bytes sent, bound %2").arg(sent).arg(bound)));
    if (!answer.isEmpty()) QVERIFY(receivedOfType(p, answer) > answersBefore.value(answer));
    if (pastBudget) {
      // The node did answer up to its budget, and put the rest off with one line.
      QVERIFY2(sent > GroupChat::catchUpBytesPerWindow / 2, qPrintable(QString::number(sent)));
      QCOMPARE(NodeHarness::logCount(postponed(p)), 1);
    }
    if (answer.isEmpty()) {
      // Nothing answers the dropped request. A "gsync" of the node's own (its catch-up pass,
      // due once the clock moved on) may come at any time and answers nothing.
      for (const QString& kind : answersBefore.keys())
        if (kind != QLatin1String("gsync")) QCOMPARE(receivedOfType(p, kind), answersBefore.value(kind));
      QCOMPARE(NodeHarness::logCount(postponed(p)), 0);
    }
    QCOMPARE(NodeHarness::logCount(postponed(q)), 0);
  }

  // A stranger invites the node into more groups of 512 members than one person may bring:
  // the node takes in the bound, refuses the rest with one log line, enters at most its
  // share of members in the peer table, and what it sends the stranger over new links
  // (each brings the full exchange of every shared group) stays within the budget, while an
  // honest peer's pings are all answered.
  void groupsFromOneStrangerAreBounded() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    ScriptedPeer s(QStringLiteral("Sói"), &h.clock());
    ScriptedPeer q(QStringLiteral("Quân"), &h.clock());
    QVERIFY(linkUp(a, s));
    QVERIFY(linkUp(a, q));
    const qsizetype peersBefore = a->peers().size();

    const int offered = GroupChat::maxGroupsPerInviter + 10;
    QStringList sent;
    HonestPings honest{q};
    for (int i = 0; i < offered; ++i) {
      const Group g = NodeHarness::run(Group::create(s.identity(), s.id(), newId(), membersOf(s.identity(), a, 510),
                                                     QStringLiteral("Nhóm %1").arg(i), std::nullopt, 1));
      s.send(wire("ginfo", g.env()));
      sent << g.id();
      honest.ping();
    }
    QVERIFY(honest.allAnswered());
    QVERIFY(s.roundTrip(kWaitMs));
    NodeHarness::settle();

    int taken = 0;
    for (const QString& gid : sent) taken += a->groups().group(gid).has_value() ? 1 : 0;
    QCOMPARE(taken, GroupChat::maxGroupsPerInviter);
    QCOMPARE(NodeHarness::logCount(QStringLiteral("Bỏ qua lời mời vào nhóm từ ") + s.id().left(8) +
                                   QStringLiteral(": đã nhận quá nhiều nhóm mới từ người này")),
             1);
    // Members entered for the stranger's groups: its share, not 50 times 511.
    const qsizetype entered = a->peers().size() - peersBefore;
    QVERIFY2(entered <= GroupChat::maxMemberEntriesPerInviter, qPrintable(QString::number(entered)));
    QVERIFY(entered >= GroupChat::maxMemberEntriesPerInviter / 2);

    // Every new link brings the documents of all shared groups (about 1.8 MB); three of them
    // within a minute ask for more than the budget.
    const qint64 before = bytesReceived(s);
    for (int i = 0; i < 3; ++i) {
      QVERIFY(s.connectTo(a.port()));
      // The link's whole exchange is over (or cut short by the budget) before the next one.
      QVERIFY(NodeHarness::waitUntil(
          [&] {
            return s.receivedOfType(QStringLiteral("gsync")).size() == GroupChat::maxGroupsPerInviter ||
                   NodeHarness::logCount(postponed(s)) > 0;
          },
          kWaitMs));
      QVERIFY(s.roundTrip(kWaitMs));
      honest.ping();
      QVERIFY(honest.allAnswered());
    }
    NodeHarness::settle();
    const qint64 sentToStranger = bytesReceived(s) - before;
    QVERIFY2(sentToStranger <= GroupChat::catchUpBytesPerWindow + largestReceived(s) +
                                   qint64(3 * (GroupChat::maxGroupsPerInviter + 2)) * GroupChat::smallGroupSend,
             qPrintable(QString::number(sentToStranger)));
    QVERIFY(receivedOfType(s, QStringLiteral("ginfo")) > GroupChat::maxGroupsPerInviter);
    QCOMPARE(NodeHarness::logCount(postponed(s)), 1);
  }
};

QTEST_GUILESS_MAIN(TestGroupFloods)
#include "test_group_floods.moc"

}  // namespace test_group_floods
