#include "timing.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <map>
#include <unordered_map>
#include <utility>

namespace timing {

namespace {

// Resumes the sleeping coroutine from the clock's own callback, so that with a FakeClock
// it runs inside advance() at its due time, like any other timer.
struct SleepAwaiter {
  Clock& clock;
  qint64 ms;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    clock.schedule(ms, [handle]() { handle.resume(); });
  }
  void await_resume() const noexcept {}
};

// The real clock: one QTimer per scheduled call, owned by a holder object.
class SystemClock final : public Clock {
 public:
  qint64 nowMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
  // Milliseconds on the monotonic clock since its own reference (boot on Linux).
  qint64 monotonicMs() const override {
    static const QElapsedTimer started = [] {
      QElapsedTimer t;
      t.start();
      return t;
    }();
    return started.msecsSinceReference() + started.elapsed();
  }

  quint64 schedule(qint64 ms, std::function<void()> fn) override {
    const quint64 id = ++_nextId;
    auto* timer = new QTimer(&holder());
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    Entry& entry = _entries[id];
    entry.timer = timer;
    entry.deadline = monotonicMs() + std::max<qint64>(ms, 0);
    entry.fn = std::move(fn);
    QObject::connect(timer, &QTimer::timeout, timer, [this, id]() { fire(id); });
    arm(entry);
    return id;
  }

  void cancel(quint64 id) override {
    auto it = _entries.find(id);
    if (it == _entries.end()) return;
    it->second.timer->stop();
    it->second.timer->deleteLater();
    _entries.erase(it);
  }

 private:
  struct Entry {
    QTimer* timer = nullptr;
    qint64 deadline = 0;
    std::function<void()> fn;
  };

  static QObject& holder() {
    // Lives as long as the process; its timers are cleaned up one by one.
    static QObject* object = new QObject();
    return *object;
  }

  void arm(Entry& entry) {
    // QTimer takes an int: spans beyond about 24 days are covered in several steps.
    const qint64 remaining = std::max<qint64>(entry.deadline - monotonicMs(), 0);
    entry.timer->start(static_cast<int>(std::min<qint64>(remaining, INT_MAX)));
  }

  void fire(quint64 id) {
    auto it = _entries.find(id);
    if (it == _entries.end()) return;
    if (it->second.deadline > monotonicMs()) {
      arm(it->second);
      return;
    }
    std::function<void()> fn = std::move(it->second.fn);
    it->second.timer->deleteLater();
    _entries.erase(it);
    fn();
  }

  quint64 _nextId = 0;
  std::unordered_map<quint64, Entry> _entries;
};

Clock* gDefaultClock = nullptr;

}  // namespace

QCoro::Task<void> Clock::sleep(qint64 ms) { co_await SleepAwaiter{*this, ms}; }

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

Clock& defaultClock() { return gDefaultClock ? *gDefaultClock : systemClock(); }

void setDefaultClock(Clock* clock) { gDefaultClock = clock; }

// ---- FakeClock ----

struct FakeClock::State {
  qint64 monotonic = 0;
  qint64 wallOffset = 0;  // nowMs() - monotonicMs()
  quint64 nextId = 0;
  // Pending timers by (due time, id): ids grow, so ties fire in scheduling order.
  std::map<std::pair<qint64, quint64>, std::function<void()>> timers;
  std::unordered_map<quint64, qint64> dueById;
};

FakeClock::FakeClock(qint64 wallStartMs, qint64 monotonicStartMs) : _state(std::make_unique<State>()) {
  _state->monotonic = monotonicStartMs;
  _state->wallOffset = wallStartMs - monotonicStartMs;
}

FakeClock::~FakeClock() {
  if (gDefaultClock == this) gDefaultClock = nullptr;
}

qint64 FakeClock::nowMs() const { return _state->monotonic + _state->wallOffset; }

qint64 FakeClock::monotonicMs() const { return _state->monotonic; }

quint64 FakeClock::schedule(qint64 ms, std::function<void()> fn) {
  const quint64 id = ++_state->nextId;
  const qint64 due = _state->monotonic + std::max<qint64>(ms, 0);
  _state->timers.emplace(std::make_pair(due, id), std::move(fn));
  _state->dueById.emplace(id, due);
  return id;
}

void FakeClock::cancel(quint64 id) {
  auto it = _state->dueById.find(id);
  if (it == _state->dueById.end()) return;
  _state->timers.erase(std::make_pair(it->second, id));
  _state->dueById.erase(it);
}

void FakeClock::advance(qint64 ms) {
  const qint64 target = _state->monotonic + std::max<qint64>(ms, 0);
  for (;;) {
    auto it = _state->timers.begin();
    if (it == _state->timers.end() || it->first.first > target) break;
    const auto [due, id] = it->first;
    std::function<void()> fn = std::move(it->second);
    _state->timers.erase(it);
    _state->dueById.erase(id);
    // A callback may itself have advanced the clock further: time never goes back.
    _state->monotonic = std::max(_state->monotonic, due);
    fn();
  }
  _state->monotonic = std::max(_state->monotonic, target);
}

void FakeClock::setWallMs(qint64 ms) { _state->wallOffset = ms - _state->monotonic; }

int FakeClock::pendingTimers() const { return static_cast<int>(_state->timers.size()); }

// ---- Timer ----

Timer::Timer(Clock& clock, QObject* parent) : QObject(parent), _clock(clock) {}

Timer::~Timer() { stop(); }

void Timer::start(qint64 intervalMs, bool repeating) {
  stop();
  _interval = std::max<qint64>(intervalMs, 0);
  _repeating = repeating;
  // A repeating timer of 0 ms would never let a FakeClock's advance() end.
  if (_repeating && _interval == 0) _interval = 1;
  arm();
}

void Timer::stop() {
  if (_id == 0) return;
  _clock.cancel(_id);
  _id = 0;
}

void Timer::arm() {
  _id = _clock.schedule(_interval, [this]() {
    _id = 0;
    if (_repeating) arm();
    // Last use of this object: a receiver may delete the timer.
    Q_EMIT timeout();
  });
}

}  // namespace timing
