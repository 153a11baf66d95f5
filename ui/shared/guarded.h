#pragma once
// The app's guard for work nobody awaits, which every screen and the start-up use:
// whatever escapes is logged as "Lỗi ngoài giao diện" and handed on to whoever watches
// for errors (the start-up's error watcher, once it runs).
#include <exception>
#include <functional>
#include <qcorotask.h>

namespace app_main {

// Runs a task nobody awaits inside the guard.
void runGuarded(std::function<QCoro::Task<void>()> work);
// The guard's handler.
void reportOutsideUi(std::exception_ptr error);
// Who is handed what the guard caught, after it is logged (empty: nobody).
void setOutsideUiWatcher(std::function<void(std::exception_ptr)> watcher);

}  // namespace app_main
