// The program's start-up: from its launch to the first frame of its window that shows the
// app, beside the smallest Qt Quick program's launch to its first frame in the same run
// (the anchor: a window with one rectangle), both started from here as processes.
//
//   bench_startup [rounds]     7 rounds by default, the two programs taking turns
//
// The program runs on a fresh per-user folder each round (a new identity, an empty store)
// under the test runner's rules (listening on loopback only, no discovery), with
// TESSARO_REPORT_FIRST_FRAME set, so that it writes "first frame" to its standard error on
// that frame; then it is asked to end (SIGTERM runs its exit sequence). Both use the
// platform of this process (QT_QPA_PLATFORM; offscreen when none is set).
//
// Target: the first frame within 0.3 s of the launch; the ratio against the anchor tells a
// slow machine from a slow start-up.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <vector>

#include "bench_support.h"

namespace {

// Milliseconds from the launch to "first frame" on the program's standard error, or -1.
double firstFrameMs(const QString& program, const QProcessEnvironment& env, bool endIt) {
  QProcess process;
  process.setProcessEnvironment(env);
  process.setProcessChannelMode(QProcess::SeparateChannels);
  QByteArray seen;
  QElapsedTimer clock;
  double at = -1;
  QObject::connect(&process, &QProcess::readyReadStandardError, [&] {
    seen += process.readAllStandardError();
    if (at < 0 && seen.contains("first frame")) at = double(clock.nsecsElapsed()) / 1e6;
  });
  clock.start();
  process.start(program, {});
  if (!process.waitForStarted(10000)) return -1;
  bench::waitUntil([&] { return at >= 0 || process.state() == QProcess::NotRunning; }, 30000);
  if (endIt && process.state() != QProcess::NotRunning) process.terminate();
  if (!process.waitForFinished(15000)) {
    process.kill();
    process.waitForFinished(5000);
  }
  return at;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int rounds = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 7;
  const QString dir = QCoreApplication::applicationDirPath();
  const QString tessaro = QDir(dir).filePath(QStringLiteral("../runner/Tessaro"));
  const QString anchor = QDir(dir).filePath(QStringLiteral("startup_anchor"));
  if (!QFile::exists(tessaro)) bench::fail("runner/Tessaro is not built");
  if (!QFile::exists(anchor)) bench::fail("startup_anchor is not built");

  QProcessEnvironment base = QProcessEnvironment::systemEnvironment();
  if (!base.contains(QStringLiteral("QT_QPA_PLATFORM"))) base.insert(QStringLiteral("QT_QPA_PLATFORM"), "offscreen");
  std::vector<double> launches, anchors;
  for (int round = 0; round < rounds; ++round) {
    const double a = firstFrameMs(anchor, base, false);
    if (a < 0) bench::fail("the anchor showed no frame");
    anchors.push_back(a);

    QTemporaryDir home;
    QProcessEnvironment env = base;
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("share")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("TESSARO_TEST_RUNNER"), QStringLiteral("true"));
    env.insert(QStringLiteral("TESSARO_REPORT_FIRST_FRAME"), QStringLiteral("1"));
    env.remove(QStringLiteral("TESSARO_PROFILE"));
    const double t = firstFrameMs(tessaro, env, true);
    if (t < 0) bench::fail("Tessaro showed no first frame");
    launches.push_back(t);
  }
  const double anchorMs = bench::median(anchors), appMs = bench::median(launches);
  std::printf("  %-44s %8.1f ms\n", "minimal Qt Quick window, first frame (anchor)", anchorMs);
  std::printf("  %-44s %8.1f ms  (p95 %.1f ms; target < 300 ms)  %s\n", "Tessaro, launch to first frame", appMs,
              bench::percentile(launches, 0.95), appMs < 300 ? "OK" : "OVER");
  std::printf("  %-44s %8.2f\n", "ratio to the anchor", appMs / anchorMs);
  return 0;
}
