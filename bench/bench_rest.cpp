// The program at rest, beside the smallest Qt Quick window with one text field (the anchor),
// each started alone under Xvfb with Mesa's software renderer inside a network namespace of
// its own (unshare -n: only loopback, gone with the process), on a throwaway home folder.
// Figures: resident memory 10 s and 60 s after the start and after a scripted round of light
// use; the CPU share of one core with the text field focused (the composer of the
// notes-to-self conversation in the app) while its caret blinks, then over 30 s of quiet
// once the app's caret rests (the anchor's blinks on), then with the window hidden.
// Usage: bench_rest [program]  (the program built beside it when none is given)
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

const QString kProgram = QStringLiteral(TESSARO_PROGRAM);
const QString kAnchor = QStringLiteral(REST_ANCHOR);
constexpr int kQuietSeconds = 30;
// After the click that focuses the text field: the app's caret blinks for 10 s, so its
// blinking is measured from 1.5 s to 9 s, and the quiet from 12 s on.
constexpr qint64 kBlinkFromMs = 1500, kBlinkUntilMs = 9000, kRestFromMs = 12000;

void sleepMs(int ms) { QThread::msleep(static_cast<unsigned long>(ms)); }

[[noreturn]] void fail(const QString& what) {
  std::fprintf(stderr, "bench_rest: %s\n", qPrintable(what));
  std::_Exit(1);
}

QByteArray readProc(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

// The value of one NAME=value entry of a process's environment.
QString environOf(qint64 pid, const QByteArray& name) {
  for (const QByteArray& entry : readProc(QStringLiteral("/proc/%1/environ").arg(pid)).split('\0'))
    if (entry.startsWith(name + '=')) return QString::fromLocal8Bit(entry.mid(name.size() + 1));
  return {};
}

// Resident set in MB (smaps_rollup), 0 once the process is gone.
double residentMb(qint64 pid) {
  for (const QByteArray& line : readProc(QStringLiteral("/proc/%1/smaps_rollup").arg(pid)).split('\n'))
    if (line.startsWith("Rss:")) return line.mid(4).trimmed().split(' ').first().toDouble() / 1024.0;
  return 0;
}

// User and system time of every thread so far, in clock ticks.
qint64 cpuTicks(qint64 pid) {
  const QByteArray stat = readProc(QStringLiteral("/proc/%1/stat").arg(pid));
  const qsizetype close = stat.lastIndexOf(')');
  if (close < 0) return -1;
  const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
  // utime and stime are the 14th and 15th fields; the list starts at the 3rd.
  if (fields.size() < 13) return -1;
  return fields[11].toLongLong() + fields[12].toLongLong();
}

double cpuPercentOverMs(qint64 pid, int ms) {
  const qint64 before = cpuTicks(pid);
  QElapsedTimer timer;
  timer.start();
  sleepMs(ms);
  const qint64 after = cpuTicks(pid);
  if (before < 0 || after < 0) fail(QStringLiteral("the program ended while it was measured"));
  const double ticksPerSecond = double(sysconf(_SC_CLK_TCK));
  return 100.0 * double(after - before) / ticksPerSecond / (double(timer.elapsed()) / 1000.0);
}

double cpuPercentOver(qint64 pid, int seconds) { return cpuPercentOverMs(pid, seconds * 1000); }

// One copy of a program in its namespace under Xvfb.
class Run {
 public:
  explicit Run(const QString& program) : _program(program) {
    if (!_home.isValid()) fail(QStringLiteral("no temporary folder"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", _home.path());
    env.insert("XDG_DATA_HOME", _home.path() + "/share");
    env.insert("XDG_CONFIG_HOME", _home.path() + "/config");
    env.insert("XDG_CACHE_HOME", _home.path() + "/cache");
    env.insert("XDG_RUNTIME_DIR", _home.path() + "/run");
    QDir(_home.path()).mkpath("run");
    env.insert("TESSARO_PROFILE", "bench-rest");
    env.insert("LIBGL_ALWAYS_SOFTWARE", "1");
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QSG_RENDER_TIMING");
    _outer.setProcessEnvironment(env);
    _outer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _outer.setStandardOutputFile(QProcess::nullDevice());
    _outer.start(QStringLiteral("unshare"),
                 {"-n", "sh", "-c",
                  "ip link set lo up && exec xvfb-run -a -s '-screen 0 1280x800x24' \"$0\" >/dev/null 2>&1", program});
    if (!_outer.waitForStarted(10000)) fail(QStringLiteral("unshare did not start"));
    _clock.start();
    _pid = _findProgram();
    _display = environOf(_pid, "DISPLAY");
    _xauthority = environOf(_pid, "XAUTHORITY");
  }
  ~Run() {
    if (_pid > 0) ::kill(static_cast<pid_t>(_pid), SIGTERM);
    if (!_outer.waitForFinished(20000)) {
      if (_pid > 0) ::kill(static_cast<pid_t>(_pid), SIGKILL);
      _outer.kill();
      _outer.waitForFinished(5000);
    }
  }

  qint64 pid() const { return _pid; }
  qint64 elapsedMs() const { return _clock.elapsed(); }
  void waitUntilMs(qint64 ms) const {
    if (_clock.elapsed() < ms) sleepMs(int(ms - _clock.elapsed()));
  }

  // xdotool inside the program's namespace, on its display.
  QString x(const QStringList& args) const {
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", _display);
    env.insert("XAUTHORITY", _xauthority);
    tool.setProcessEnvironment(env);
    tool.start(QStringLiteral("nsenter"), QStringList{"-t", QString::number(_pid), "-n", "xdotool"} + args);
    if (!tool.waitForFinished(20000)) fail(QStringLiteral("xdotool hung"));
    return QString::fromLocal8Bit(tool.readAllStandardOutput()).trimmed();
  }
  QString window() {
    if (_window.isEmpty()) {
      for (int i = 0; i < 600 && _window.isEmpty(); ++i) {
        _window = x({"search", "--onlyvisible", "--pid", QString::number(_pid)}).split('\n').first();
        if (_window.isEmpty()) sleepMs(100);
      }
      if (_window.isEmpty()) fail(QStringLiteral("no window of ") + _program);
    }
    return _window;
  }
  void click(int x0, int y0) {
    x({"mousemove", "--window", window(), QString::number(x0), QString::number(y0), "click", "1"});
    settle();
  }
  void key(const QString& keys) {
    x({"key", keys});
    settle();
  }
  void type(const QString& text) {
    x({"type", "--delay", "15", text});
    settle();
  }
  // Until the program has drawn what the last input asked for: a second with little work.
  void settle() const {
    for (int i = 0; i < 60; ++i) {
      const double cpu = cpuPercentOver(_pid, 1);
      if (cpu < 15) return;
    }
  }

 private:
  qint64 _findProgram() {
    const QString home = _home.path();
    const QString target = QFileInfo(_program).canonicalFilePath();
    for (int round = 0; round < 600; ++round) {
      for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok) continue;
        if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath() != target) continue;
        if (environOf(pid, "HOME") == home && !environOf(pid, "DISPLAY").isEmpty()) return pid;
      }
      sleepMs(50);
    }
    fail(QStringLiteral("the program did not start: ") + _program);
  }

  QString _program;
  QTemporaryDir _home;
  QProcess _outer;
  QElapsedTimer _clock;
  qint64 _pid = 0;
  QString _display;
  QString _xauthority;
  QString _window;
};

struct Figures {
  double rss10 = 0, rss60 = 0, rssUse = 0;
  double cpuBlinking = 0, cpuFocused = 0, cpuHidden = 0;
};

// Positions inside the app's window at its opening size: the welcome prompt's "later"
// button, the notes-to-self row, the navigation rail's destinations and buttons, the
// conversation header's and the composer's tool buttons.
struct AppPlaces {
  static constexpr int laterX = 602, laterY = 512;
  static constexpr int notesX = 196, notesY = 282;
  static constexpr int railX = 40;
  static constexpr int chatsY = 95, callsY = 175, contactsY = 255;
  static constexpr int qrY = 539, filesY = 583, settingsY = 627, profileY = 683;
  static constexpr int headerY = 28, searchX = 1031, detailsX = 1071;
  static constexpr int toolsY = 626, emojiX = 440, libraryX = 1067;
};

// The app's round of light use: texts to notes to self, every screen of the rail and the
// conversation opened once and closed again.
void appUse(Run& run) {
  using P = AppPlaces;
  for (int i = 1; i <= 20; ++i) {
    run.type(QStringLiteral("Ghi chú số %1: một dòng chữ ngắn để thử.").arg(i));
    run.key("Return");
  }
  const int screens[][2] = {{P::railX, P::qrY},      {P::railX, P::filesY},     {P::railX, P::settingsY},
                            {P::railX, P::profileY}, {P::detailsX, P::headerY}, {P::libraryX, P::toolsY}};
  for (const auto& place : screens) {
    run.click(place[0], place[1]);
    run.key("Escape");
  }
  run.click(P::searchX, P::headerY);
  run.type(QStringLiteral("ghi"));
  run.key("Escape");
  run.click(P::emojiX, P::toolsY);
  run.click(P::emojiX, P::toolsY);
  run.click(P::railX, P::callsY);
  run.click(P::railX, P::contactsY);
  run.click(P::railX, P::chatsY);
  run.click(P::notesX, P::notesY);
}

Figures measure(const QString& program, bool app) {
  Figures figures;
  Run run(program);
  run.waitUntilMs(10000);
  figures.rss10 = residentMb(run.pid());
  run.waitUntilMs(60000);
  figures.rss60 = residentMb(run.pid());
  // The focused text field: its caret blinks at first, then (in the app) rests.
  if (app) run.click(AppPlaces::laterX, AppPlaces::laterY);
  const qint64 focusedAt = run.elapsedMs();
  if (app)
    run.click(AppPlaces::notesX, AppPlaces::notesY);
  else
    run.click(550, 360);
  run.waitUntilMs(focusedAt + kBlinkFromMs);
  const qint64 blinkMs = focusedAt + kBlinkUntilMs - run.elapsedMs();
  if (blinkMs < 4000) fail(QStringLiteral("the program took too long to settle after the click"));
  figures.cpuBlinking = cpuPercentOverMs(run.pid(), int(blinkMs));
  run.waitUntilMs(focusedAt + kRestFromMs);
  figures.cpuFocused = cpuPercentOver(run.pid(), kQuietSeconds);
  run.x({"windowunmap", "--sync", run.window()});
  sleepMs(3000);
  figures.cpuHidden = cpuPercentOver(run.pid(), kQuietSeconds);
  run.x({"windowmap", "--sync", run.window()});
  run.settle();
  if (app) {
    appUse(run);
  } else {
    for (int i = 1; i <= 20; ++i) {
      run.type(QStringLiteral("Ghi chú số %1: một dòng chữ ngắn để thử.").arg(i));
      run.key("ctrl+a");
      run.key("BackSpace");
    }
  }
  // Then at rest again.
  sleepMs(40000);
  figures.rssUse = residentMb(run.pid());
  if (figures.rssUse <= 0) fail(QStringLiteral("the program ended during its use: ") + program);
  return figures;
}

void row(const char* what, double app, double anchor, const char* unit) {
  // A share too small for the clock ticks of the anchor has no ratio.
  if (anchor >= 0.05)
    std::printf("%-44s %8.1f %s %8.1f %s   x%.2f\n", what, app, unit, anchor, unit, app / anchor);
  else
    std::printf("%-44s %8.1f %s %8.1f %s   -\n", what, app, unit, anchor, unit);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  if (::geteuid() != 0) fail(QStringLiteral("needs root for its network namespaces"));
  if (QProcess::execute(QStringLiteral("sh"),
                        {"-c", "command -v xvfb-run >/dev/null && command -v xdotool >/dev/null"}) != 0)
    fail(QStringLiteral("needs xvfb-run and xdotool (scripts/install-deps)"));
  // Another build of the program may be given to compare with (its data folder beside it).
  const QString program = argc > 1 ? QString::fromLocal8Bit(argv[1]) : kProgram;
  const Figures anchor = measure(kAnchor, false);
  const Figures app = measure(program, true);
  std::printf("%-44s %11s %11s   %s\n", "at rest (Xvfb, llvmpipe)", "Tessaro", "anchor", "ratio");
  row("resident memory 10 s after the start", app.rss10, anchor.rss10, "MB");
  row("resident memory 60 s after the start", app.rss60, anchor.rss60, "MB");
  row("resident memory at rest after light use", app.rssUse, anchor.rssUse, "MB");
  row("CPU, caret blinking, text field focused", app.cpuBlinking, anchor.cpuBlinking, "% ");
  row("CPU, 30 s quiet, text field focused", app.cpuFocused, anchor.cpuFocused, "% ");
  row("CPU, 30 s quiet, window hidden", app.cpuHidden, anchor.cpuHidden, "% ");
  return 0;
}
