// LAN discovery across processes on a real network stack. The test builds its own
// network (netns_lab.h): one namespace holding a bridge and three namespaces, each joined
// to the bridge by a veth pair, all created here with unique names and always removed. It
// starts the discovery probe in each of the three and checks that every probe hears the
// others by UDP and by multicast DNS, that a stopped one is heard leaving, and that the
// namespaces have no link to anything outside them. Nothing runs in the machine's own
// network namespace: the veth pairs are created inside the namespaces, and the probe
// itself refuses to run in the namespace of process 1.
#include <QCryptographicHash>
#include <QFileInfo>
#include <QtTest>

#include "netns_lab.h"

namespace test_discovery_netns {

namespace {

using netns_lab::Probe;

constexpr int probeCount = 3;
constexpr int waitMs = 20000;

bool heard(const Probe& probe, const QString& way, const Probe& other, bool bye) {
  return probe.said(QStringLiteral("heard %1 %2 %3 %4 %5 %6")
                        .arg(way, other.id, other.address, QString::number(other.port), bye ? "1" : "0", other.name));
}

}  // namespace

class TestDiscoveryNetns : public QObject {
  Q_OBJECT

 private:
  netns_lab::Lab _lab{QStringLiteral("tsdisc-")};

 private Q_SLOTS:
  void initTestCase() {
    if (auto why = _lab.unavailable()) QSKIP(qPrintable(*why + QStringLiteral("; skipped")));
    QVERIFY2(QFileInfo::exists(QStringLiteral(TESSARO_DISCOVERY_PROBE)), TESSARO_DISCOVERY_PROBE);
  }
  void init() { _lab.begin(); }
  void cleanup() {
    const QStringList left = _lab.end();
    QVERIFY2(left.isEmpty(), qPrintable("left behind: " + left.join(' ')));
  }

  void probesHearEachOtherAndTheGoodbye() {
    // The network: a bridge in a namespace of its own, and one veth pair per probe,
    // created inside the namespaces (never in the machine's own).
    QVERIFY2(!_lab.addBridge(), "bridge namespace");
    for (int i = 1; i <= probeCount; ++i) {
      auto probe = std::make_unique<Probe>();
      probe->ns = _lab.run() + QString::number(i);
      probe->address = QStringLiteral("10.231.7.%1").arg(i + 1);
      probe->port = 40000 + i;
      probe->name = QStringLiteral("Máy %1").arg(i);
      probe->id = QString::fromLatin1(
          QCryptographicHash::hash((_lab.run() + QString::number(i)).toUtf8(), QCryptographicHash::Sha1).toHex());
      if (auto e = _lab.addMember(*probe, i)) QFAIL(qPrintable(*e));
      _lab.probes.push_back(std::move(probe));
    }

    // Nothing in these namespaces reaches outside: each probe has its loopback and its
    // veth end, whose peer is a port of the bridge; the bridge has nothing else.
    QStringList bridgeLinks = _lab.linkNames(_lab.bridgeNs());
    bridgeLinks.sort();
    QCOMPARE(bridgeLinks, (QStringList{"br0", "lo", "p1", "p2", "p3"}));
    for (const auto& p : _lab.probes) {
      QStringList names;
      for (const QString& line : _lab.linkLines(p->ns)) {
        names << netns_lab::Lab::linkName(line);
        if (netns_lab::Lab::linkName(line) == "eth0")
          QVERIFY2(line.contains("link-netns " + _lab.bridgeNs()), qPrintable(line));
      }
      QCOMPARE(names, (QStringList{"lo", "eth0"}));
    }

    for (const auto& p : _lab.probes) {
      _lab.start(*p, QStringLiteral(TESSARO_DISCOVERY_PROBE),
                 {"--id", p->id, "--port", QString::number(p->port), "--name", p->name, "--tick-ms", "500",
                  "--max-seconds", "90"});
    }
    for (const auto& p : _lab.probes) {
      QVERIFY2(p->process->waitForStarted(5000), qPrintable(p->process->errorString()));
    }

    // Each probe announces only through its own veth address, and hears itself.
    for (const auto& p : _lab.probes) {
      const QString started = QStringLiteral("started %1 %2").arg(p->id, p->address);
      QVERIFY2(QTest::qWaitFor([&] { return p->said(started); }, waitMs), qPrintable(_lab.report()));
    }
    const bool allHeard = QTest::qWaitFor(
        [&] {
          for (const auto& p : _lab.probes) {
            if (!p->said("self udp") || !p->said("self mdns")) return false;
            for (const auto& other : _lab.probes) {
              if (other == p) continue;
              if (!heard(*p, "udp", *other, false) || !heard(*p, "mdns", *other, false)) return false;
            }
          }
          return true;
        },
        waitMs);
    QVERIFY2(allHeard, qPrintable(_lab.report()));
    for (const auto& p : _lab.probes)
      for (const QString& line : p->lines)
        QVERIFY2(!line.startsWith("heard") || !line.contains(" " + p->id + " "), qPrintable("heard itself: " + line));

    // The traffic went through the bridge.
    for (int i = 1; i <= probeCount; ++i)
      QVERIFY(_lab.counter(_lab.bridgeNs(), QStringLiteral("p%1").arg(i), "tx_packets").toLongLong() > 0);

    // The last probe stops: it says goodbye both ways and ends its stream.
    Probe& leaving = *_lab.probes.back();
    leaving.process->write("stop\n");
    QVERIFY2(leaving.process->waitForFinished(waitMs), qPrintable(_lab.report()));
    QCOMPARE(leaving.process->exitCode(), 0);
    QVERIFY(leaving.said("closed"));
    QVERIFY(leaving.said("stopped"));
    const bool goodbyes = QTest::qWaitFor(
        [&] {
          for (int i = 0; i + 1 < probeCount; ++i)
            if (!heard(*_lab.probes[i], "udp", leaving, true) || !heard(*_lab.probes[i], "mdns", leaving, true))
              return false;
          return true;
        },
        waitMs);
    QVERIFY2(goodbyes, qPrintable(_lab.report()));

    // A restart on a real stack: the first probe rebuilds its sockets and is heard again.
    Probe& first = *_lab.probes.front();
    Probe& second = *_lab.probes[1];
    second.lines.clear();
    first.process->write("restart\n");
    QVERIFY2(QTest::qWaitFor([&] { return first.said("restarted"); }, waitMs), qPrintable(_lab.report()));
    QVERIFY2(QTest::qWaitFor([&] { return heard(second, "udp", first, false) && heard(second, "mdns", first, false); },
                             waitMs),
             qPrintable(_lab.report()));
  }
};

QTEST_GUILESS_MAIN(TestDiscoveryNetns)
#include "test_discovery_netns.moc"

}  // namespace test_discovery_netns
