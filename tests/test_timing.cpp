/*
 * Pins down how time behaves in the timing module, first on a FakeClock that stands still until a
 * test advances it, then on the system clock driven by the Qt event loop. Callbacks, Timer objects
 * and coroutine sleeps all hang off one clock, and the fake runs them inside advance(), showing
 * each callback the moment it was due rather than the end of the span. Delays follow monotonic
 * time, so moving the wall clock neither fires nor postpones anything. The default clock is state
 * shared by the whole process, so the test that replaces it also checks that the system clock
 * comes back.
 */
#include "timing.h"

#include <QSignalSpy>
#include <QtTest>

#include <vector>

namespace test_timing {

using timing::FakeClock;

namespace {

constexpr qint64 kStart = 1'700'000'000'000;
// The monotonic clock of a FakeClock starts elsewhere than its wall clock.
constexpr qint64 kMono = FakeClock::defaultMonotonicStartMs;

// One callback run, with both clocks read inside the callback. Comparing whole vectors of these
// checks firing order and firing time together.
struct Fired {
  QString name;
  qint64 now;
  qint64 monotonic;
  bool operator==(const Fired& o) const { return name == o.name && now == o.now && monotonic == o.monotonic; }
};

// Callers drop the returned task; the coroutine starts at once, runs to its first co_await and
// later resumes from the clock. It keeps the clock reference and both pointers across each sleep,
// so these must outlive it.
QCoro::Task<void> sleeper(timing::Clock& clock, qint64 ms, int times, std::vector<qint64>* wokeAt, bool* done) {
  for (int i = 0; i < times; ++i) {
    co_await clock.sleep(ms);
    wokeAt->push_back(clock.monotonicMs());
  }
  *done = true;
}

}  // namespace

class TestTiming : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void fakeClockFiresInDueOrder() {
    FakeClock clock(kStart);
    std::vector<Fired> fired;
    auto record = [&](const QString& name) {
      return [&, name]() { fired.push_back({name, clock.nowMs(), clock.monotonicMs()}); };
    };
    clock.schedule(30, record(QStringLiteral("c")));
    clock.schedule(10, record(QStringLiteral("a1")));
    clock.schedule(20, record(QStringLiteral("b")));
    clock.schedule(10, record(QStringLiteral("a2")));  // tie: after a1
    // A negative delay counts as already due: it fires at kStart, ahead of the 10 ms timers,
    // although four others were scheduled before it.
    clock.schedule(-5, record(QStringLiteral("now")));
    clock.schedule(500, record(QStringLiteral("later")));
    QCOMPARE(clock.pendingTimers(), 6);

    QCOMPARE(fired.size(), 0u);  // time stands still until advanced
    clock.advance(30);
    const std::vector<Fired> expected{
        {QStringLiteral("now"), kStart, kMono},          {QStringLiteral("a1"), kStart + 10, kMono + 10},
        {QStringLiteral("a2"), kStart + 10, kMono + 10}, {QStringLiteral("b"), kStart + 20, kMono + 20},
        {QStringLiteral("c"), kStart + 30, kMono + 30},
    };
    QVERIFY(fired == expected);
    QCOMPARE(clock.nowMs(), kStart + 30);
    QCOMPARE(clock.pendingTimers(), 1);
    // 30 + 469 = 499, one millisecond short of the timer at 500; the next advance(1) lands exactly
    // on it.
    clock.advance(469);
    QCOMPARE(fired.size(), 5u);
    clock.advance(1);
    QCOMPARE(fired.size(), 6u);
    QCOMPARE(fired.back().now, kStart + 500);
    QCOMPARE(clock.pendingTimers(), 0);
  }

  // Like the real clocks, the two clocks of a FakeClock start far apart (and move together),
  // so a span measured from one kind of time to the other is wildly wrong in tests too.
  void wallAndMonotonicStartApart() {
    FakeClock standard;
    QCOMPARE(standard.nowMs(), FakeClock::defaultWallStartMs);
    QCOMPARE(standard.monotonicMs(), FakeClock::defaultMonotonicStartMs);
    QVERIFY(qAbs(standard.nowMs() - standard.monotonicMs()) > 1'000'000'000'000LL);
    standard.advance(1'234);
    QCOMPARE(standard.nowMs(), FakeClock::defaultWallStartMs + 1'234);
    QCOMPARE(standard.monotonicMs(), FakeClock::defaultMonotonicStartMs + 1'234);

    FakeClock given(kStart, 42);
    QCOMPARE(given.nowMs(), kStart);
    QCOMPARE(given.monotonicMs(), 42);
    // Moves the wall clock alone. After advance(10) the wall has gained 5 + 10 = 15, the monotonic
    // clock only 10, from 42 to 52.
    given.setWallMs(kStart + 5);
    given.advance(10);
    QCOMPARE(given.nowMs(), kStart + 15);
    QCOMPARE(given.monotonicMs(), 52);
  }

  void timersScheduledFromCallbacks() {
    FakeClock clock(kStart);
    std::vector<qint64> at;
    // A chain: each callback schedules the next one 40 ms later.
    std::function<void()> step = [&]() {
      // Offsets from the start are stored. The other timer in this test stores its offset negated,
      // so the sign tells the two sources apart.
      at.push_back(clock.monotonicMs() - kMono);
      clock.schedule(40, step);
    };
    clock.schedule(40, step);
    // Scheduled with 0 from a callback: fires within the same span, at the same time.
    clock.schedule(50, [&]() { clock.schedule(0, [&]() { at.push_back(-(clock.monotonicMs() - kMono)); }); });
    // The chain fires at 40, 80 and 120. The timer at 50 schedules a zero delay, which runs at 50
    // and not at 130, giving -50 between 40 and 80.
    clock.advance(130);
    QCOMPARE(at, (std::vector<qint64>{40, -50, 80, 120}));
    QCOMPARE(clock.monotonicMs(), kMono + 130);
    QCOMPARE(clock.pendingTimers(), 1);  // the chain's next step at 160
  }

  void cancel() {
    FakeClock clock(kStart);
    int fired = 0;
    const quint64 a = clock.schedule(10, [&]() { ++fired; });
    // Declared ahead of the callback that captures it by reference; the real id is stored before
    // advance() runs that callback.
    quint64 c = 0;
    clock.schedule(5, [&]() { clock.cancel(c); });  // cancels a later one from a callback
    // Adds 100 rather than 1, so a wrong total shows which timer escaped: 1 for a, 100 for c.
    c = clock.schedule(20, [&]() { fired += 100; });
    QVERIFY(a != 0 && c != 0 && a != c);
    clock.cancel(a);
    clock.cancel(a);      // twice: harmless
    clock.cancel(99999);  // unknown: harmless
    clock.advance(100);
    QCOMPARE(fired, 0);
    QCOMPARE(clock.pendingTimers(), 0);
  }

  void wallClockJump() {
    FakeClock clock(kStart);
    bool fired = false;
    clock.schedule(1000, [&]() { fired = true; });
    // One hour back. A timer tied to wall time would now need an hour more, yet this one still
    // fires after 1000 ms of advancing.
    clock.setWallMs(kStart - 3'600'000);
    QCOMPARE(clock.nowMs(), kStart - 3'600'000);
    QCOMPARE(clock.monotonicMs(), kMono);
    QVERIFY(!fired);
    clock.advance(1000);
    QVERIFY(fired);
    QCOMPARE(clock.nowMs(), kStart - 3'600'000 + 1000);
  }

  void timerRepeatingAndSingleShot() {
    FakeClock clock(kStart);
    timing::Timer repeating(clock);
    QSignalSpy ticks(&repeating, &timing::Timer::timeout);
    repeating.start(100);
    QVERIFY(repeating.isActive());
    QCOMPARE(repeating.interval(), 100);
    // Ticks fall at 100, 200 and 300; the one due at 400 is dropped by stop().
    clock.advance(350);
    QCOMPARE(ticks.count(), 3);
    QVERIFY(repeating.isActive());
    repeating.stop();
    QVERIFY(!repeating.isActive());
    clock.advance(1000);
    QCOMPARE(ticks.count(), 3);

    timing::Timer once(clock);
    QSignalSpy fired(&once, &timing::Timer::timeout);
    // The second argument turns repetition off, so ten intervals give a single tick and the timer
    // ends inactive.
    once.start(100, false);
    clock.advance(1000);
    QCOMPARE(fired.count(), 1);
    QVERIFY(!once.isActive());

    // Restarting pushes the deadline out.
    once.start(100, false);
    // The restart at 60 moves the deadline from 100 to 160. Time 120 is past the old deadline
    // without a tick, and the last 40 ms reach 160. The count of 1 is left from the earlier run.
    clock.advance(60);
    once.start(100, false);
    clock.advance(60);
    QCOMPARE(fired.count(), 1);
    clock.advance(40);
    QCOMPARE(fired.count(), 2);
  }

  void timerStoppedOrDeletedInSlot() {
    FakeClock clock(kStart);
    timing::Timer t(clock);
    int n = 0;
    // Stopping from inside the slot must also prevent the re-arm: ticks come at 10 and 20, and the
    // remaining 980 ms add none.
    connect(&t, &timing::Timer::timeout, this, [&]() {
      if (++n == 2) t.stop();
    });
    t.start(10);
    clock.advance(1000);
    QCOMPARE(n, 2);
    QCOMPARE(clock.pendingTimers(), 0);

    auto* doomed = new timing::Timer(clock);
    int m = 0;
    // The slot frees the timer while its signal is being emitted, so neither the timer nor the
    // clock may touch it once the slot returns. It is a repeating timer, and nothing may stay
    // scheduled for it.
    connect(doomed, &timing::Timer::timeout, this, [&]() {
      ++m;
      delete doomed;
    });
    doomed->start(10);
    clock.advance(1000);
    QCOMPARE(m, 1);
    QCOMPARE(clock.pendingTimers(), 0);

    // A destroyed timer leaves nothing scheduled.
    {
      timing::Timer gone(clock);
      gone.start(10);
    }
    QCOMPARE(clock.pendingTimers(), 0);
  }

  void sleepResumesOnlyWhenTimeAdvances() {
    FakeClock clock(kStart);
    std::vector<qint64> woke;
    bool done = false;
    sleeper(clock, 1000, 1, &woke, &done);
    // Spinning the event loop must not wake the sleeper; fake time has not moved.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QVERIFY(!done);
    clock.advance(999);
    QVERIFY(!done);
    clock.advance(1);
    // Checked with no event loop pass after advance(), so the coroutine has to resume inside that
    // call.
    QVERIFY(done);
    QCOMPARE(woke, std::vector<qint64>{kMono + 1000});
  }

  void sleepLoopRunsWithinOneAdvance() {
    FakeClock clock(kStart);
    std::vector<qint64> woke;
    bool done = false;
    sleeper(clock, 250, 4, &woke, &done);
    // Each new sleep counts from the moment of waking, not from the end of the span, so three
    // wakes fit into 900 ms. The fourth is due at 1000.
    clock.advance(900);
    QCOMPARE(woke, (std::vector<qint64>{kMono + 250, kMono + 500, kMono + 750}));
    QVERIFY(!done);
    clock.advance(100);
    QVERIFY(done);
  }

  void defaultClock() {
    QCOMPARE(&timing::defaultClock(), &timing::systemClock());
    {
      // The timer and the spy are declared after the fake and so destroyed before it; a timer must
      // not outlive the clock it runs on.
      FakeClock fake;
      timing::setDefaultClock(&fake);
      QCOMPARE(&timing::defaultClock(), static_cast<timing::Clock*>(&fake));
      timing::Timer t;  // on the default clock
      QSignalSpy spy(&t, &timing::Timer::timeout);
      t.start(5, false);
      fake.advance(5);
      QCOMPARE(spy.count(), 1);
    }
    // The destroyed fake is no longer the default.
    QCOMPARE(&timing::defaultClock(), &timing::systemClock());
    FakeClock other;
    timing::setDefaultClock(&other);
    // The other clock is still alive here, so it is the null pointer, not a destructor, that
    // restores the system clock.
    timing::setDefaultClock(nullptr);
    QCOMPARE(&timing::defaultClock(), &timing::systemClock());
  }

  void systemClock() {
    timing::Clock& clock = timing::systemClock();
    const qint64 wall = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(qAbs(clock.nowMs() - wall) < 1000);
    const qint64 m0 = clock.monotonicMs();

    std::vector<int> order;
    bool cancelledRan = false;
    // The longer delay is scheduled first, so the result {1, 2} proves order by due time, not by
    // order of scheduling.
    clock.schedule(5, [&]() { order.push_back(2); });
    clock.schedule(0, [&]() { order.push_back(1); });
    const quint64 doomed = clock.schedule(1, [&]() { cancelledRan = true; });
    clock.cancel(doomed);
    QVERIFY(order.empty());  // never inside schedule()
    QTRY_COMPARE_WITH_TIMEOUT(order.size(), 2u, 5000);
    QCOMPARE(order, (std::vector<int>{1, 2}));
    QVERIFY(!cancelledRan);
    QVERIFY(clock.monotonicMs() - m0 >= 5);

    timing::Timer t(clock);
    QSignalSpy spy(&t, &timing::Timer::timeout);
    t.start(2);
    QTRY_VERIFY_WITH_TIMEOUT(spy.count() >= 3, 5000);
    t.stop();

    std::vector<qint64> woke;
    bool done = false;
    // Read before the sleep starts, so the span cannot come out short. Real time is checked
    // against lower bounds only, since a busy machine may wake late.
    const qint64 before = clock.monotonicMs();
    sleeper(clock, 20, 1, &woke, &done);
    QTRY_VERIFY_WITH_TIMEOUT(done, 5000);
    QVERIFY(woke.front() - before >= 20);
  }
};

QTEST_GUILESS_MAIN(TestTiming)
#include "test_timing.moc"

}  // namespace test_timing
