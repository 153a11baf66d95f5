#pragma once
// Runs a coroutine to its end on a nested event loop and hands back its result or
// rethrows its exception (QCoro::waitFor would hang on an exception and needs a
// default-constructible result).
#include <QEventLoop>
#include <QTimer>
#include <QtGlobal>
#include <exception>
#include <optional>
#include <qcorotask.h>
#include <type_traits>

namespace framestest {

template <typename T>
T awaitTask(QCoro::Task<T> task, int safetyTimeoutMs = 20000) {
  QEventLoop loop;
  bool done = false;
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
  auto runner = [&]() -> QCoro::Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
      } else {
        result.emplace(co_await std::move(task));
      }
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
    loop.quit();
  };
  auto running = runner();
  if (!done) {
    QTimer::singleShot(safetyTimeoutMs, &loop, [&loop] { loop.quit(); });
    loop.exec();
  }
  // The coroutine still refers to this frame: there is no safe way on.
  if (!done) qFatal("awaitTask: the coroutine did not finish");
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace framestest
