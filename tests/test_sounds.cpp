// The sounds: resolving the ringtone setting, the two channels with their generations (a
// superseded sound never starts late, nor fails late), the 1 s message rule, the ring-out
// with its fallback and trouble texts, the call sounds driven by call events, the host's
// player ending a start that was stopped, and the eleven assets made at build time.
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>
#include <cmath>

#include "app_host.h"
#include "services.h"
#include "shell_fakes.h"
#include "sounds.h"
#include "store/app_log.h"
#include "timing.h"

namespace test_sounds {

using namespace shell_fakes;

namespace {

// Prefix the audio host sees for a bundled sound. Expected log entries are built as channel,
// prefix and asset, so a message is "effects:asset:assets/sounds/message.wav". A ringtone picked
// from a file is passed as its bare path, which is why those expectations leave the prefix out.
const QString kAsset = QStringLiteral("asset:assets/");

// A call event source for CallSounds.
class Events : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  // Emitted by hand in the tests. The session's state is set before the emit, since the receiver
  // gets the shared session and reads it as it is at that moment.
  void callEvent(const CallEvent& event);
};

// Header fields and samples of one parsed file. The samples are decoded as 16-bit values whatever
// the header says, so they mean something only once bits has been compared with 16.
struct Wav {
  int rate = 0, channels = 0, bits = 0;
  QList<qint16> samples;
};

// Accepts just the plain layout: a 12-byte RIFF header, a 16-byte format chunk and the data chunk
// at byte 36, with samples from byte 44. A file with another chunk before the data, or one that
// cannot be opened, gives nullopt.
std::optional<Wav> readWav(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray b = f.readAll();
  if (b.size() < 44 || !b.startsWith("RIFF") || b.mid(8, 8) != "WAVEfmt ") return std::nullopt;
  // These readers do no bounds check. The size test above covers the header, whose last field is
  // read from bytes 40 to 43.
  auto u16 = [&](int at) { return qFromLittleEndian<quint16>(b.constData() + at); };
  auto u32 = [&](int at) { return qFromLittleEndian<quint32>(b.constData() + at); };
  Wav w;
  w.channels = u16(22);
  w.rate = int(u32(24));
  w.bits = u16(34);
  if (b.mid(36, 4) != "data") return std::nullopt;
  const quint32 bytes = u32(40);
  if (bytes + 44 > quint32(b.size())) return std::nullopt;
  // Two bytes per sample: with 4 data bytes, sample 0 is read at byte 44 and sample 1 at byte 46.
  for (quint32 i = 0; i < bytes / 2; ++i) w.samples << qint16(u16(44 + int(i) * 2));
  return w;
}

}  // namespace

// Drives AppSounds and CallSounds against a fake host that logs stops, volumes, loops, plays and
// releases per channel. Requests return at once while the host works through the event loop, so
// results are awaited with QTRY macros and then checked in the host's log. The fake host can hold
// stops or plays back, which lets a test place a second request exactly in the middle of the
// first.
class TestSounds : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<FakeHost> host;
  std::unique_ptr<timing::FakeClock> clock;
  std::unique_ptr<AppSounds> sounds;
  // One folder for the whole run, not one per test: files written by one test function are still
  // there for the next, so names are reused or chosen not to collide.
  QTemporaryDir dir;

  // Opening for writing truncates, so a data-driven test may write the same name again for each
  // row. The file is closed on return, before the caller hands out the path. Gives an empty string
  // when the file cannot be opened.
  QString writeFile(const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return {};
    f.write(bytes);
    return path;
  }
  FakeAudio& audio() { return host->audio; }

 private Q_SLOTS:
  // The fake clock becomes the default before the host and the sounds are made, so whatever asks
  // for the default clock during their construction gets the fake one.
  void init() {
    clock = std::make_unique<timing::FakeClock>();
    timing::setDefaultClock(clock.get());
    host = std::make_unique<FakeHost>();
    app_host::set(host.get());
    sounds = std::make_unique<AppSounds>(clock.get());
  }
  // Tears down in the reverse order of init(). Events are processed both before and after the
  // sounds go, so queued continuations run while the host and the clock still exist. Each global
  // pointer is cleared before the object behind it is freed.
  void cleanup() {
    QCoreApplication::processEvents();
    sounds.reset();
    QCoreApplication::processEvents();
    app_host::set(nullptr);
    host.reset();
    timing::setDefaultClock(nullptr);
    clock.reset();
  }

  // ---- the setting ----

  void resolveRingtone_data() {
    QTest::addColumn<QString>("setting");  // "<file>" stands for a file of the test
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("trouble");  // "" none; else a part of the text
    const int builtin = int(RingtoneKind::builtin), file = int(RingtoneKind::file);
    QTest::newRow("default") << "builtin:ringtone.wav" << builtin << "sounds/ringtone.wav"
                             << "";
    QTest::newRow("bell") << "builtin:ringtone_bell.wav" << builtin << "sounds/ringtone_bell.wav"
                          << "";
    QTest::newRow("system is the default here") << "system" << builtin << "sounds/ringtone.wav"
                                                << "";
    // A setting that names no file (an unknown built-in, a bad name, garbage) falls back to the
    // default without a trouble text. A named file that cannot be used also falls back, but must
    // say why.
    QTest::newRow("unknown built-in") << "builtin:ringtone_x.wav" << builtin << "sounds/ringtone.wav"
                                      << "";
    QTest::newRow("bad built-in name") << "builtin:../x.wav" << builtin << "sounds/ringtone.wav"
                                       << "";
    // A path of blanks counts as no path at all, hence no trouble text, unlike the missing file
    // below.
    QTest::newRow("blank file path") << "file:   " << builtin << "sounds/ringtone.wav"
                                     << "";
    QTest::newRow("garbage") << "xyz" << builtin << "sounds/ringtone.wav"
                             << "";
    QTest::newRow("missing file") << "file:<dir>/mat/chuong.mp3" << builtin << "sounds/ringtone.wav"
                                  << QStringLiteral(
                                         "Không còn thấy tệp \"chuong.mp3\" nên máy đang đổ chuông mặc định.");
    QTest::newRow("empty file") << "file:<empty>" << builtin << "sounds/ringtone.wav"
                                << QStringLiteral("Tệp \"rong.mp3\" rỗng nên không phát được");
    QTest::newRow("a folder") << "file:<dir>" << builtin << "sounds/ringtone.wav"
                              << QStringLiteral("Không mở được tệp");
    QTest::newRow("a file") << "file:<good>" << file << "<good>"
                            << "";
  }
  void resolveRingtone() {
    QFETCH(QString, setting);
    QFETCH(int, kind);
    QFETCH(QString, source);
    QFETCH(QString, trouble);
    const QString good = writeFile(QStringLiteral("nhac.wav"), QByteArray(64, 'x'));
    const QString empty = writeFile(QStringLiteral("rong.mp3"), {});
    // The temporary paths are not known when the rows are written, so both the setting and the
    // expected source go through here. "file:<good>" becomes "file:" plus the path of nhac.wav,
    // and "<good>" the same path alone.
    auto fill = [&](QString s) {
      return s.replace("<good>", good).replace("<empty>", empty).replace("<dir>", dir.path());
    };
    const ResolvedRingtone r = sounds::resolveRingtone(fill(setting));
    QCOMPARE(int(r.kind), kind);
    QCOMPARE(r.source, fill(source));
    // An empty expectation needs its own branch: every string contains the empty string, so
    // contains() would accept an unwanted trouble text.
    if (trouble.isEmpty())
      QCOMPARE(r.trouble, std::nullopt);
    else
      QVERIFY2(r.trouble && r.trouble->contains(trouble), qPrintable(r.trouble.value_or("(none)")));
  }

  void ringtoneFileName_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");
    QTest::newRow("windows path") << "C:\\Nhac\\chuong.mp3"
                                  << "chuong.mp3";
    QTest::newRow("posix path") << "/home/an/nhac/chuong.m4a"
                                << "chuong.m4a";
    // Nothing follows the last separator, so the whole path is given back instead of an empty
    // name.
    QTest::newRow("ends in a slash") << "/home/an/"
                                     << "/home/an/";
    QTest::newRow("bare name") << "chuong.mp3"
                               << "chuong.mp3";
  }
  void ringtoneFileName() {
    QFETCH(QString, path);
    QFETCH(QString, name);
    QCOMPARE(sounds::ringtoneFileName(path), name);
  }

  void builtInRingtones() {
    const QStringList labels = {QStringLiteral("Hai nốt"),        QStringLiteral("Chuông gió"),
                                QStringLiteral("Điện thoại bàn"), QStringLiteral("Nhẹ nhàng"),
                                QStringLiteral("Bình minh"),      QStringLiteral("Đàn tranh"),
                                QStringLiteral("Rộn ràng"),       QStringLiteral("Chuông ngân")};
    QCOMPARE(Ringtone::builtIn().size(), 8);
    for (int i = 0; i < 8; ++i) QCOMPARE(Ringtone::builtIn()[i].label, labels[i]);
    QCOMPARE(Ringtone::find(QStringLiteral("builtin:ringtone_zither.wav"))->asset(),
             QStringLiteral("sounds/ringtone_zither.wav"));
    QCOMPARE(Ringtone::find(QStringLiteral("builtin:nope.wav")), std::nullopt);
    QCOMPARE(sounds::ringtonePath(QStringLiteral("file:/a/b.mp3")), std::optional<QString>(QStringLiteral("/a/b.mp3")));
    QCOMPARE(sounds::ringtonePath(QStringLiteral("system")), std::nullopt);
    QCOMPARE(sounds::ringtoneFileExtensions(), (QStringList{"mp3", "wav", "m4a"}));
  }

  // ---- the assets ----

  void assetsAreShortCleanAndDistinct() {
    QList<QString> names = {QStringLiteral("sounds/message.wav"), QStringLiteral("sounds/call_end.wav"),
                            QStringLiteral("sounds/ringback.wav")};
    for (const Ringtone& r : Ringtone::builtIn()) names << r.asset();
    QCOMPARE(names.size(), 11);
    QList<QList<qint16>> seen;
    for (const QString& name : names) {
      // Asset names start with "sounds/", which is 7 characters, and the build folder already is
      // that folder: "sounds/message.wav" is looked up as "message.wav".
      const QString path = QDir(QStringLiteral(TESSARO_SOUND_DIR)).filePath(name.mid(7));
      const std::optional<Wav> wav = readWav(path);
      QVERIFY2(wav, qPrintable(path));
      QCOMPARE(wav->rate, 44'100);
      QCOMPARE(wav->channels, 1);
      QCOMPARE(wav->bits, 16);
      // At 44,100 samples a second the limits mean more than 8,820 samples and at most 198,450.
      const double seconds = double(wav->samples.size()) / wav->rate;
      QVERIFY2(seconds > 0.2 && seconds <= 4.5, qPrintable(name));
      int peak = 0, step = 0;
      for (qsizetype i = 0; i < wav->samples.size(); ++i) {
        peak = std::max(peak, std::abs(int(wav->samples[i])));
        // Two neighbouring samples may differ by up to 65,535, which does not fit 16 bits, so the
        // difference is taken in int. The first sample has no neighbour to compare with.
        if (i > 0) step = std::max(step, std::abs(int(wav->samples[i]) - int(wav->samples[i - 1])));
      }
      // Loud enough, never clipping, no jump that would click, silent at both ends (loops).
      QVERIFY2(peak > 0.3 * 32767 && peak < 0.95 * 32767, qPrintable(name));
      // In whole sample values a peak from 9,831 to 31,128 passes, and a step of up to 13,106.
      QVERIFY2(step < 0.4 * 32767, qPrintable(name + QStringLiteral(": step %1").arg(step)));
      QVERIFY2(std::abs(wav->samples.first()) < 100 && std::abs(wav->samples.last()) < 100, qPrintable(name));
      QVERIFY2(!seen.contains(wav->samples), qPrintable(name + QStringLiteral(" sounds like another")));
      seen << wav->samples;
    }
  }

  // ---- the channels ----

  void messageSoundAtMostOnceASecond() {
    QVERIFY(sounds->playMessage());
    clock->advance(400);
    QVERIFY(!sounds->playMessage());
    // The refused attempt at 400 ms must not restart the wait. Counted from it only 800 ms have
    // passed, counted from the accepted one 1,200 ms, and the sound is allowed.
    clock->advance(800);  // 1.2 s after the first
    QVERIFY(sounds->playMessage());
    QTRY_COMPARE(audio().started.size(), 2);
    QCOMPARE(audio().started[0], QStringLiteral("effects:") + kAsset + QStringLiteral("sounds/message.wav"));
    QVERIFY(audio().log.contains(QStringLiteral("volume:effects:0.5")));
    QVERIFY(audio().log.contains(QStringLiteral("loop:effects:0")));
  }

  void supersededSoundNeverStarts() {
    // Each preview stops the channel before it plays. Holding those stops keeps both requests
    // waiting at the same point, so the older one finds itself superseded when it resumes.
    audio().holdStops = true;
    sounds->preview(QStringLiteral("sounds/ringtone_soft.wav"), 1.0);
    sounds->preview(QStringLiteral("sounds/ringtone_bell.wav"), 0.7);
    // Both stops must have reached the host before they are released; otherwise the first preview
    // could run on before the second had replaced it.
    QTRY_VERIFY(audio().log.count(QStringLiteral("stop:effects")) >= 2);
    audio().holdStops = false;
    audio().releaseStops();
    QTRY_COMPARE(audio().started.size(), 1);
    QCoreApplication::processEvents();
    QCOMPARE(audio().started,
             QStringList{QStringLiteral("effects:") + kAsset + QStringLiteral("sounds/ringtone_bell.wav")});
    // Stronger than the check on started sounds: the host was not even asked to play the
    // superseded one.
    QCOMPARE(audio().plays().size(), 1);
    QVERIFY(audio().log.contains(QStringLiteral("volume:effects:0.7")));
  }

  void soundSupersededWhileStartingIsStopped() {
    audio().holdPlays = true;
    sounds->startRingback();
    QTRY_COMPARE(audio().plays().size(), 1);
    sounds->stopCall();  // while the host is still starting it
    audio().holdPlays = false;
    audio().releasePlays();
    QTRY_COMPARE(audio().started.size(), 1);
    // The held play does start once released, after its channel was stopped. The final entry has
    // to be another stop, or the ringback would sound with no call.
    QTRY_COMPARE(audio().log.last(), QStringLiteral("stop:call"));
    QVERIFY(audio().log.contains(QStringLiteral("volume:call:0.6")));
    QVERIFY(audio().log.contains(QStringLiteral("loop:call:1")));
  }

  // The ringback of a call that ended while the host was still starting it: its late
  // failure belongs to no call and is not reported.
  void failureOfAStoppedSoundIsNoFailure() {
    AppLog::resetForTesting();
    audio().holdPlays = true;
    audio().unplayable.insert(kAsset + sounds::kRingbackSound);
    sounds->startRingback();
    QTRY_COMPARE(audio().plays().size(), 1);
    sounds->stopCall();
    audio().holdPlays = false;
    audio().releasePlays();
    QTRY_COMPARE(audio().log.last(), QStringLiteral("stop:call"));
    QCoreApplication::processEvents();
    for (const QString& line : AppLog::recent())
      QVERIFY2(!line.contains(QStringLiteral("Không phát")), qPrintable(line));
    // A sound still wanted reports its failure.
    sounds->startRingback();
    // The same unplayable sound, this time still wanted, does log the text. This shows that the
    // absence checked above is not due to a different wording.
    QTRY_VERIFY(!AppLog::recent().filter(QStringLiteral("Không phát được âm thanh sounds/ringback.wav")).isEmpty());
  }

  // The host's player: a stop ends the wait of a play that has not started yet, at once and
  // without an error, so no request outlives the call it was made for.
  void hostStopEndsAPlayStillStarting() {
    // The real player service, not the fake. Its root is the parent of the sound folder, so that
    // "asset:sounds/ringback.wav" resolves below it.
    runner::AudioService service(QStringLiteral(TESSARO_SOUND_DIR) + QStringLiteral("/.."));
    bool done = false;
    bool failed = false;
    async::guard(QStringLiteral("phát"), [&]() -> QCoro::Task<void> {
      try {
        co_await service.play(QStringLiteral("call"), QStringLiteral("asset:sounds/ringback.wav"));
      } catch (...) {
        failed = true;
      }
      done = true;
    });
    QVERIFY(!done);  // waiting for the player
    runToEnd(service.stop(QStringLiteral("call")));
    QTRY_VERIFY_WITH_TIMEOUT(done, 4'000);  // well before the player's own time-out
    QVERIFY(!failed);
    runToEnd(service.release(QStringLiteral("call")));
  }

  void unplayableRingtoneFallsBackWithItsTrouble() {
    const QString bad = writeFile(QStringLiteral("hong.m4a"), QByteArray("not really m4a"));
    // The file exists and is not empty, so resolving the setting accepts it. The failure shows up
    // only when the host tries to play it, and the fallback is a second play request.
    audio().unplayable.insert(bad);
    sounds->startRingtone(QStringLiteral("file:") + bad);
    QTRY_COMPARE(audio().started.size(), 1);
    QCOMPARE(audio().started[0], QStringLiteral("call:") + kAsset + QStringLiteral("sounds/ringtone.wav"));
    QCOMPARE(audio().plays().first(), QStringLiteral("play:call:") + bad);
    QCOMPARE(sounds->lastTrouble(),
             std::optional<QString>(QStringLiteral("Không phát được tệp \"hong.m4a\"; máy đang đổ chuông mặc định. "
                                                   "Định dạng này có thể máy không mở được.")));
  }

  void missingRingtoneRingsTheDefaultAtOnce() {
    const QString gone = dir.filePath(QStringLiteral("mat.mp3"));
    sounds->startRingtone(QStringLiteral("file:") + gone);
    QTRY_COMPARE(audio().started.size(), 1);
    // Exactly one play request: a missing file is noticed while resolving, before the host is
    // asked, unlike the unplayable file above.
    QCOMPARE(audio().plays(),
             QStringList{QStringLiteral("play:call:") + kAsset + QStringLiteral("sounds/ringtone.wav")});
    QVERIFY(sounds->lastTrouble() && sounds->lastTrouble()->contains(QStringLiteral("\"mat.mp3\"")));
  }

  void playableFileRingsItself() {
    const QString good = writeFile(QStringLiteral("nhac.wav"), QByteArray(64, 'x'));
    sounds->startRingtone(QStringLiteral("file:") + good);
    QTRY_COMPARE(audio().started, QStringList{QStringLiteral("call:") + good});
    QVERIFY(audio().log.contains(QStringLiteral("volume:call:1")));
    QCOMPARE(sounds->lastTrouble(), std::nullopt);
  }

  void disposeReleasesBothChannels() {
    sounds->startRingback();
    sounds->playMessage();
    QTRY_COMPARE(audio().started.size(), 2);
    runToEnd(sounds->dispose());
    QVERIFY(audio().log.contains(QStringLiteral("release:call")));
    QVERIFY(audio().log.contains(QStringLiteral("release:effects")));
  }

  // ---- call sounds ----

  void callSoundsFollowTheCall_data() {
    QTest::addColumn<bool>("incoming");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("loop");  // the looped sound, "" none
    QTest::addColumn<bool>("endSound");
    QTest::newRow("incoming, accepted after 3 s, hung up") << true << true << true << "sounds/ringtone.wav" << true;
    // A call that never connected gets no end sound; the ringback simply stops.
    QTest::newRow("outgoing, declined by the peer") << false << false << true << "sounds/ringback.wav" << false;
    QTest::newRow("outgoing, answered, ended") << false << true << true << "sounds/ringback.wav" << true;
    QTest::newRow("call sounds off") << true << true << false << "" << false;
  }
  void callSoundsFollowTheCall() {
    QFETCH(bool, incoming);
    QFETCH(bool, connected);
    QFETCH(bool, enabled);
    QFETCH(QString, loop);
    QFETCH(bool, endSound);
    Events events;
    auto call = std::make_shared<CallSession>(QStringLiteral("c1"), incoming, CallMedia::audio, QStringLiteral("p"),
                                              incoming ? CallState::ringing : CallState::calling);
    std::shared_ptr<CallSession> current = call;
    // Declared after the events, the session and the current pointer, so it is destroyed first.
    // Its callbacks hold references to those locals.
    CallSounds callSounds([&] { return current; }, [&] { return enabled; }, &events,
                          [] { return QStringLiteral("builtin:ringtone.wav"); }, *sounds, *clock);
    emit events.callEvent({incoming ? CallEventKind::incoming : CallEventKind::started, call});
    if (!loop.isEmpty()) {
      QTRY_COMPARE(audio().started, QStringList{QStringLiteral("call:") + kAsset + loop});
      QCOMPARE(callSounds.ringingCid(), std::optional<QString>(QStringLiteral("c1")));
    }
    // The generation changes as soon as the channel is stopped or reused, so comparing it detects
    // a stop without waiting for the host.
    const int generation = sounds->callGeneration();
    clock->advance(3'000);  // the watchdog keeps it while it rings
    QCOMPARE(sounds->callGeneration(), generation);
    if (connected) {
      call->state = CallState::active;
      emit events.callEvent({incoming ? CallEventKind::accepted : CallEventKind::answered, call});
      QVERIFY(sounds->callGeneration() > generation);  // the ring stopped at once
      QCOMPARE(callSounds.ringingCid(), std::nullopt);
      call->connectedAt = models::Time(std::chrono::milliseconds(clock->nowMs()));
    }
    call->state = CallState::ended;
    current = nullptr;
    emit events.callEvent({CallEventKind::ended, call});
    QCoreApplication::processEvents();
    // When no end sound is expected this comparison holds at once and proves little. The extra
    // round of events and the exact count below catch one that starts late.
    QTRY_COMPARE(audio().started.contains(QStringLiteral("effects:") + kAsset + QStringLiteral("sounds/call_end.wav")),
                 endSound);
    QCoreApplication::processEvents();
    QCOMPARE(audio().started.size(), (loop.isEmpty() ? 0 : 1) + (endSound ? 1 : 0));
    if (endSound) QVERIFY(audio().log.contains(QStringLiteral("volume:effects:0.5")));
  }

  void watchdogStopsARingThatNoLongerRings() {
    Events events;
    auto call = std::make_shared<CallSession>(QStringLiteral("c1"), true, CallMedia::video, QStringLiteral("p"),
                                              CallState::ringing);
    CallSounds callSounds([&] { return call; }, [] { return true; }, &events, [] { return QStringLiteral("system"); },
                          *sounds, *clock);
    emit events.callEvent({CallEventKind::incoming, call});
    QTRY_COMPARE(audio().started.size(), 1);
    const int generation = sounds->callGeneration();
    // Only the polled session changes, without an event. The fake clock then moves 300 ms, within
    // which the watchdog has to notice.
    call->state = CallState::active;  // no event reached the sounds
    clock->advance(300);
    QVERIFY(sounds->callGeneration() > generation);
    QCOMPARE(callSounds.ringingCid(), std::nullopt);
    QTRY_COMPARE(audio().log.last(), QStringLiteral("stop:call"));
  }
};

QTEST_MAIN(TestSounds)
#include "test_sounds.moc"

}  // namespace test_sounds
