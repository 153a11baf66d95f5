#pragma once
// Asynchronous building blocks on the one Qt event loop, over QCoro tasks.
//
// - guard(): the one way to start a task that nobody awaits. It catches everything,
//   logs "Lỗi khi <what>: <error>" at warning level and carries on.
// - Completion<T>: a result that several callers can await.
// - Stream<T>: a pull-based stream with one consumer; the producer runs only as fast
//   as the consumer asks (Transport::input, FrameDecoder::bind).
// - Pipe<T>: a push-side buffer that feeds a Stream, with a high-water mark that
//   tells the producer to hold back.
// - onWorker(): pure work on a worker thread, its result back on the loop.
//
// `async`: `guard` for unawaited tasks (logs "Lỗi khi <what>: <error>"), `Completion<T>`, pull-based `Stream<T>` and
// the back-pressured `Pipe<T>`
//
// Two compiler/library traps shape the coroutine code: QCoro 0.8 moves out of an lvalue given to `co_return` (return a
// copy), and g++ 12 destroys a lambda temporary inside a `co_await` expression twice (name the lambda first).
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcorotask.h>
#include <type_traits>
#include <vector>

namespace async {

// ---- logging of the guard ----
using WarningSink = std::function<void(const QString&)>;
// The sink used by guard() when none is given; qWarning() until one is installed
// (the application log installs itself at start-up).
void setWarningSink(WarningSink sink);
void warn(const QString& text);

// The text of an exception for logs: what() for std::exception, "unknown error" else.
QString describe(std::exception_ptr error);

// Starts fn() (which returns a task) without awaiting it. Any exception, thrown
// synchronously or by the task, is caught and logged as "Lỗi khi <what>: <error>" through
// sink (or the default sink). fn is kept alive until its task has finished, so a
// coroutine lambda may use its captures across co_await.
void guard(const QString& what, std::function<QCoro::Task<void>()> fn, WarningSink sink = {});
// Runs a plain function under the same rule (for slots and signal handlers).
void guardCall(const QString& what, const std::function<void()>& fn, WarningSink sink = {});

// Runs fn on the event loop after the current event, in the context of `context` (nothing
// happens when context is gone by then). Used to deliver events queued, never inside the
// call that caused them. An exception from fn is caught and logged like guardCall does
// ("Lỗi khi xử lý sự kiện: <error>").
void post(QObject* context, std::function<void()> fn);

// Lets the event loop run once before going on (used between slices of long work).
QCoro::Task<void> yieldToLoop();

// ---- worker threads ----
// Runs work on a worker thread of the shared pool, then done on the event loop (queued, in
// the context of the application; done is dropped when the application is gone by then).
// work must not throw, must touch nothing that lives on the loop and must not log: it hands
// its result to done through state the two share. Without a QCoreApplication both run at
// once, in order, on the calling thread.
void onWorkerThen(std::function<void()> work, std::function<void()> done);
// Queues fn on the event loop from any thread, a worker's included; an exception from fn is
// logged there like guardCall does. Dropped when there is no application (any more).
void toLoop(std::function<void()> fn);

// ---- Completion ----
namespace detail {
class CompletionCore {
 public:
  bool done = false;
  std::exception_ptr error;
  std::vector<std::coroutine_handle<>> waiters;
  // Resumes the waiters queued on the event loop (one queued call each, in waiting
  // order), never inside the call that completed. Without a QCoreApplication there is
  // no loop to queue on and they are resumed at once.
  void resumeAll();
};
}  // namespace detail

// A one-time result that any number of callers can await, before or after it is set.
// Copies share the same state. complete()/fail() after the first has no effect.
// A caller that awaits after the result is set goes on without suspending.
template <typename T>
class Completion {
 public:
  Completion() : _s(std::make_shared<State>()) {}
  bool isDone() const { return _s->core.done; }
  void complete(T value) {
    if (_s->core.done) return;
    _s->value = std::move(value);
    _s->core.done = true;
    _s->core.resumeAll();
  }
  void fail(std::exception_ptr error) {
    if (_s->core.done) return;
    _s->core.error = error;
    _s->core.done = true;
    _s->core.resumeAll();
  }
  // Awaits the result; raises the failure.
  QCoro::Task<T> wait() const {
    auto s = _s;
    if (!s->core.done) co_await Awaiter{s.get()};
    if (s->core.error) std::rethrow_exception(s->core.error);
    // QCoro moves from an lvalue handed to co_return: give it a copy, so every waiter
    // sees the value.
    T copy = *s->value;
    co_return copy;
  }

 private:
  struct State {
    detail::CompletionCore core;
    std::optional<T> value;
  };
  struct Awaiter {
    State* s;
    bool await_ready() const noexcept { return s->core.done; }
    void await_suspend(std::coroutine_handle<> h) { s->core.waiters.push_back(h); }
    void await_resume() const noexcept {}
  };
  std::shared_ptr<State> _s;
};

template <>
class Completion<void> {
 public:
  Completion() : _s(std::make_shared<detail::CompletionCore>()) {}
  bool isDone() const { return _s->done; }
  void complete() {
    if (_s->done) return;
    _s->done = true;
    _s->resumeAll();
  }
  void fail(std::exception_ptr error) {
    if (_s->done) return;
    _s->error = error;
    _s->done = true;
    _s->resumeAll();
  }
  QCoro::Task<void> wait() const {
    auto s = _s;
    if (!s->done) co_await Awaiter{s.get()};
    if (s->error) std::rethrow_exception(s->error);
  }

 private:
  struct Awaiter {
    detail::CompletionCore* s;
    bool await_ready() const noexcept { return s->done; }
    void await_suspend(std::coroutine_handle<> h) { s->waiters.push_back(h); }
    void await_resume() const noexcept {}
  };
  std::shared_ptr<detail::CompletionCore> _s;
};

// Runs fn() on a worker thread and gives its result (or raises its exception) on the event
// loop. The rules of onWorkerThen apply to fn.
template <typename F>
QCoro::Task<std::invoke_result_t<F&>> onWorker(F fn) {
  using T = std::invoke_result_t<F&>;
  struct Outcome {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
  };
  auto outcome = std::make_shared<Outcome>();
  Completion<void> done;
  onWorkerThen(
      [outcome, fn = std::move(fn)]() mutable {
        try {
          if constexpr (std::is_void_v<T>)
            fn();
          else
            outcome->value.emplace(fn());
        } catch (...) {
          outcome->error = std::current_exception();
        }
      },
      [done]() mutable { done.complete(); });
  co_await done.wait();
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*outcome->value);
}

// ---- Stream ----
// A pull-based stream of T with one consumer. next() gives the next item, nothing at the
// end, and raises the stream's error (after which the stream has ended). next() must not
// be called again before the previous call finished. cancel() tells the producer that
// the consumer is gone; later next() calls give nothing.
template <typename T>
class Stream {
 public:
  using Pull = std::function<QCoro::Task<std::optional<T>>()>;
  using Cancel = std::function<void()>;

  Stream() = default;
  Stream(Pull pull, Cancel cancel = {})
      : _s(std::make_shared<State>(State{std::move(pull), std::move(cancel), false})) {}

  bool isValid() const { return _s != nullptr; }

  QCoro::Task<std::optional<T>> next() {
    auto s = _s;
    if (!s || s->ended) co_return std::nullopt;
    try {
      auto item = co_await s->pull();
      if (!item) s->ended = true;
      co_return item;
    } catch (...) {
      s->ended = true;
      if (s->cancel) {
        auto c = std::move(s->cancel);
        s->cancel = {};
        c();
      }
      throw;
    }
  }

  void cancel() {
    if (!_s || _s->ended) return;
    _s->ended = true;
    if (_s->cancel) {
      auto c = std::move(_s->cancel);
      _s->cancel = {};
      c();
    }
  }

 private:
  struct State {
    Pull pull;
    Cancel cancel;
    bool ended;
  };
  std::shared_ptr<State> _s;
};

// A buffer between a pushing producer and a Stream consumer. push() never blocks: it
// queues the item and returns whether the buffer is still below its high-water mark
// (measured by the size function: byte count for QByteArray, 1 per item otherwise). A
// producer that got false should stop reading its source until onDrain fires. Items
// pushed before the consumer reads them are kept in order. After close() the consumer
// gets the buffered items and then the end; after fail() the buffered items and then the
// error. Copies share the same buffer.
template <typename T>
class Pipe {
 public:
  using SizeOf = std::function<qint64(const T&)>;

  explicit Pipe(qint64 highWater = 1 << 20, SizeOf sizeOf = {}) : _s(std::make_shared<State>()) {
    _s->highWater = highWater;
    _s->sizeOf = sizeOf ? std::move(sizeOf) : defaultSizeOf();
  }

  // Queues the item; false when the buffer is at or above the mark (hold back), and
  // false without queueing once the pipe is closed or cancelled.
  bool push(T item) {
    if (_s->closed || _s->cancelled) return false;
    _s->buffered += _s->sizeOf(item);
    _s->items.push_back(std::move(item));
    State::wake(*_s);
    return _s->buffered < _s->highWater;
  }
  void close() {
    if (_s->closed) return;
    _s->closed = true;
    State::wake(*_s);
  }
  void fail(std::exception_ptr error) {
    if (_s->closed) return;
    _s->error = error;
    _s->closed = true;
    State::wake(*_s);
  }
  bool isClosed() const { return _s->closed; }
  bool isCancelled() const { return _s->cancelled; }
  // Whether a producer should hold back now.
  bool isFull() const { return _s->buffered >= _s->highWater; }
  qint64 buffered() const { return _s->buffered; }
  // Called (directly, from inside the consumer's next()) whenever the consumer took
  // items and the buffer fell below the mark after having reached it.
  void setOnDrain(std::function<void()> fn) { _s->onDrain = std::move(fn); }
  // Called once when the consumer cancels while the producer has not closed the pipe
  // (also when the consumer's stream is cancelled while it waits in next()).
  void setOnCancel(std::function<void()> fn) { _s->onCancel = std::move(fn); }

  // The consumer side. Only one stream per pipe.
  Stream<T> stream() {
    auto s = _s;
    return Stream<T>(
        [s]() -> QCoro::Task<std::optional<T>> {
          while (s->items.empty() && !s->closed && !s->cancelled) {
            Completion<void> c;
            s->waiter = c;
            co_await c.wait();
          }
          if (s->cancelled) co_return std::nullopt;
          if (!s->items.empty()) {
            T item = std::move(s->items.front());
            s->items.pop_front();
            const bool wasFull = s->buffered >= s->highWater;
            s->buffered -= s->sizeOf(item);
            if (wasFull && s->buffered < s->highWater && s->onDrain) {
              auto drain = s->onDrain;  // the callback may replace itself
              drain();
            }
            co_return item;
          }
          if (s->error) std::rethrow_exception(s->error);
          co_return std::nullopt;
        },
        [s]() {
          if (s->cancelled) return;
          s->cancelled = true;
          s->items.clear();
          s->buffered = 0;
          State::wake(*s);  // a next() waiting for items ends with nothing
          if (!s->closed && s->onCancel) {
            auto onCancel = std::move(s->onCancel);
            s->onCancel = {};
            onCancel();
          }
        });
  }

 private:
  struct State {
    std::deque<T> items;
    qint64 buffered = 0;
    qint64 highWater = 0;
    SizeOf sizeOf;
    bool closed = false;
    bool cancelled = false;
    std::exception_ptr error;
    std::optional<Completion<void>> waiter;
    std::function<void()> onDrain;
    std::function<void()> onCancel;

    static void wake(State& state) {
      if (state.waiter) {
        auto w = std::move(*state.waiter);
        state.waiter.reset();
        w.complete();
      }
    }
  };
  static SizeOf defaultSizeOf() {
    if constexpr (std::is_same_v<T, QByteArray>) {
      return [](const QByteArray& bytes) -> qint64 { return bytes.size(); };
    } else {
      return [](const T&) -> qint64 { return 1; };
    }
  }
  std::shared_ptr<State> _s;
};

}  // namespace async
