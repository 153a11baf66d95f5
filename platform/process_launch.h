#pragma once
// Starting another program that outlives this one (the downloaded installer).
//
// Linux: a detached QProcess. Windows: through the shell (windows/shell.h), so an
// installer that asks for elevation shows the consent prompt instead of failing.
#include <QString>

namespace process_launch {

// Starts program, without arguments, as a detached process; false when it did not start
// (missing, not executable, refused).
bool startDetached(const QString& program);

}  // namespace process_launch
