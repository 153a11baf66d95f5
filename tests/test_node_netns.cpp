// Two chat nodes in two network namespaces on one bridge find each other by LAN discovery
// and connect with no address given; one leaving is seen leaving. The test builds its own
// network (netns_lab.h: a bridge in a namespace of its own, one veth pair per node,
// created inside the namespaces, never in the machine's own) with unique names and always
// removes it; the node probe refuses to run in the namespace of process 1.
#include <QFileInfo>
#include <QtTest>

#include "netns_lab.h"

namespace test_node_netns {

namespace {

using netns_lab::Probe;

constexpr int waitMs = 30000;

bool sees(const Probe& probe, const Probe& other, const QString& state) {
  for (const QString& line : probe.lines)
    if (line.startsWith(QStringLiteral("peer ") + other.id + ' ' + state)) return true;
  return false;
}

// The last line the probe printed about the other.
QString lastAbout(const Probe& probe, const Probe& other) {
  for (qsizetype i = probe.lines.size() - 1; i >= 0; --i)
    if (probe.lines[i].startsWith(QStringLiteral("peer ") + other.id + ' ')) return probe.lines[i];
  return {};
}

}  // namespace

class TestNodeNetns : public QObject {
  Q_OBJECT

 private:
  netns_lab::Lab _lab{QStringLiteral("tstick-")};

 private Q_SLOTS:
  void initTestCase() {
    if (auto why = _lab.unavailable()) QSKIP(qPrintable(*why + QStringLiteral("; skipped")));
    QVERIFY2(QFileInfo::exists(QStringLiteral(TESSARO_NODE_PROBE)), TESSARO_NODE_PROBE);
  }
  void init() { _lab.begin(); }
  void cleanup() {
    const QStringList left = _lab.end();
    QVERIFY2(left.isEmpty(), qPrintable("left behind: " + left.join(' ')));
  }

  void nodesFindEachOtherAndConnect() {
    QVERIFY2(!_lab.addBridge(), "bridge namespace");
    for (int i = 1; i <= 2; ++i) {
      auto probe = std::make_unique<Probe>();
      probe->ns = _lab.run() + QString::number(i);
      probe->address = QStringLiteral("10.231.9.%1").arg(i + 1);
      probe->name = QStringLiteral("Máy%1").arg(i);
      if (auto e = _lab.addMember(*probe, i)) QFAIL(qPrintable(*e));
      _lab.probes.push_back(std::move(probe));
    }
    // The namespaces reach nothing but each other through the bridge.
    QStringList bridgeLinks = _lab.linkNames(_lab.bridgeNs());
    bridgeLinks.sort();
    QCOMPARE(bridgeLinks, (QStringList{"br0", "lo", "p1", "p2"}));
    for (const auto& p : _lab.probes) QCOMPARE(_lab.linkNames(p->ns), (QStringList{"lo", "eth0"}));

    for (const auto& p : _lab.probes) {
      _lab.start(*p, QStringLiteral(TESSARO_NODE_PROBE), {"--name", p->name, "--max-seconds", "100"},
                 [](Probe& probe, const QString& line) {
                   if (line.startsWith(QStringLiteral("started "))) probe.id = line.section(' ', 1, 1);
                 });
    }
    for (const auto& p : _lab.probes) QVERIFY2(p->process->waitForStarted(5000), qPrintable(p->process->errorString()));
    for (const auto& p : _lab.probes)
      QVERIFY2(QTest::qWaitFor([&] { return !p->id.isEmpty(); }, waitMs), qPrintable(_lab.report()));

    Probe& a = *_lab.probes[0];
    Probe& b = *_lab.probes[1];
    // Discovery alone brings them together: each sees the other online and connected.
    QVERIFY2(QTest::qWaitFor([&] { return sees(a, b, "online connected") && sees(b, a, "online connected"); }, waitMs),
             qPrintable(_lab.report()));
    QVERIFY(lastAbout(a, b).endsWith(QStringLiteral(" Máy2")));
    QVERIFY(lastAbout(b, a).endsWith(QStringLiteral(" Máy1")));

    // The second leaves: the first sees it offline and unconnected.
    b.process->write("stop\n");
    QVERIFY2(b.process->waitForFinished(waitMs), qPrintable(_lab.report()));
    QCOMPARE(b.process->exitCode(), 0);
    QVERIFY(b.lines.contains(QStringLiteral("stopped")));
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                   return lastAbout(a, b).startsWith(QStringLiteral("peer ") + b.id +
                                                     QStringLiteral(" offline unconnected"));
                 },
                 waitMs),
             qPrintable(_lab.report()));
  }
};

QTEST_GUILESS_MAIN(TestNodeNetns)
#include "test_node_netns.moc"

}  // namespace test_node_netns
