#pragma once
// store::Writer: the one thread on which the chat store touches the disk while it runs.
//
// Jobs run one at a time, in the order they were handed over. A job is pure work on what
// it was given (copies made on the event loop, paths, bytes): it never reads or changes
// the store, never logs and never reads the clock. Its result, or the exception it raised,
// comes back to the event loop of the thread that made the writer by a queued call, and
// the awaiting coroutine goes on there.
//
// Destroying the writer lets a running job end (a long job may give up early: see
// stopping()), drops the jobs not yet started, and makes every task still waiting raise
// store::FlushError("the store was destroyed"). The awaiting coroutine must not touch its
// object after that.
#include <QObject>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <qcorotask.h>
#include <thread>
#include <unordered_map>
#include <utility>

#include "async.h"

namespace store {

class Writer {
 public:
  Writer();
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Runs job on the writer thread after every job handed over before it.
  template <typename R>
  QCoro::Task<R> run(std::function<R()> job) {
    async::Completion<R> done;
    const quint64 id = _nextId++;
    _waiting.emplace(id, [done](std::exception_ptr error) mutable { done.fail(error); });
    QObject* context = _context.get();  // outlives the thread (see ~Writer)
    _submit([this, id, job = std::move(job), done, context]() mutable {
      std::exception_ptr error;
      std::optional<R> result;
      try {
        result.emplace(job());
      } catch (...) {
        error = std::current_exception();
      }
      // Back on the loop; nothing happens when the writer is gone by then.
      QMetaObject::invokeMethod(
          context,
          [this, id, done, error, result = std::move(result)]() mutable {
            if (_waiting.erase(id) == 0) return;
            if (error) {
              done.fail(error);
            } else {
              done.complete(std::move(*result));
            }
          },
          Qt::QueuedConnection);
    });
    return done.wait();
  }

  // True once the writer is being destroyed: a long job may stop early (by raising).
  bool stopping() const { return _stopping.load(std::memory_order_relaxed); }

 private:
  void _submit(std::function<void()> work);
  void _loop();

  // Loop side.
  std::unique_ptr<QObject> _context;
  quint64 _nextId = 0;
  std::unordered_map<quint64, std::function<void(std::exception_ptr)>> _waiting;

  // Shared with the thread.
  std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<std::function<void()>> _jobs;
  std::atomic<bool> _stopping{false};
  std::thread _thread;
};

}  // namespace store
