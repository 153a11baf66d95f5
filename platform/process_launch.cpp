#include "process_launch.h"

#ifdef _WIN32

#include <QDir>

#include "shell.h"

namespace process_launch {

bool startDetached(const QString& program) {
  return win32::startDetached(QDir::toNativeSeparators(program).toStdWString());
}

}  // namespace process_launch

#else

#include <QProcess>

namespace process_launch {

bool startDetached(const QString& program) { return QProcess::startDetached(program, {}); }

}  // namespace process_launch

#endif
