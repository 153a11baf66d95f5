// Two chat nodes in two network namespaces on one bridge find each other by LAN discovery
// and connect with no address given; one leaving is seen leaving. The test builds its own
// network (a bridge in a namespace of its own, one veth pair per node, created inside the
// namespaces, never in the machine's own) with unique names and always removes it; the
// node probe refuses to run in the namespace of process 1.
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

constexpr int waitMs = 30000;
const QString namespacePrefix = QStringLiteral("tstick-");

struct Probe {
  QString ns;
  QString address;
  QString name;
  QString id;  // from its "started" line
  std::unique_ptr<QProcess> process;
  QStringList lines;
  QByteArray partial;

  bool sees(const Probe& other, const QString& state) const {
    for (const QString& line : lines)
      if (line.startsWith(QStringLiteral("peer ") + other.id + ' ' + state)) return true;
    return false;
  }
  // The last line about the other probe.
  QString lastAbout(const Probe& other) const {
    for (qsizetype i = lines.size() - 1; i >= 0; --i)
      if (lines[i].startsWith(QStringLiteral("peer ") + other.id + ' ')) return lines[i];
    return {};
  }
};

}  // namespace

class TestNodeNetns : public QObject {
  Q_OBJECT

 private:
  QString _ip;
  QString _run;
  QString _bridgeNs;
  QStringList _namespaces;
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
        const QString line = QString::fromUtf8(p->partial.left(end));
        p->partial.remove(0, end + 1);
        if (line.startsWith(QStringLiteral("started "))) p->id = line.section(' ', 1, 1);
        p->lines << line;
      }
    });
    probe.process->setProcessChannelMode(QProcess::SeparateChannels);
    probe.process->start(_ip, {"netns", "exec", probe.ns, QStringLiteral(TESSARO_NODE_PROBE), "--name", probe.name,
                               "--max-seconds", "100"});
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
    QVERIFY2(QFileInfo::exists(QStringLiteral(TESSARO_NODE_PROBE)), TESSARO_NODE_PROBE);
    removeStaleNamespaces();
    const QString probe = namespacePrefix + QString::number(::getpid()) + "-check";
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

  void nodesFindEachOtherAndConnect() {
    QVERIFY2(!addNamespace(_bridgeNs), "bridge namespace");
    QVERIFY(!ip({"-n", _bridgeNs, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"}));
    QVERIFY(!ip({"-n", _bridgeNs, "link", "set", "br0", "up"}));
    for (int i = 1; i <= 2; ++i) {
      auto probe = std::make_unique<Probe>();
      probe->ns = _run + QString::number(i);
      probe->address = QStringLiteral("10.231.9.%1").arg(i + 1);
      probe->name = QStringLiteral("Máy%1").arg(i);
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
    // The namespaces reach nothing but each other through the bridge.
    QStringList bridgeLinks;
    for (const QString& line : linkLines(_bridgeNs)) bridgeLinks << linkName(line);
    bridgeLinks.sort();
    QCOMPARE(bridgeLinks, (QStringList{"br0", "lo", "p1", "p2"}));
    for (const auto& p : _probes) {
      QStringList names;
      for (const QString& line : linkLines(p->ns)) names << linkName(line);
      QCOMPARE(names, (QStringList{"lo", "eth0"}));
    }

    for (const auto& p : _probes) startProbe(*p);
    for (const auto& p : _probes) QVERIFY2(p->process->waitForStarted(5000), qPrintable(p->process->errorString()));
    for (const auto& p : _probes)
      QVERIFY2(QTest::qWaitFor([&] { return !p->id.isEmpty(); }, waitMs), qPrintable(report()));

    Probe& a = *_probes[0];
    Probe& b = *_probes[1];
    // Discovery alone brings them together: each sees the other online and connected.
    QVERIFY2(QTest::qWaitFor([&] { return a.sees(b, "online connected") && b.sees(a, "online connected"); }, waitMs),
             qPrintable(report()));
    QVERIFY(a.lastAbout(b).endsWith(QStringLiteral(" Máy2")));
    QVERIFY(b.lastAbout(a).endsWith(QStringLiteral(" Máy1")));

    // The second leaves: the first sees it offline and unconnected.
    b.process->write("stop\n");
    QVERIFY2(b.process->waitForFinished(waitMs), qPrintable(report()));
    QCOMPARE(b.process->exitCode(), 0);
    QVERIFY(b.lines.contains(QStringLiteral("stopped")));
    QVERIFY2(QTest::qWaitFor([&] { return a.lastAbout(b).startsWith(QStringLiteral("peer ") + b.id +
                                                                      QStringLiteral(" offline unconnected")); },
                             waitMs),
             qPrintable(report()));
  }
};

QTEST_GUILESS_MAIN(TestNodeNetns)
#include "test_node_netns.moc"
