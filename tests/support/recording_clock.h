#pragma once
// A FakeClock that also keeps the length of every timer scheduled on it, in order, so that
// a test can wait until the code under test has begun a wait (say, for a response head)
// before it moves time: the code may learn of an event on the network a little after the
// test's own side of the socket saw it.
#include <QList>

#include "timing.h"

class RecordingClock : public timing::FakeClock {
 public:
  using FakeClock::FakeClock;
  quint64 schedule(qint64 ms, std::function<void()> fn) override {
    scheduled.append(ms);
    return FakeClock::schedule(ms, std::move(fn));
  }
  QList<qint64> scheduled;
};
