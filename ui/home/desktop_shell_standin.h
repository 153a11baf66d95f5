#pragma once
// STAND-IN for the desktop shell's start-up part, until the desktop shell lands: it only
// gets the window ready (size, centring, minimum size, title) and shows it unless the
// app is to start hidden. It sets up no close interception, no notifier and no tray, so
// closing the window asks the app to exit.
#include <QSize>
#include <qcorotask.h>

namespace desktop_shell {

// Set by start-up when the settings ask to start minimised.
extern bool startHidden;

// Window set-up (ready-to-show with size, centring, minimum 420 x 520, title "Tessaro").
QCoro::Task<void> initDesktopShell();
// Shows (restoring a minimised window) and focuses the window; failures are ignored.
QCoro::Task<void> bringWindowToFront();

// The start-up size from the first display (1100 x 720 without one).
QSize startupWindowSize();
QSize clampWindowSize(QSize size);

}  // namespace desktop_shell
