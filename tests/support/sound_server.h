#pragma once
// A PulseAudio server of a test's own, reached only through a unix socket in a temporary
// folder (no network, no session bus): a null sink "out" as the speaker and a tone as the
// microphone "mic", each only when asked for; modules can be loaded later. What is
// played to "out" is recorded from its monitor and counted in slices of 50 ms: a slice is
// loud when a sample in it passes kLoud.
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <optional>

namespace sound_test {

class SoundServer {
 public:
  static constexpr int kRate = 8000;
  static constexpr int kSliceSamples = kRate / 20;
  static constexpr int kLoud = 1000;

  // toneHz: the microphone's tone. Two sides in one call need tones of their own: each
  // side's echo canceller takes out of its microphone what matches what its speaker plays,
  // and one tone on both sides is taken for an echo and cancelled on one of them.
  explicit SoundServer(int toneHz = 440) : _toneHz(toneHz) {}

  ~SoundServer() {
    for (QProcess* p : {&_recorder, &_server}) {
      if (p->state() == QProcess::NotRunning) continue;
      p->terminate();
      if (!p->waitForFinished(5000)) {
        p->kill();
        p->waitForFinished(5000);
      }
    }
  }

  // Starts the server; why it cannot run here, or nothing once it answers.
  std::optional<QString> start(bool speaker, bool microphone) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
    if (program.isEmpty()) return QStringLiteral("pulseaudio is not installed");
    if (QStandardPaths::findExecutable(QStringLiteral("pactl")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("parec")).isEmpty())
      return QStringLiteral("pactl and parec (pulseaudio-utils) are not installed");
    if (!_dir.isValid()) return QStringLiteral("no temporary folder");
    QStringList args{QStringLiteral("-n"),
                     QStringLiteral("--daemonize=no"),
                     QStringLiteral("--exit-idle-time=-1"),
                     QStringLiteral("--use-pid-file=no"),
                     QStringLiteral("--disable-shm=yes"),
                     QStringLiteral("--log-target=stderr"),
                     QStringLiteral("--log-level=error"),
                     QStringLiteral("-L"),
                     QStringLiteral("module-native-protocol-unix socket=%1 auth-anonymous=1").arg(socket())};
    if (speaker) args << QStringLiteral("-L") << speakerModule();
    if (microphone)
      for (const QString& module : microphoneModules()) args << QStringLiteral("-L") << module;
    _server.setProcessEnvironment(environment());
    _server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _speaker = speaker;
    _microphone = microphone;
    _server.start(program, args);
    if (!_server.waitForStarted(10'000)) return QStringLiteral("pulseaudio does not start: ") + _server.errorString();
    // Up once it answers.
    const bool answers = QTest::qWaitFor(
        [&] { return _server.state() != QProcess::Running || pactl({QStringLiteral("info")}).has_value(); }, 20'000);
    if (_server.state() != QProcess::Running) return QStringLiteral("pulseaudio stopped at once");
    if (!answers) return QStringLiteral("pulseaudio does not answer");
    if (!chooseDevices()) return QStringLiteral("pulseaudio does not take the speaker and the microphone as defaults");
    return std::nullopt;
  }

  QString address() const { return QStringLiteral("unix:") + socket(); }
  // For a program that plays or records through this server.
  QString environmentEntry() const { return QStringLiteral("PULSE_SERVER=") + address(); }

  // Loads a module; false when the server refuses it.
  bool load(const QString& module) {
    QStringList args{QStringLiteral("load-module")};
    args << module.split(' ');
    return pactl(args).has_value();
  }
  bool addSpeaker() {
    _speaker = load(speakerModule());
    return _speaker && chooseDevices();
  }
  bool addMicrophone() {
    for (const QString& module : microphoneModules())
      if (!load(module)) return false;
    _microphone = true;
    return chooseDevices();
  }

  // Starts counting what is played to the speaker.
  bool record() {
    QObject::connect(&_recorder, &QProcess::readyReadStandardOutput, &_recorder, [this] { _take(); });
    _recorder.setProcessEnvironment(environment());
    _recorder.start(QStandardPaths::findExecutable(QStringLiteral("parec")),
                    {QStringLiteral("--server=") + address(), QStringLiteral("--device=out.monitor"),
                     QStringLiteral("--raw"), QStringLiteral("--format=s16le"), QStringLiteral("--channels=1"),
                     QStringLiteral("--rate=%1").arg(kRate), QStringLiteral("--latency-msec=50")});
    return _recorder.waitForStarted(10'000);
  }
  int loudSlices() const { return _loud; }
  // Slices in a row, up to the newest, without a loud sample.
  int quietRun() const { return _quietRun; }
  int slices() const { return _slices; }

 private:
  QString socket() const { return _dir.filePath(QStringLiteral("native")); }
  static QString speakerModule() { return QStringLiteral("module-null-sink sink_name=out"); }
  // A tone played into a sink of its own, heard through that sink's monitor as the source
  // "mic": it hands its sound over in the small blocks its reader asks for, as a sound
  // card's microphone does (the server's sine source renders two seconds at once).
  QStringList microphoneModules() const {
    return {QStringLiteral("module-null-sink sink_name=tone"),
            QStringLiteral("module-sine sink=tone frequency=%1").arg(_toneHz),
            QStringLiteral("module-remap-source master=tone.monitor source_name=mic")};
  }

  // The speaker and the microphone as the server's defaults: the tone's own sink is never
  // where a client plays.
  bool chooseDevices() {
    if (_speaker && !pactl({QStringLiteral("set-default-sink"), QStringLiteral("out")})) return false;
    return !_microphone || pactl({QStringLiteral("set-default-source"), QStringLiteral("mic")}).has_value();
  }

  // The server keeps its state and runtime files in the folder; clients find it by address.
  QProcessEnvironment environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), _dir.path());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), _dir.path());
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), _dir.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("PULSE_STATE_PATH"), _dir.filePath(QStringLiteral("state")));
    env.insert(QStringLiteral("PULSE_SERVER"), address());
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.remove(QStringLiteral("DISPLAY"));
    return env;
  }

  std::optional<QString> pactl(const QStringList& args) const {
    QProcess p;
    p.setProcessEnvironment(environment());
    p.start(QStandardPaths::findExecutable(QStringLiteral("pactl")),
            QStringList{QStringLiteral("--server=") + address()} + args);
    if (!p.waitForFinished(10'000)) {
      p.kill();
      p.waitForFinished();
      return std::nullopt;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return std::nullopt;
    return QString::fromUtf8(p.readAllStandardOutput());
  }

  void _take() {
    _pending += _recorder.readAllStandardOutput();
    const qsizetype sliceBytes = kSliceSamples * 2;
    while (_pending.size() >= sliceBytes) {
      const auto* samples = reinterpret_cast<const qint16*>(_pending.constData());
      int peak = 0;
      for (int i = 0; i < kSliceSamples; ++i) peak = std::max(peak, std::abs(int(samples[i])));
      _pending.remove(0, sliceBytes);
      ++_slices;
      if (peak > kLoud) {
        ++_loud;
        _quietRun = 0;
      } else {
        ++_quietRun;
      }
    }
  }

  int _toneHz;
  QTemporaryDir _dir;
  QProcess _server;
  QProcess _recorder;
  QByteArray _pending;
  int _slices = 0;
  int _loud = 0;
  int _quietRun = 0;
  bool _speaker = false;
  bool _microphone = false;
};

}  // namespace sound_test
