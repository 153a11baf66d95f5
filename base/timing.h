#pragma once
// The injectable clock. Every time and duration of the app comes from a timing::Clock
// so that tests can drive time by hand and never wait real seconds.
//
// `timing`: the injectable clock (`Clock`, `systemClock`, `FakeClock`, `Timer`); every time and duration comes from it
#include <QObject>
#include <QPointer>
#include <coroutine>
#include <functional>
#include <memory>
#include <qcorotask.h>

namespace timing {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, milliseconds since the Unix epoch.
  virtual qint64 nowMs() const = 0;
  // Monotonic milliseconds (arbitrary origin), for durations and time-outs.
  virtual qint64 monotonicMs() const = 0;
  // Calls fn once, after ms milliseconds, on the event loop, unless cancelled first.
  // Returns an id for cancel() (never 0). ms <= 0 means "as soon as possible". fn must
  // not throw: wrap work that can fail in async::guardCall / async::guard.
  virtual quint64 schedule(qint64 ms, std::function<void()> fn) = 0;
  virtual void cancel(quint64 id) = 0;

  // Awaitable pause of ms milliseconds on this clock. The coroutine is resumed from the
  // clock's timer callback (with a FakeClock: inside advance(), at its due time). The
  // clock must outlive the pause.
  QCoro::Task<void> sleep(qint64 ms);
};

// The real clock (QTimer based).
Clock& systemClock();

// The clock used where none is passed explicitly. systemClock() unless a test
// installed another one.
Clock& defaultClock();
void setDefaultClock(Clock* clock);  // nullptr restores systemClock()

// A clock for tests: time moves only when advance() or setNow() is called. Timers due
// within the advanced span fire in due order (ties in scheduling order), each seeing
// nowMs()/monotonicMs() equal to its due time; a callback may schedule further timers,
// which also fire when they fall within the span. Timers scheduled with ms <= 0 fire at
// the next advance() (advance(0) included). Destroying a FakeClock that is installed as
// the default clock restores systemClock().
//
// Its two clocks start far apart, as the real ones do (the wall clock counts from 1970, the
// monotonic one from an arbitrary origin such as the boot): code that measures a span
// across the two kinds gets a wildly wrong answer in tests too, not only in the field.
class FakeClock : public Clock {
 public:
  static constexpr qint64 defaultWallStartMs = 1'700'000'000'000;
  static constexpr qint64 defaultMonotonicStartMs = 345'600'000;  // four days after "boot"
  explicit FakeClock(qint64 wallStartMs = defaultWallStartMs, qint64 monotonicStartMs = defaultMonotonicStartMs);
  ~FakeClock() override;
  qint64 nowMs() const override;
  qint64 monotonicMs() const override;
  quint64 schedule(qint64 ms, std::function<void()> fn) override;
  void cancel(quint64 id) override;

  void advance(qint64 ms);
  // Jumps the wall clock only (monotonic time and timers do not move).
  void setWallMs(qint64 ms);
  int pendingTimers() const;

 private:
  struct State;
  std::unique_ptr<State> _state;
};

// A QObject timer on a Clock: single-shot or repeating, emits timeout(). A repeating
// timer is re-armed from the moment it fired (before timeout() is emitted, so a slot
// may stop(), restart or delete it); a repeating interval of 0 is taken as 1 ms.
class Timer : public QObject {
  Q_OBJECT
 public:
  explicit Timer(Clock& clock = defaultClock(), QObject* parent = nullptr);
  ~Timer() override;
  void start(qint64 intervalMs, bool repeating = true);
  void stop();
  bool isActive() const { return _id != 0; }
  qint64 interval() const { return _interval; }

 Q_SIGNALS:
  void timeout();

 private:
  void arm();
  Clock& _clock;
  quint64 _id = 0;
  qint64 _interval = 0;
  bool _repeating = true;
};

}  // namespace timing
