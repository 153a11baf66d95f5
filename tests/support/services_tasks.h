#pragma once
// Starts a QCoro task in a test and lets the test look at its result later, while the
// test drives the event loop and a FakeClock by hand.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <memory>
#include <optional>
#include <qcorotask.h>

template <typename T>
class StartedTask {
 public:
  explicit StartedTask(QCoro::Task<T> task) : _state(std::make_shared<State>()) {
    _runner = std::make_unique<QCoro::Task<void>>(run(std::move(task), _state));
  }
  bool done() const { return _state->done; }
  T& result() { return *_state->value; }
  // Runs the event loop until the task is done or realMs passed (a generous safety cap in
  // real time, so a loaded machine does not fail the test; only for
  // work that needs the loop, never for time-outs, which tests drive on a FakeClock).
  bool wait(int realMs = 60000) {
    QDeadlineTimer deadline(realMs);
    while (!_state->done && !deadline.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return _state->done;
  }

 private:
  struct State {
    bool done = false;
    std::optional<T> value;
  };
  static QCoro::Task<void> run(QCoro::Task<T> task, std::shared_ptr<State> s) {
    s->value.emplace(co_await std::move(task));
    s->done = true;
  }
  std::shared_ptr<State> _state;
  std::unique_ptr<QCoro::Task<void>> _runner;
};

// Runs the event loop until cond() holds or realMs passed.
template <typename Cond>
bool spinUntil(Cond cond, int realMs = 60000) {
  QDeadlineTimer deadline(realMs);
  while (!cond() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return cond();
}

// Lets queued work run without waiting for anything in particular.
inline void spinBriefly(int rounds = 20) {
  for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}
