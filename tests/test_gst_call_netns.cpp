// A video call between two nodes in two network namespaces that this test makes itself
// (netns_lab.h: a bridge, one veth pair per node): each runs in the call probe with real
// discovery, its own profile, the GStreamer engine on test sources with ICE on its own
// link, and the call overlay in a window under Xvfb (offscreen without it). They find each
// other, the call rings at B, B answers, both connect and B's renderer receives A's camera;
// screenshots of the incoming card and the call stage when TESSARO_LOOK_DIR is set. Skips
// without root or the ip tool.
#include <QFileInfo>
#include <QStandardPaths>
#include <QtTest>

#include "netns_lab.h"

using netns_lab::Probe;

namespace {
constexpr int waitMs = 60'000;

bool saidStart(const Probe& p, const QString& start) {
  for (const QString& line : p.lines)
    if (line.startsWith(start)) return true;
  return false;
}
}  // namespace

class TestGstCallNetns : public QObject {
  Q_OBJECT

 private:
  netns_lab::Lab _lab{QStringLiteral("tscall-")};

 private Q_SLOTS:
  void initTestCase() {
    if (auto why = _lab.unavailable()) QSKIP(qPrintable(*why + QStringLiteral("; skipped")));
    QVERIFY2(QFileInfo::exists(QStringLiteral(TESSARO_CALL_PROBE)), TESSARO_CALL_PROBE);
  }
  void init() { _lab.begin(); }
  void cleanup() {
    const QStringList left = _lab.end();
    QVERIFY2(left.isEmpty(), qPrintable("left behind: " + left.join(' ')));
  }

  void videoCallBetweenNamespaces() {
    QVERIFY2(!_lab.addBridge(), "bridge namespace");
    for (int i = 1; i <= 2; ++i) {
      auto probe = std::make_unique<Probe>();
      probe->ns = _lab.run() + QString::number(i);
      probe->address = QStringLiteral("10.231.11.%1").arg(i + 1);
      probe->name = i == 1 ? QStringLiteral("An") : QStringLiteral("Bình");
      if (auto e = _lab.addMember(*probe, i)) QFAIL(qPrintable(*e));
      _lab.probes.push_back(std::move(probe));
    }
    // Under Xvfb when it is there (Mesa draws the Material style fully), else offscreen.
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
    for (const auto& p : _lab.probes) {
      QStringList args{QStringLiteral("--lan"),         QStringLiteral("--look"),
                       QStringLiteral("--node-name"),   p->name,
                       QStringLiteral("--max-seconds"), QStringLiteral("150")};
      if (p->name == QLatin1String("Bình")) args << QStringLiteral("--manual-answer");
      QString program = QStringLiteral(TESSARO_CALL_PROBE);
      if (!xvfb.isEmpty()) {
        // The GL driver that xcb loads is unloaded before LeakSanitizer reports: what it keeps
        // cannot be told apart (or suppressed) there, so leaks are not checked in this mode.
        args = QStringList{QStringLiteral("-a"),
                           QStringLiteral("-s"),
                           QStringLiteral("-screen 0 1280x800x24"),
                           QStringLiteral("env"),
                           QStringLiteral("QT_QPA_PLATFORM=xcb"),
                           QStringLiteral("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"),
                           program} +
               args;
        program = xvfb;
      }
      _lab.start(*p, program, args, [](Probe& probe, const QString& line) {
        if (line.startsWith(QStringLiteral("started "))) probe.id = line.section(' ', 1, 1);
      });
    }
    for (const auto& p : _lab.probes) QVERIFY2(p->process->waitForStarted(5000), qPrintable(p->process->errorString()));
    for (const auto& p : _lab.probes)
      QVERIFY2(QTest::qWaitFor([&] { return !p->id.isEmpty(); }, waitMs), qPrintable(_lab.report()));
    Probe& a = *_lab.probes[0];
    Probe& b = *_lab.probes[1];

    // Discovery brings them together; A calls B.
    QVERIFY2(
        QTest::qWaitFor([&] { return a.said(QStringLiteral("peer ") + b.id + QStringLiteral(" online")); }, waitMs),
        qPrintable(_lab.report()));
    a.process->write(("call " + b.id + "\n").toUtf8());
    QVERIFY2(QTest::qWaitFor([&] { return b.said(QStringLiteral("ringing")); }, waitMs), qPrintable(_lab.report()));
    b.process->write("shot call-netns-incoming\n");
    QVERIFY2(QTest::qWaitFor([&] { return saidStart(b, QStringLiteral("shot call-netns-incoming")); }, waitMs),
             qPrintable(_lab.report()));

    b.process->write("accept\n");
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                   return a.said(QStringLiteral("connected")) && b.said(QStringLiteral("connected")) &&
                          b.said(QStringLiteral("receiving")) && a.said(QStringLiteral("receiving"));
                 },
                 waitMs),
             qPrintable(_lab.report()));
    b.process->write("shot call-netns-stage-b\n");
    a.process->write("shot call-netns-stage-a\n");
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                   return saidStart(b, QStringLiteral("shot call-netns-stage-b")) &&
                          saidStart(a, QStringLiteral("shot call-netns-stage-a"));
                 },
                 waitMs),
             qPrintable(_lab.report()));

    for (const auto& p : _lab.probes) p->process->write("stop\n");
    for (const auto& p : _lab.probes) {
      QVERIFY2(p->process->waitForFinished(waitMs), qPrintable(_lab.report()));
      QVERIFY2(p->said(QStringLiteral("stopped")), qPrintable(_lab.report()));
      QVERIFY2(p->process->exitCode() == 0,
               qPrintable(_lab.report() + QString::fromUtf8(p->process->readAllStandardError())));
    }
  }
};

QTEST_GUILESS_MAIN(TestGstCallNetns)
#include "test_gst_call_netns.moc"
