// Waiting in a fuzz harness: the code under test may hand work to worker threads, so a
// fixed number of event-loop rounds says nothing about a hang on a slow machine. A task
// counts as hung only when a generous wall-clock limit passes.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

namespace fuzz_wait {

inline constexpr int kHangLimitMs = 120000;

// Processes events until `done()`; `tick()` runs after every round (a fake clock moves
// there). Aborts with `what` when the limit passes first.
template <typename Done, typename Tick>
void until(Done done, Tick tick, const char* what) {
  QDeadlineTimer limit(kHangLimitMs);
  while (!done()) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 1);
    tick();
    if (limit.hasExpired()) {
      std::fprintf(stderr, "fuzz harness: %s\n", what);
      std::abort();
    }
  }
}

template <typename Done>
void until(Done done, const char* what) {
  until(
      done, [] {}, what);
}

// The same for work that only events move on (sockets, worker threads, queued calls): the
// loop sleeps until the next event instead of in steps of a millisecond, so a wait costs
// what the work costs. A heartbeat wakes it now and then to look at the limit.
template <typename Done>
void untilEvents(Done done, const char* what) {
  if (done()) return;
  QDeadlineTimer limit(kHangLimitMs);
  QTimer heartbeat;
  heartbeat.start(100);
  while (!done()) {
    QCoreApplication::sendPostedEvents();
    if (done()) break;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    if (limit.hasExpired()) {
      std::fprintf(stderr, "fuzz harness: %s\n", what);
      std::abort();
    }
  }
}

}  // namespace fuzz_wait
