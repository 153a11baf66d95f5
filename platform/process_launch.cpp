/*
 * Both entry points swallow exceptions and go through start(), which prefers a replaced starter
 * over the system's, so callers get a plain true or false.
 */
#include "process_launch.h"

#include <QFile>

#ifdef _WIN32
#include <QDir>

#include "shell.h"
#else
#include <QProcess>
#endif

namespace process_launch {

namespace {

// A function-local static, built on first use; while it is empty, start() uses the system's way.
Starter& starterOverride() {
  static Starter starter;
  return starter;
}

bool systemStart(const QString& program, const QStringList& arguments) {
#ifdef _WIN32
  // Nothing is lost here: on Windows both callers pass an empty list.
  Q_UNUSED(arguments);
  return win32::startDetached(QDir::toNativeSeparators(program).toStdWString());
#else
  return QProcess::startDetached(program, arguments);
#endif
}

bool start(const QString& program, const QStringList& arguments) {
  if (const Starter& starter = starterOverride()) return starter(program, arguments);
  return systemStart(program, arguments);
}

#ifndef _WIN32
// An ELF file or a script: something the system can run itself.
bool isProgram(const QString& file) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return false;
  const QByteArray head = f.read(4);
  // The literal is split because E is a hex digit and would otherwise extend the \x7f escape.
  return head == QByteArray(
                     "\x7f"
                     "ELF",
                     4) ||
         head.startsWith("#!");
}
#endif

}  // namespace

bool startDetached(const QString& program) {
  try {
    return start(program, {});
  } catch (...) {
    return false;
  }
}

Launch installerLaunch(const QString& file) {
#ifdef _WIN32
  return Launch{file, {}};
#else
  if (isProgram(file)) return Launch{file, {}};
  return Launch{QStringLiteral("xdg-open"), {file}};
#endif
}

bool startInstaller(const QString& file) {
  try {
    // Without this check a missing file would go to xdg-open on Linux, and true would only mean
    // that xdg-open itself started.
    if (!QFile::exists(file)) return false;
    const Launch launch = installerLaunch(file);
    return start(launch.program, launch.arguments);
  } catch (...) {
    return false;
  }
}

void setStarterForTesting(Starter starter) { starterOverride() = std::move(starter); }

}  // namespace process_launch
