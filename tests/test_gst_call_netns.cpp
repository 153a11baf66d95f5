// Calls between two call probes in two network namespaces that this test makes itself
// (netns_lab.h: a bridge, one veth pair per node), each with real discovery, its own
// profile and the GStreamer engine with ICE on its own link:
// - a video call on test sources, the call overlay in a window under Xvfb (offscreen
//   without it): they find each other, the call rings at B, B answers, both connect and
//   B's renderer receives A's camera; screenshots of the incoming card and the call stage
//   when TESSARO_LOOK_DIR is set;
// - the desktop's sound as the app has it, each probe on a PulseAudio server of the test's
//   own (sound_server.h: a tone as the microphone, one of its own on each side, and a null
//   sink as the speaker): a voice call rings, is answered, the voice flows both ways
//   (counted at each speaker), A's mute silences A at B, and the hang-up ends it on both
//   sides;
// - no microphone at A (its server has no device): A's call is refused before anything is
//   sent, with the notice, and A cannot answer B's call either; then, with a microphone but
//   no camera, A's video call goes on without A's picture while A receives B's.
// Skips without root or the ip tool, and the sound tests where PulseAudio cannot start.
#include <QFileInfo>
#include <QStandardPaths>
#include <QtTest>

#include "netns_lab.h"
#include "sound_server.h"

namespace test_gst_call_netns {

using netns_lab::Probe;

namespace {
constexpr int waitMs = 60'000;
// B's microphone tone; A's is the sound server's own (440 Hz). A tone of its own on each
// side: one tone on both would be cancelled as an echo on one side.
constexpr int kToneB = 620;

bool saidStart(const Probe& p, const QString& start) {
  for (const QString& line : p.lines)
    if (line.startsWith(start)) return true;
  return false;
}

int countOf(const Probe& p, const QString& line) { return int(p.lines.count(line)); }

// The lines of the probe's log ("log" command) said after the given count of lines.
QStringList logAfter(const Probe& p, qsizetype from) {
  QStringList out;
  for (qsizetype i = from; i < p.lines.size(); ++i)
    if (p.lines[i].startsWith(QStringLiteral("log "))) out << p.lines[i].mid(4);
  return out;
}
}  // namespace

class TestGstCallNetns : public QObject {
  Q_OBJECT

 private:
  netns_lab::Lab _lab{QStringLiteral("tscall-")};

  // Two probes in namespaces on one bridge, A ("An") and B ("Bình"), started with their
  // arguments, each behind the command words that run it (wrapA, wrapB: "env" with the
  // environment entries, or a virtual display); both have started and A has found B.
  bool startPair(const QStringList& argsA, const QStringList& argsB, const QStringList& wrapA = {"env"},
                 const QStringList& wrapB = {"env"}) {
    if (auto e = _lab.addBridge()) {
      qWarning("%s", qPrintable(*e));
      return false;
    }
    for (int i = 1; i <= 2; ++i) {
      auto probe = std::make_unique<Probe>();
      probe->ns = _lab.run() + QString::number(i);
      probe->address = QStringLiteral("10.231.11.%1").arg(i + 1);
      probe->name = i == 1 ? QStringLiteral("An") : QStringLiteral("Bình");
      if (auto e = _lab.addMember(*probe, i)) {
        qWarning("%s", qPrintable(*e));
        return false;
      }
      _lab.probes.push_back(std::move(probe));
    }
    for (const auto& p : _lab.probes) {
      const bool isA = p->name == QLatin1String("An");
      const QStringList wrap = isA ? wrapA : wrapB;
      const QStringList args = wrap.mid(1) +
                               QStringList{QStringLiteral(TESSARO_CALL_PROBE), QStringLiteral("--lan"),
                                           QStringLiteral("--node-name"), p->name} +
                               (isA ? argsA : argsB);
      _lab.start(*p, wrap.first(), args, [](Probe& probe, const QString& line) {
        if (line.startsWith(QStringLiteral("started "))) probe.id = line.section(' ', 1, 1);
      });
    }
    for (const auto& p : _lab.probes)
      if (!p->process->waitForStarted(5000) ||
          !QTest::qWaitFor([&] { return !p->id.isEmpty() || p->process->state() == QProcess::NotRunning; }, waitMs) ||
          p->id.isEmpty())
        return false;
    Probe& a = *_lab.probes[0];
    Probe& b = *_lab.probes[1];
    return QTest::qWaitFor([&] { return a.said(QStringLiteral("peer ") + b.id + QStringLiteral(" online")); }, waitMs);
  }

  // A probe on its sound server. LeakSanitizer's check when a probe that made a call exits
  // trips over the thread-local storage of a library unloaded meanwhile (its tracer crashes:
  // "DTLS ... Tracer caught signal 11"), so leaks are not checked in the probes; the same
  // calls are checked in-process by test_gst_call.
  static QStringList soundWrap(const sound_test::SoundServer& server) {
    return {QStringLiteral("env"), QStringLiteral("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"),
            server.environmentEntry()};
  }

  // The caller places a call ("call": video, "voice") and it rings at the callee.
  bool rings(Probe& caller, Probe& callee, const char* kind) {
    caller.process->write((QByteArray(kind) + ' ' + callee.id.toUtf8() + '\n'));
    return QTest::qWaitFor([&] { return callee.said(QStringLiteral("ringing")); }, waitMs);
  }
  // The callee answers and both connect.
  bool answered(Probe& caller, Probe& callee) {
    callee.process->write("accept\n");
    return QTest::qWaitFor(
        [&] { return caller.said(QStringLiteral("connected")) && callee.said(QStringLiteral("connected")); }, waitMs);
  }

  // A hangs up: the call ends on both sides; then both stop.
  void hangUpAndStop() {
    Probe& a = *_lab.probes[0];
    Probe& b = *_lab.probes[1];
    a.process->write("hangup\n");
    QVERIFY2(
        QTest::qWaitFor(
            [&] { return a.said(QStringLiteral("ended hangUp")) && b.said(QStringLiteral("ended hangUp")); }, waitMs),
        qPrintable(_lab.report()));
    stopPair();
  }

  // Both probes stop when told, cleanly.
  void stopPair() {
    for (const auto& p : _lab.probes) p->process->write("stop\n");
    for (const auto& p : _lab.probes) {
      QVERIFY2(p->process->waitForFinished(waitMs), qPrintable(_lab.report()));
      QVERIFY2(p->said(QStringLiteral("stopped")), qPrintable(_lab.report()));
      const QString errors = QString::fromUtf8(p->process->readAllStandardError());
      QVERIFY2(p->process->exitCode() == 0,
               qPrintable(QStringLiteral("%1 ended with %2\n").arg(p->name).arg(p->process->exitCode()) + errors +
                          _lab.report()));
    }
  }

  // A mutes and unmutes in the call the pair holds, then hangs up.
  void voiceGoesOnAfterMuting(sound_test::SoundServer& soundA, sound_test::SoundServer& soundB) {
    Probe& a = *_lab.probes[0];
    Probe& b = *_lab.probes[1];

    // A mutes: B hears of it and A's voice falls silent at B's speaker, while B's still
    // reaches A.
    a.process->write("mute\n");
    QVERIFY2(QTest::qWaitFor([&] { return b.said(QStringLiteral("peer-state 0 0")); }, waitMs),
             qPrintable(_lab.report()));
    QVERIFY2(QTest::qWaitFor([&] { return soundB.quietRun() >= 20; }, waitMs),
             qPrintable(QStringLiteral("quiet run at B %1").arg(soundB.quietRun())));
    const int loudAtA = soundA.loudSlices();
    QVERIFY(QTest::qWaitFor([&] { return soundA.loudSlices() >= loudAtA + 10; }, waitMs));
    // Back on: heard again.
    a.process->write("mute\n");
    const int loudAtB = soundB.loudSlices();
    QVERIFY(QTest::qWaitFor([&] { return soundB.loudSlices() >= loudAtB + 10; }, waitMs));

    hangUpAndStop();
  }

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
    // Under Xvfb when it is there (Mesa draws the Material style fully), else offscreen.
    QStringList wrap{QStringLiteral("env")};
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
    if (!xvfb.isEmpty()) {
      // The GL driver that xcb loads is unloaded before LeakSanitizer reports: what it keeps
      // cannot be told apart (or suppressed) there, so leaks are not checked in this mode.
      wrap = QStringList{xvfb,
                         QStringLiteral("-a"),
                         QStringLiteral("-s"),
                         QStringLiteral("-screen 0 1280x800x24"),
                         QStringLiteral("env"),
                         QStringLiteral("QT_QPA_PLATFORM=xcb"),
                         QStringLiteral("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")};
    }
    const QStringList args{QStringLiteral("--look"), QStringLiteral("--max-seconds"), QStringLiteral("150")};
    QVERIFY2(startPair(args, args + QStringList{QStringLiteral("--manual-answer")}, wrap, wrap),
             qPrintable(_lab.report()));
    Probe& a = *_lab.probes[0];
    Probe& b = *_lab.probes[1];

    // Discovery brought them together; A calls B.
    QVERIFY2(rings(a, b, "call"), qPrintable(_lab.report()));
    b.process->write("shot call-netns-incoming\n");
    QVERIFY2(QTest::qWaitFor([&] { return saidStart(b, QStringLiteral("shot call-netns-incoming")); }, waitMs),
             qPrintable(_lab.report()));

    QVERIFY2(answered(a, b), qPrintable(_lab.report()));
    QVERIFY2(QTest::qWaitFor([&] { return b.said(QStringLiteral("receiving")) && a.said(QStringLiteral("receiving")); },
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

    stopPair();
  }

  // A voice call on the desktop's sound, each side on a sound server of its own.
  void voiceCallWithSoundServers() {
    sound_test::SoundServer soundA;
    sound_test::SoundServer soundB{kToneB};
    for (sound_test::SoundServer* server : {&soundA, &soundB})
      if (auto why = server->start(true, true))
        QSKIP(qPrintable(QStringLiteral("PulseAudio cannot start here (") + *why + QStringLiteral("); skipped")));
    QVERIFY(soundA.record() && soundB.record());
    const QStringList args{QStringLiteral("--desktop-audio"), QStringLiteral("--manual-answer")};
    QVERIFY2(startPair(args, args, soundWrap(soundA), soundWrap(soundB)), qPrintable(_lab.report()));
    Probe& a = *_lab.probes[0];
    Probe& b = *_lab.probes[1];

    QVERIFY2(rings(a, b, "voice") && answered(a, b), qPrintable(_lab.report()));
    // Each side's voice reaches the other side's speaker: a second of it at each.
    QVERIFY2(QTest::qWaitFor([&] { return soundA.loudSlices() >= 20 && soundB.loudSlices() >= 20; }, waitMs),
             qPrintable(QStringLiteral("loud slices at A %1 of %2, at B %3 of %4\n")
                            .arg(soundA.loudSlices())
                            .arg(soundA.slices())
                            .arg(soundB.loudSlices())
                            .arg(soundB.slices()) +
                        _lab.report()));
    voiceGoesOnAfterMuting(soundA, soundB);
  }

  // No microphone at A: told before anything is sent, placing or answering; then a
  // microphone but no camera: A's video call goes on without A's picture.
  void callsWithoutMicrophoneOrCamera() {
    sound_test::SoundServer soundA;
    sound_test::SoundServer soundB{kToneB};
    if (auto why = soundA.start(false, false))
      QSKIP(qPrintable(QStringLiteral("PulseAudio cannot start here (") + *why + QStringLiteral("); skipped")));
    if (auto why = soundB.start(true, true))
      QSKIP(qPrintable(QStringLiteral("PulseAudio cannot start here (") + *why + QStringLiteral("); skipped")));
    const QStringList argsA{QStringLiteral("--desktop-audio"), QStringLiteral("--no-camera"),
                            QStringLiteral("--manual-answer")};
    const QStringList argsB{QStringLiteral("--desktop-audio"), QStringLiteral("--manual-answer")};
    QVERIFY2(startPair(argsA, argsB, soundWrap(soundA), soundWrap(soundB)), qPrintable(_lab.report()));
    Probe& a = *_lab.probes[0];
    Probe& b = *_lab.probes[1];

    // A calls: refused at A with the notice; the node placed no call, so nothing reached B.
    a.process->write(("voice " + b.id + "\n").toUtf8());
    QVERIFY2(
        QTest::qWaitFor([&] { return a.said(QStringLiteral("notice Không gọi được: không tìm thấy micrô")); }, waitMs),
        qPrintable(_lab.report()));
    const qsizetype mark = a.lines.size();
    a.process->write("log\n");
    QVERIFY(QTest::qWaitFor([&] { return a.lines.lastIndexOf(QStringLiteral("log-end")) >= mark; }, waitMs));
    const QString logA = logAfter(a, mark).join('\n');
    QVERIFY2(logA.contains(QStringLiteral("ERROR Không gọi được: không tìm thấy micrô | no microphone: pulsesrc: ")),
             qPrintable(logA));
    QVERIFY2(!logA.contains(QStringLiteral(" INFO Gọi ")), qPrintable(logA));

    // B calls A, whose answer is refused: told, and the call ends as failed on both sides.
    QVERIFY2(rings(b, a, "voice"), qPrintable(_lab.report()));
    a.process->write("accept\n");
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                   return a.said(QStringLiteral("notice Không trả lời được: không tìm thấy micrô")) &&
                          a.said(QStringLiteral("ended failed")) && b.said(QStringLiteral("ended failed"));
                 },
                 waitMs),
             qPrintable(_lab.report()));
    QVERIFY(!b.said(QStringLiteral("ringing")));  // A's refused call never reached B

    // A microphone and a speaker for A, still no camera: A's video call goes on.
    QVERIFY(soundA.addSpeaker() && soundA.addMicrophone());
    QVERIFY2(rings(a, b, "call") && answered(a, b), qPrintable(_lab.report()));
    QVERIFY2(
        QTest::qWaitFor([&] { return a.said(QStringLiteral("receiving")) && b.said(QStringLiteral("peer-state 1 0")); },
                        waitMs),
        qPrintable(_lab.report()));
    QVERIFY(a.said(QStringLiteral("notice Không tìm thấy camera: cuộc gọi tiếp tục không có hình của bạn")));
    QCOMPARE(countOf(b, QStringLiteral("receiving")), 0);
    hangUpAndStop();
  }
};

QTEST_GUILESS_MAIN(TestGstCallNetns)
#include "test_gst_call_netns.moc"

}  // namespace test_gst_call_netns
