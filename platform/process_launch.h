#pragma once
// Starting another program that outlives this one (the downloaded installer).
//
// Linux: a detached QProcess. Windows: through the shell (windows/shell.h), so an
// installer that asks for elevation shows the consent prompt instead of failing.
//
// `platform/process_launch`: handing the downloaded installer to the desktop (`startInstaller`; Linux: an ELF file or
// a `#!` script starts detached through `QProcess`, any other package opens with its handler through `xdg-open`;
// Windows: through the shell, so an installer asking for elevation gets the consent prompt); tests replace the starter
// (`setStarterForTesting`)
#include <QString>
#include <QStringList>
#include <functional>

namespace process_launch {

// Starts program, without arguments, as a detached process; false when it did not start
// (missing, not executable, refused).
bool startDetached(const QString& program);

// Hands a downloaded installer to the desktop. Windows: startDetached. Linux: a program
// (an ELF file or a "#!" script) is started detached without arguments; any other package
// (a .deb, an .rpm, ...) is opened with the desktop's handler for its type (xdg-open).
// False when nothing started.
bool startInstaller(const QString& file);

// What startInstaller chooses for the file: the program to start and its arguments
// (Linux; on Windows the file itself without arguments).
struct Launch {
  QString program;
  QStringList arguments;
  bool operator==(const Launch&) const = default;
};
Launch installerLaunch(const QString& file);

// Tests: replaces what starts a detached process (program, arguments) for startDetached
// and startInstaller; empty restores the system's.
using Starter = std::function<bool(const QString& program, const QStringList& arguments)>;
void setStarterForTesting(Starter starter);

}  // namespace process_launch
