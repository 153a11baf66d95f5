#include "async.h"
#include "async_testing.h"
#include "uncaught.h"

#include <atomic>

#include <QCoreApplication>
#include <QThreadPool>
#include <QTimer>
#include <QtDebug>

#include <utility>

namespace async {

namespace {

WarningSink& installedSink() {
  static WarningSink sink;
  return sink;
}

std::atomic<bool> g_workInline{false};

UncaughtHandler& installedUncaughtHandler() {
  static UncaughtHandler handler;
  return handler;
}

void logFailure(const WarningSink& sink, const QString& what, std::exception_ptr error) {
  const QString text = QStringLiteral("Lỗi khi ") + what + QStringLiteral(": ") + describe(error);
  try {
    if (sink) {
      sink(text);
    } else {
      warn(text);
    }
  } catch (...) {
    // A failing log must not take the guard down with it.
    qWarning().noquote() << text;
  }
  if (sink) return;
  // Nobody handled it: the error watcher hears of it too.
  if (const UncaughtHandler& handler = installedUncaughtHandler()) {
    try {
      handler(what, error);
    } catch (...) {
    }
  }
}

// The detached coroutine behind guard(): nobody awaits it, it catches everything.
QCoro::Task<void> runGuarded(QString what, std::function<QCoro::Task<void>()> fn, WarningSink sink) {
  try {
    co_await fn();
  } catch (...) {
    logFailure(sink, what, std::current_exception());
  }
}

// Runs fn on the event loop, after the current event.
void queueOnLoop(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) {
    // No event loop to defer to (a tool or a test without an application): run now.
    fn();
    return;
  }
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

struct YieldAwaiter {
  bool await_ready() const noexcept { return QCoreApplication::instance() == nullptr; }
  void await_suspend(std::coroutine_handle<> handle) {
    QTimer::singleShot(0, QCoreApplication::instance(), [handle]() { handle.resume(); });
  }
  void await_resume() const noexcept {}
};

}  // namespace

void setWarningSink(WarningSink sink) { installedSink() = std::move(sink); }

void setUncaughtHandler(UncaughtHandler handler) { installedUncaughtHandler() = std::move(handler); }

void warn(const QString& text) {
  const WarningSink& sink = installedSink();
  if (sink) {
    sink(text);
  } else {
    qWarning().noquote() << text;
  }
}

QString describe(std::exception_ptr error) {
  if (!error) return QStringLiteral("unknown error");
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

void guard(const QString& what, std::function<QCoro::Task<void>()> fn, WarningSink sink) {
  // The task finishes on its own; dropping it here detaches it.
  runGuarded(what, std::move(fn), std::move(sink));
}

void guardCall(const QString& what, const std::function<void()>& fn, WarningSink sink) {
  try {
    fn();
  } catch (...) {
    logFailure(sink, what, std::current_exception());
  }
}

void post(QObject* context, std::function<void()> fn) {
  if (!context) return;
  QPointer<QObject> alive(context);
  QMetaObject::invokeMethod(
      context,
      [alive, fn = std::move(fn)]() {
        if (!alive) return;
        guardCall(QStringLiteral("xử lý sự kiện"), fn);
      },
      Qt::QueuedConnection);
}

QCoro::Task<void> yieldToLoop() { co_await YieldAwaiter{}; }

namespace {

void postToLoop(QCoreApplication* app, std::function<void()> fn) {
  if (!fn) return;
  QMetaObject::invokeMethod(
      app, [fn = std::move(fn)]() { guardCall(QStringLiteral("xử lý kết quả"), fn); }, Qt::QueuedConnection);
}

}  // namespace

void setWorkInlineForTesting(bool inlineWork) { g_workInline.store(inlineWork, std::memory_order_relaxed); }

bool workInlineForTesting() { return g_workInline.load(std::memory_order_relaxed); }

void onWorkerThen(std::function<void()> work, std::function<void()> done) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) {
    work();
    if (done) done();
    return;
  }
  if (workInlineForTesting()) {
    work();
    postToLoop(app, std::move(done));
    return;
  }
  QPointer<QCoreApplication> loop(app);
  QThreadPool::globalInstance()->start([loop, work = std::move(work), done = std::move(done)]() mutable {
    work();
    work = {};
    if (loop) postToLoop(loop.data(), std::move(done));
  });
}

void toLoop(std::function<void()> fn) {
  if (QCoreApplication* app = QCoreApplication::instance()) postToLoop(app, std::move(fn));
}

namespace detail {

void CompletionCore::resumeAll() {
  std::vector<std::coroutine_handle<>> ready;
  ready.swap(waiters);
  // One queued call per waiter, in the order they started waiting; never inside the
  // complete()/fail() that got us here.
  for (std::coroutine_handle<> handle : ready) {
    queueOnLoop([handle]() { handle.resume(); });
  }
}

}  // namespace detail

}  // namespace async
