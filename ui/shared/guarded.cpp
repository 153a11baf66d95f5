/*
 * Runs tasks nobody awaits and sends whatever they throw to the log first and then to one
 * process-wide watcher, which setOutsideUiWatcher() replaces.
 */
#include "guarded.h"

#include <QString>

#include "async.h"
#include "store/app_log.h"

namespace app_main {

namespace {
std::function<void(std::exception_ptr)>& watcherSlot() {
  static auto* watcher = new std::function<void(std::exception_ptr)>;  // the hooks may run at exit
  return *watcher;
}
}  // namespace

void setOutsideUiWatcher(std::function<void(std::exception_ptr)> watcher) { watcherSlot() = std::move(watcher); }

void reportOutsideUi(std::exception_ptr error) {
  AppLog::error(QStringLiteral("Lỗi ngoài giao diện"), error);
  if (const auto& watcher = watcherSlot()) watcher(error);
}

void runGuarded(std::function<QCoro::Task<void>()> work) {
  async::guard(QStringLiteral("chạy ứng dụng"), [work = std::move(work)]() -> QCoro::Task<void> {
    // The await stands inside the try, so exceptions thrown after a suspension are caught as well
    // as those from the call itself.
    try {
      co_await work();
    } catch (...) {
      reportOutsideUi(std::current_exception());
    }
  });
}

}  // namespace app_main
