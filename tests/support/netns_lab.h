#pragma once
// A small network lab for tests that need a real network stack: network namespaces made
// with `ip netns`, one holding a bridge and the others joined to it by veth pairs that are
// created inside the namespaces (never in the machine's own), with names unique to the
// run and removed at the end. Test programs ("probes") run inside the namespaces and
// report what they see one line at a time on standard output.
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <unistd.h>
#include <vector>

namespace netns_lab {

// One probe program and the lines it printed.
struct Probe {
  QString ns;
  QString address;  // its address on the bridge
  QString name;
  QString id;
  int port = 0;
  std::unique_ptr<QProcess> process;
  QStringList lines;
  QByteArray partial;

  bool said(const QString& line) const { return lines.contains(line); }
};

class Lab {
 public:
  // prefix: the start of every namespace name of this test ("tsdisc-"); the process id
  // follows, so namespaces left by a run that died can be told apart and removed.
  explicit Lab(QString prefix) : _prefix(std::move(prefix)) {}
  ~Lab() { end(); }
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // Why namespaces cannot be made here (not root, no ip tool, ip netns refused), or
  // nothing. Also removes what earlier runs that died left behind.
  std::optional<QString> unavailable() {
    if (::geteuid() != 0) return QStringLiteral("network namespaces need root; this test creates its own");
    _ip = QStandardPaths::findExecutable(QStringLiteral("ip"));
    if (_ip.isEmpty()) _ip = QStandardPaths::findExecutable(QStringLiteral("ip"), {"/usr/sbin", "/sbin"});
    if (_ip.isEmpty()) return QStringLiteral("the ip tool (iproute2) is not installed");
    removeStale();
    const QString check = _prefix + QString::number(::getpid()) + "-check";
    if (auto error = ip({"netns", "add", check})) return QStringLiteral("ip netns is not available here: ") + *error;
    ip({"netns", "del", check});
    return std::nullopt;
  }

  // Starts a run: a fresh name prefix for its namespaces.
  void begin() {
    end();
    _run = _prefix + QString::number(::getpid()) + '-' +
           QString::number(QRandomGenerator::global()->bounded(0x10000), 16) + '-';
  }

  // Stops the probes (their input ends, then a kill) and deletes the namespaces; gives
  // the namespaces that are still there afterwards.
  QStringList end() {
    for (const auto& p : probes) {
      if (!p->process || p->process->state() == QProcess::NotRunning) continue;
      p->process->closeWriteChannel();  // a probe stops when its input ends
      if (!p->process->waitForFinished(3000)) {
        p->process->kill();
        p->process->waitForFinished(3000);
      }
    }
    probes.clear();
    if (_namespaces.isEmpty()) return {};
    for (const QString& ns : _namespaces) ip({"netns", "del", ns});
    QString out;
    ip({"netns", "list"}, &out);
    QStringList left;
    for (const QString& ns : _namespaces)
      if (out.contains(ns)) left << ns;
    _namespaces.clear();
    return left;
  }

  // Runs ip with the arguments; gives its error output on failure.
  std::optional<QString> ip(const QStringList& args, QString* output = nullptr) const {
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

  // The namespace with the bridge "br0", up and without multicast snooping.
  std::optional<QString> addBridge() {
    if (auto e = addNamespace(bridgeNs())) return e;
    if (auto e = ip({"-n", bridgeNs(), "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"})) return e;
    return ip({"-n", bridgeNs(), "link", "set", "br0", "up"});
  }

  // A namespace for the probe, joined to the bridge: "eth0" inside with the probe's
  // address (/24) and the default route, its peer "p<index>" a port of the bridge.
  std::optional<QString> addMember(const Probe& probe, int index) {
    const QString port = QStringLiteral("p%1").arg(index);
    if (auto e = addNamespace(probe.ns)) return e;
    if (auto e = ip({"-n", probe.ns, "link", "add", "eth0", "type", "veth", "peer", "name", port, "netns", bridgeNs()}))
      return e;
    for (const QStringList& args :
         QList<QStringList>{{"-n", bridgeNs(), "link", "set", port, "master", "br0"},
                            {"-n", bridgeNs(), "link", "set", port, "up"},
                            {"-n", probe.ns, "addr", "add", probe.address + "/24", "dev", "eth0"},
                            {"-n", probe.ns, "link", "set", "eth0", "up"},
                            {"-n", probe.ns, "route", "add", "default", "dev", "eth0"}}) {
      if (auto e = ip(args)) return e;
    }
    return std::nullopt;
  }

  // The `ip -o link show` lines of a namespace, and the link name of one ("2: eth0@if3:
  // <...>" gives "eth0").
  QStringList linkLines(const QString& ns) const {
    QString out;
    if (ip({"-n", ns, "-o", "link", "show"}, &out)) return {};
    return out.split('\n', Qt::SkipEmptyParts);
  }
  static QString linkName(const QString& line) {
    const QStringList parts = line.split(QStringLiteral(": "));
    return parts.size() > 1 ? parts[1].section('@', 0, 0) : QString();
  }
  QStringList linkNames(const QString& ns) const {
    QStringList names;
    for (const QString& line : linkLines(ns)) names << linkName(line);
    return names;
  }

  // A counter of /sys/class/net/<device>/statistics inside the namespace.
  QString counter(const QString& ns, const QString& device, const QString& name) const {
    QProcess p;
    p.start(_ip, {"netns", "exec", ns, "cat", QStringLiteral("/sys/class/net/%1/statistics/%2").arg(device, name)});
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
  }

  // Starts the program inside the probe's namespace; every line it prints goes to the
  // probe's lines after onLine saw it.
  void start(Probe& probe, const QString& program, const QStringList& args,
             std::function<void(Probe&, const QString&)> onLine = {}) {
    probe.process = std::make_unique<QProcess>();
    Probe* p = &probe;
    QObject::connect(probe.process.get(), &QProcess::readyReadStandardOutput, probe.process.get(), [p, onLine] {
      p->partial += p->process->readAllStandardOutput();
      qsizetype end;
      while ((end = p->partial.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(p->partial.left(end));
        p->partial.remove(0, end + 1);
        if (onLine) onLine(*p, line);
        p->lines << line;
      }
    });
    probe.process->setProcessChannelMode(QProcess::SeparateChannels);
    probe.process->start(_ip, QStringList{"netns", "exec", probe.ns, program} + args);
  }

  // Everything the probes said, for a failure message.
  QString report() const {
    QStringList out;
    for (const auto& p : probes) {
      out << QStringLiteral("--- %1 (%2, %3)").arg(p->ns, p->address, p->id);
      out << p->lines;
      if (p->process) out << QString::fromUtf8(p->process->readAllStandardError());
    }
    return out.join('\n');
  }

  const QString& run() const { return _run; }
  QString bridgeNs() const { return _run + "br"; }

  std::vector<std::unique_ptr<Probe>> probes;

 private:
  std::optional<QString> addNamespace(const QString& name) {
    if (auto error = ip({"netns", "add", name})) return error;
    _namespaces << name;
    return ip({"-n", name, "link", "set", "lo", "up"});
  }

  // Namespaces of this prefix left by a run whose process is gone.
  void removeStale() {
    QString out;
    if (ip({"netns", "list"}, &out)) return;
    for (const QString& line : out.split('\n', Qt::SkipEmptyParts)) {
      const QString name = line.section(' ', 0, 0);
      if (!name.startsWith(_prefix)) continue;
      const QString pid = name.mid(_prefix.size()).section('-', 0, 0);
      if (!pid.isEmpty() && !QFileInfo::exists(QStringLiteral("/proc/") + pid)) ip({"netns", "del", name});
    }
  }

  QString _prefix;
  QString _ip;
  QString _run;
  QStringList _namespaces;  // every namespace made in this run, the bridge's included
};

}  // namespace netns_lab
