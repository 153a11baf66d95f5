/*
 * Works out a start-up size from the first display and prepares the window through the host's
 * window control. initDesktopShell() hands over a callback that shows the window unless
 * startHidden is set, while bringWindowToFront() shows it regardless of that flag.
 */
#include "desktop_shell_standin.h"

#include <algorithm>
#include <cmath>

#include "app_host.h"

namespace desktop_shell {

bool startHidden = false;

QSize clampWindowSize(QSize size) {
  if (size.width() <= 0 || size.height() <= 0) return {1100, 720};
  // The outer max wins, so a small display still gets 420 x 520. A 1920 x 1080 display at ratio
  // 1.5 arrives as 1280 x 720 and gives 1100 x 640.
  return {std::max(420, std::min(1100, size.width() - 40)), std::max(520, std::min(720, size.height() - 80))};
}

QSize startupWindowSize() {
  host::DisplayInfo* display = app_host::services().displayInfo;
  const QList<host::DisplayInfo::Display> displays =
      display != nullptr ? display->displays() : QList<host::DisplayInfo::Display>{};
  if (displays.isEmpty()) return {1100, 720};
  const auto& first = displays.first();
  double ratio = first.devicePixelRatio;
  // Keeps the divisions below from using zero, a negative number or NaN.
  if (!std::isfinite(ratio) || ratio <= 0) ratio = 1;
  return clampWindowSize(QSize(static_cast<int>(first.physicalSize.width() / ratio),
                               static_cast<int>(first.physicalSize.height() / ratio)));
}

QCoro::Task<void> initDesktopShell() {
  host::WindowControl* window = app_host::services().windowControl;
  if (window == nullptr) co_return;
  window->ensureInitialized();
  host::WindowControl::ReadyToShowOptions options;
  options.size = startupWindowSize();
  options.center = true;
  options.minimumSize = QSize(420, 520);
  options.title = QStringLiteral("Tessaro");
  window->waitUntilReadyToShow(options, [window] {
    // Read when the callback runs, not when set-up begins.
    if (startHidden) return;
    try {
      window->show();
      window->focus();
    } catch (...) {
    }
  });
  co_return;
}

QCoro::Task<void> bringWindowToFront() {
  host::WindowControl* window = app_host::services().windowControl;
  if (window == nullptr) co_return;
  try {
    window->show();
    window->focus();
  } catch (...) {
  }
  co_return;
}

}  // namespace desktop_shell
