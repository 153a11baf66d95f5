// LAN discovery across processes on a real network stack. The test builds its own
// network: one namespace holding a bridge and three namespaces, each joined to the
// bridge by a veth pair, all created here with unique names and always removed. It
// starts the discovery probe in each of the three and checks that every probe hears the
// others by UDP and by multicast DNS, that a stopped one is heard leaving, and that the
// namespaces have no link to anything outside them. Nothing runs in the machine's own
// network namespace: the veth pairs are created inside the namespaces, and the probe
// itself refuses to run in the namespace of process 1.
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QtTest>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

constexpr int probeCount = 3;
constexpr int waitMs = 20000;
const QString namespacePrefix = QStringLiteral("tsdisc-");

struct Probe {
  QString ns;
  QString id;
  QString address;
  int port = 0;
  QString name;
  std::unique_ptr<QProcess> process;
  QStringList lines;
  QByteArray partial;

  bool said(const QString& line) const { return lines.contains(line); }
  bool heard(const QString& way, const Probe& other, bool bye) const {
    return said(QStringLiteral("heard %1 %2 %3 %4 %5 %6")
                    .arg(way, other.id, other.address, QString::number(other.port), bye ? "1" : "0", other.name));
  }
};

}  // namespace

class TestDiscoveryNetns : public QObject {
  Q_OBJECT

 private:
  QString _ip;
  QString _run;  // this run's name prefix
  QString _bridgeNs;
  QStringList _namespaces;  // every namespace created, the bridge's included
  std::vector<std::unique_ptr<Probe>> _probes;

  // Runs ip with the arguments; gives its error output on failure.
  std::optional<QString> ip(const QStringList& args, QString* output = nullptr) {
    QProcess p;
    p.start(_ip, args);
    if (!p.waitForFinished(15000)) {
      p.kill();
      p.waitForFinished();
      return QStringLiteral("ip %1: timed out").arg(args.join(' '));
    }
    if (output) *output = QString::fromUtf8(p.readAllStandardOutput());
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
      return QStringLiteral("ip %1: %2").arg(args.join(' '), QString::fromUtf8(p.readAllStandardError()).trimmed());
    return std::nullopt;
  }

  QStringList linkLines(const QString& ns) {
    QString out;
    if (ip({"-n", ns, "-o", "link", "show"}, &out)) return {};
    return out.split('\n', Qt::SkipEmptyParts);
  }

  static QString linkName(const QString& line) {
    // "2: eth0@if3: <...>" -> "eth0"
    const QStringList parts = line.split(QStringLiteral(": "));
    return parts.size() > 1 ? parts[1].section('@', 0, 0) : QString();
  }

  QString readCounter(const QString& ns, const QString& device, const QString& counter) {
    QProcess p;
    p.start(_ip, {"netns", "exec", ns, "cat", QStringLiteral("/sys/class/net/%1/statistics/%2").arg(device, counter)});
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
  }

  // Namespaces left by an earlier run of this test that died before cleaning up.
  void removeStaleNamespaces() {
    QString out;
    if (ip({"netns", "list"}, &out)) return;
    for (const QString& line : out.split('\n', Qt::SkipEmptyParts)) {
      const QString name = line.section(' ', 0, 0);
      if (!name.startsWith(namespacePrefix)) continue;
      const QString pid = name.mid(namespacePrefix.size()).section('-', 0, 0);
      if (!pid.isEmpty() && !QFileInfo::exists(QStringLiteral("/proc/") + pid)) ip({"netns", "del", name});
    }
  }

  std::optional<QString> addNamespace(const QString& name) {
    if (auto error = ip({"netns", "add", name})) return error;
    _namespaces << name;
    return ip({"-n", name, "link", "set", "lo", "up"});
  }

  void startProbe(Probe& probe) {
    probe.process = std::make_unique<QProcess>();
    Probe* p = &probe;
    connect(probe.process.get(), &QProcess::readyReadStandardOutput, this, [p] {
      p->partial += p->process->readAllStandardOutput();
      qsizetype end;
      while ((end = p->partial.indexOf('\n')) >= 0) {
        p->lines << QString::fromUtf8(p->partial.left(end));
        p->partial.remove(0, end + 1);
      }
    });
    probe.process->setProcessChannelMode(QProcess::SeparateChannels);
    probe.process->start(_ip, {"netns", "exec", probe.ns, QStringLiteral(TESSARO_DISCOVERY_PROBE), "--id", probe.id,
                               "--port", QString::number(probe.port), "--name", probe.name, "--tick-ms", "500",
                               "--max-seconds", "90"});
  }

  QString report() const {
    QStringList out;
    for (const auto& p : _probes) {
      out << QStringLiteral("--- %1 (%2, %3)").arg(p->ns, p->address, p->id);
      out << p->lines;
      if (p->process) out << QString::fromUtf8(p->process->readAllStandardError());
    }
    return out.join('\n');
  }

 private Q_SLOTS:
  void initTestCase() {
    if (::geteuid() != 0) QSKIP("network namespaces need root; this test creates its own and is skipped");
    _ip = QStandardPaths::findExecutable(QStringLiteral("ip"));
    if (_ip.isEmpty()) _ip = QStandardPaths::findExecutable(QStringLiteral("ip"), {"/usr/sbin", "/sbin"});
    if (_ip.isEmpty()) QSKIP("the ip tool (iproute2) is not installed; network namespaces cannot be made");
    QVERIFY2(QFileInfo::exists(QStringLiteral(TESSARO_DISCOVERY_PROBE)), TESSARO_DISCOVERY_PROBE);
    removeStaleNamespaces();
    const QString probe = namespacePrefix + QString::number(::getpid()) + "-probe";
    if (auto error = ip({"netns", "add", probe}))
      QSKIP(qPrintable(QStringLiteral("ip netns is not available here: ") + *error));
    ip({"netns", "del", probe});
  }

  void init() {
    _run = namespacePrefix + QString::number(::getpid()) + '-' +
           QString::number(QRandomGenerator::global()->bounded(0x10000), 16) + '-';
    _bridgeNs = _run + "br";
    _namespaces.clear();
    _probes.clear();
  }

  void cleanup() {
    for (const auto& p : _probes) {
      if (!p->process || p->process->state() == QProcess::NotRunning) continue;
      p->process->closeWriteChannel();  // the probe stops when its input ends
      if (!p->process->waitForFinished(3000)) {
        p->process->kill();
        p->process->waitForFinished(3000);
      }
    }
    _probes.clear();
    for (const QString& ns : _namespaces) ip({"netns", "del", ns});
    QString out;
    ip({"netns", "list"}, &out);
    for (const QString& ns : _namespaces) QVERIFY2(!out.contains(ns), qPrintable("left behind: " + ns));
    _namespaces.clear();
  }

  void probesHearEachOtherAndTheGoodbye() {
    // The network: a bridge in a namespace of its own, and one veth pair per probe,
    // created inside the namespaces (never in the machine's own).
    QVERIFY2(!addNamespace(_bridgeNs), "bridge namespace");
    QVERIFY(!ip({"-n", _bridgeNs, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"}));
    QVERIFY(!ip({"-n", _bridgeNs, "link", "set", "br0", "up"}));
    for (int i = 1; i <= probeCount; ++i) {
      auto probe = std::make_unique<Probe>();
      probe->ns = _run + QString::number(i);
      probe->address = QStringLiteral("10.231.7.%1").arg(i + 1);
      probe->port = 40000 + i;
      probe->name = QStringLiteral("Máy %1").arg(i);
      probe->id = QString::fromLatin1(
          QCryptographicHash::hash((_run + QString::number(i)).toUtf8(), QCryptographicHash::Sha1).toHex());
      const QString port = QStringLiteral("p%1").arg(i);
      if (auto e = addNamespace(probe->ns)) QFAIL(qPrintable(*e));
      if (auto e = ip({"-n", probe->ns, "link", "add", "eth0", "type", "veth", "peer", "name", port, "netns", _bridgeNs}))
        QFAIL(qPrintable(*e));
      for (const QStringList& args : QList<QStringList>{
               {"-n", _bridgeNs, "link", "set", port, "master", "br0"},
               {"-n", _bridgeNs, "link", "set", port, "up"},
               {"-n", probe->ns, "addr", "add", probe->address + "/24", "dev", "eth0"},
               {"-n", probe->ns, "link", "set", "eth0", "up"},
               {"-n", probe->ns, "route", "add", "default", "dev", "eth0"}}) {
        if (auto e = ip(args)) QFAIL(qPrintable(*e));
      }
      _probes.push_back(std::move(probe));
    }

    // Nothing in these namespaces reaches outside: each probe has its loopback and its
    // veth end, whose peer is a port of the bridge; the bridge has nothing else.
    QStringList bridgeLinks;
    for (const QString& line : linkLines(_bridgeNs)) bridgeLinks << linkName(line);
    bridgeLinks.sort();
    QCOMPARE(bridgeLinks, (QStringList{"br0", "lo", "p1", "p2", "p3"}));
    for (const auto& p : _probes) {
      QStringList names;
      for (const QString& line : linkLines(p->ns)) {
        names << linkName(line);
        if (linkName(line) == "eth0") QVERIFY2(line.contains("link-netns " + _bridgeNs), qPrintable(line));
      }
      QCOMPARE(names, (QStringList{"lo", "eth0"}));
    }

    for (const auto& p : _probes) startProbe(*p);
    for (const auto& p : _probes) {
      QVERIFY2(p->process->waitForStarted(5000), qPrintable(p->process->errorString()));
    }

    // Each probe announces only through its own veth address, and hears itself.
    for (const auto& p : _probes) {
      const QString started = QStringLiteral("started %1 %2").arg(p->id, p->address);
      QVERIFY2(QTest::qWaitFor([&] { return p->said(started); }, waitMs), qPrintable(report()));
    }
    const bool allHeard = QTest::qWaitFor(
        [&] {
          for (const auto& p : _probes) {
            if (!p->said("self udp") || !p->said("self mdns")) return false;
            for (const auto& other : _probes) {
              if (other == p) continue;
              if (!p->heard("udp", *other, false) || !p->heard("mdns", *other, false)) return false;
            }
          }
          return true;
        },
        waitMs);
    QVERIFY2(allHeard, qPrintable(report()));
    for (const auto& p : _probes)
      for (const QString& line : p->lines)
        QVERIFY2(!line.startsWith("heard") || !line.contains(" " + p->id + " "), qPrintable("heard itself: " + line));

    // The traffic went through the bridge.
    for (int i = 1; i <= probeCount; ++i)
      QVERIFY(readCounter(_bridgeNs, QStringLiteral("p%1").arg(i), "tx_packets").toLongLong() > 0);

    // The last probe stops: it says goodbye both ways and ends its stream.
    Probe& leaving = *_probes.back();
    leaving.process->write("stop\n");
    QVERIFY2(leaving.process->waitForFinished(waitMs), qPrintable(report()));
    QCOMPARE(leaving.process->exitCode(), 0);
    QVERIFY(leaving.said("closed"));
    QVERIFY(leaving.said("stopped"));
    const bool goodbyes = QTest::qWaitFor(
        [&] {
          for (int i = 0; i + 1 < probeCount; ++i)
            if (!_probes[i]->heard("udp", leaving, true) || !_probes[i]->heard("mdns", leaving, true)) return false;
          return true;
        },
        waitMs);
    QVERIFY2(goodbyes, qPrintable(report()));

    // A restart on a real stack: the first probe rebuilds its sockets and is heard again.
    Probe& first = *_probes.front();
    Probe& second = *_probes[1];
    second.lines.clear();
    first.process->write("restart\n");
    QVERIFY2(QTest::qWaitFor([&] { return first.said("restarted"); }, waitMs), qPrintable(report()));
    QVERIFY2(QTest::qWaitFor([&] { return second.heard("udp", first, false) && second.heard("mdns", first, false); },
                             waitMs),
             qPrintable(report()));
  }
};

QTEST_GUILESS_MAIN(TestDiscoveryNetns)
#include "test_discovery_netns.moc"
