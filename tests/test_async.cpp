/*
 * Checks the coroutine helpers built on the Qt event loop: guarded and ignored work, posted calls,
 * a one-time result with many waiters, and a pipe whose reader can hold its producer back. Small
 * coroutines start, run up to their first real wait and write what they saw into shared records,
 * which the tests read before and after letting the loop run. That split is the heart of the
 * checks: what must happen at once is compared before a loop turn, what must come later after one.
 * Warnings go through a sink into a log that is emptied before each test, and the installed sink
 * is removed after it.
 */
#include "async.h"
#include "ignore.h"

#include <QtTest>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace test_async {

using async::Completion;
using async::Pipe;
using async::Stream;

namespace {

// Runs the loop until the condition holds; false when it did not within a few seconds.
// Waits for events without polling, so loop turns cost nothing.
bool runUntil(const std::function<bool()>& condition) {
  bool timedOut = false;
  // The timer does two jobs: it sets the flag, and its event wakes a processEvents call that would
  // otherwise block for good when nothing else arrives.
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, [&timedOut] { timedOut = true; });
  deadline.start(5000);
  while (!condition() && !timedOut) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  // Asked once more, so a condition that came true in the same pass as the timeout still counts as
  // met.
  return condition();
}

// ---- Completion waiters ----
struct Waits {
  std::vector<int> values;
  QStringList errors;
  // Counts waiters that are through, whether they got a value or an error, so a test can wait for
  // it without knowing the outcome.
  int finished = 0;
};

// The parameters are taken by value because the coroutine outlives the call: its frame keeps its
// own handle on the completion and on the record. The tag makes the resume order visible: value 7
// seen by the waiter with tag 2 is stored as 72.
QCoro::Task<void> awaitInt(Completion<int> c, std::shared_ptr<Waits> w, int tag) {
  try {
    const int v = co_await c.wait();
    w->values.push_back(v * 10 + tag);
  } catch (const std::exception& e) {
    w->errors << QString::fromUtf8(e.what());
  }
  ++w->finished;
}

// A value that a move would empty: every waiter must still see it.
QCoro::Task<void> awaitText(Completion<QString> c, std::shared_ptr<QStringList> seen) {
  seen->append(co_await c.wait());
}

// A void result has no value to record, so each success adds a 1 and the size of the list tells
// how many waiters succeeded.
QCoro::Task<void> awaitVoid(Completion<void> c, std::shared_ptr<Waits> w) {
  try {
    co_await c.wait();
    w->values.push_back(1);
  } catch (const std::exception& e) {
    w->errors << QString::fromUtf8(e.what());
  }
  ++w->finished;
}

// ---- Stream consumer ----
template <typename T>
struct Consumed {
  std::vector<T> items;
  bool ended = false;
  QString error;
  // An error also ends the reading, though `ended` stays false then; a reader that stopped at its
  // limit is not done by this measure.
  bool done() const { return ended || !error.isEmpty(); }
};

// Reads the stream to its end; between items it lets the loop run `yields` times, like a
// consumer that is slower than its producer.
template <typename T>
QCoro::Task<void> consume(Stream<T> stream, std::shared_ptr<Consumed<T>> out, int yields, int limit = -1) {
  try {
    // The limit is compared with the items already in `out`, not with those read by this call.
    // Calls with limits 1, 2 and 4 on the same record therefore read one, one and two items. At
    // the limit the loop stops without asking for another item, so the stream stays open.
    while (limit < 0 || static_cast<int>(out->items.size()) < limit) {
      std::optional<T> item = co_await stream.next();
      if (!item) {
        out->ended = true;
        co_return;
      }
      out->items.push_back(std::move(*item));
      for (int i = 0; i < yields; ++i) co_await async::yieldToLoop();
    }
  } catch (const std::exception& e) {
    out->error = QString::fromUtf8(e.what());
  }
}

// Counters kept outside the coroutine so the test can look at the producer while it is suspended.
struct Produced {
  int pushed = 0;
  int holds = 0;
  qint64 maxBuffered = 0;
  bool finished = false;
};

// A producer that can make chunks far faster than anyone reads them and obeys the pipe.
QCoro::Task<void> produce(Pipe<QByteArray> pipe, int chunks, int chunkSize, std::shared_ptr<Produced> p) {
  // The slot is shared by the drain callback and the coroutine: it holds a completion just while
  // the producer is held back, and is empty otherwise.
  auto drained = std::make_shared<std::optional<Completion<void>>>();
  pipe.setOnDrain([drained]() {
    if (*drained) {
      // The copy shares its result with the one the producer waits on. The slot is emptied before
      // completing, so a later drain finds nothing to complete until the producer is held back
      // again.
      Completion<void> c = **drained;
      drained->reset();
      c.complete();
    }
  });
  for (int i = 0; i < chunks; ++i) {
    const bool below = pipe.push(QByteArray(chunkSize, static_cast<char>('A' + i % 26)));
    ++p->pushed;
    // Measured right after the push, when the queue is at its longest, so the peak is not missed.
    p->maxBuffered = std::max(p->maxBuffered, pipe.buffered());
    if (!below) {
      ++p->holds;
      // Nothing suspends between the push that returned false and the filling of the slot, so a
      // reader on the same loop cannot drain the pipe in between and leave the producer waiting
      // for a signal that has already passed.
      Completion<void> c;
      *drained = c;
      co_await c.wait();
    }
  }
  pipe.close();
  p->finished = true;
}

}  // namespace

class TestAsync : public QObject {
  Q_OBJECT

 private:
  QStringList _log;
  // The returned function refers to this object, so it must not be called after the fixture is
  // gone.
  async::WarningSink sink() {
    return [this](const QString& line) { _log << line; };
  }

 private Q_SLOTS:
  void init() { _log.clear(); }
  // An installed sink outlives the test that set it; without this reset the next test would start
  // with it still in place.
  void cleanup() { async::setWarningSink({}); }

  // ---- guard ----
  void guardCatchesAndLogs_data() {
    QTest::addColumn<int>("kind");
    // True when the warning must be in the log as soon as guard() returns; false when the work
    // first goes through the loop, so the log must still be empty then.
    QTest::addColumn<bool>("loggedAtOnce");
    QTest::addColumn<QString>("expected");
    QTest::newRow("thrown before the task exists") << 0 << true << QStringLiteral("Lỗi khi gửi tin: boom");
    QTest::newRow("thrown by the task before it waits") << 1 << true << QStringLiteral("Lỗi khi gửi tin: boom");
    QTest::newRow("thrown after a co_await") << 2 << false << QStringLiteral("Lỗi khi gửi tin: boom");
    QTest::newRow("not a std::exception") << 3 << false << QStringLiteral("Lỗi khi gửi tin: unknown error");
    QTest::newRow("no failure") << 4 << false << QString();
  }
  void guardCatchesAndLogs() {
    QFETCH(int, kind);
    QFETCH(bool, loggedAtOnce);
    QFETCH(QString, expected);
    bool finished = false;
    std::function<QCoro::Task<void>()> fn;
    switch (kind) {
      case 0:
        // Without co_await or co_return this lambda is an ordinary function, so the exception
        // leaves the call itself and there is no task to carry it.
        fn = []() -> QCoro::Task<void> { throw std::runtime_error("boom"); };
        break;
      case 1:
        fn = []() -> QCoro::Task<void> {
          throw std::runtime_error("boom");
          // Unreachable, but it makes the lambda a coroutine: the exception is now kept in the
          // task instead of leaving the call. Removing it would turn this case into the one above.
          co_return;
        };
        break;
      case 2:
        fn = []() -> QCoro::Task<void> {
          co_await async::yieldToLoop();
          throw std::runtime_error("boom");
        };
        break;
      case 3:
        fn = []() -> QCoro::Task<void> {
          co_await async::yieldToLoop();
          throw 42;
        };
        break;
      default:
        fn = [&finished]() -> QCoro::Task<void> {
          co_await async::yieldToLoop();
          finished = true;
        };
    }
    async::guard(QStringLiteral("gửi tin"), fn, sink());
    if (loggedAtOnce) {
      QCOMPARE(_log, QStringList{expected});
      return;
    }
    QVERIFY(_log.isEmpty());
    if (expected.isEmpty()) {
      QVERIFY(runUntil([&] { return finished; }));
      // One more pass gives a late warning the chance to appear before the log is checked.
      QCoreApplication::processEvents();
      QVERIFY(_log.isEmpty());
    } else {
      QVERIFY(runUntil([&] { return !_log.isEmpty(); }));
      QCOMPARE(_log, QStringList{expected});
    }
  }

  void guardUsesTheInstalledSink() {
    async::setWarningSink(sink());
    async::guard(QStringLiteral("gửi tin"), []() -> QCoro::Task<void> { throw std::runtime_error("boom"); });
    QCOMPARE(_log, QStringList{QStringLiteral("Lỗi khi gửi tin: boom")});

    // Without an installed sink the warning goes to qWarning.
    async::setWarningSink({});
    // Qt Test fails the test if the announced message does not come, so this line is the check
    // that the warning reached qWarning.
    QTest::ignoreMessage(QtWarningMsg, "Lỗi khi ghi lịch sử: đĩa đầy");
    async::guard(QStringLiteral("ghi lịch sử"), []() -> QCoro::Task<void> { throw std::runtime_error("đĩa đầy"); });
    // Still the one line from the first call: the removed sink received nothing.
    QCOMPARE(_log.size(), 1);
  }

  void guardKeepsTheFunctionAlive() {
    QString seen;
    // A coroutine lambda's captures live in the lambda object, not in the coroutine frame. The
    // temporary passed below ends with the guard() call, so reading `text` after two yields works
    // just because guard() keeps its own copy of the function.
    auto text = std::make_shared<QString>(QStringLiteral("xin chào"));
    async::guard(
        QStringLiteral("x"),
        [text, &seen]() -> QCoro::Task<void> {
          co_await async::yieldToLoop();
          co_await async::yieldToLoop();
          seen = *text;  // the captures are still there after the caller's frame is gone
        },
        sink());
    // Drops the test's own reference, leaving the string to whatever copy of the function is still
    // held.
    text.reset();
    QVERIFY(runUntil([&] { return !seen.isEmpty(); }));
    QCOMPARE(seen, QStringLiteral("xin chào"));
  }

  void guardCallAndDescribe() {
    async::guardCall(
        QStringLiteral("đọc tệp"), [] { throw std::logic_error("hỏng"); }, sink());
    async::guardCall(
        QStringLiteral("đọc tệp"), [] {}, sink());
    QCOMPARE(_log, QStringList{QStringLiteral("Lỗi khi đọc tệp: hỏng")});

    QCOMPARE(async::describe(std::make_exception_ptr(std::runtime_error("x y"))), QStringLiteral("x y"));
    QCOMPARE(async::describe(std::make_exception_ptr(7)), QStringLiteral("unknown error"));
    // A null exception pointer is accepted and gets the same text as an exception of unknown type.
    QCOMPARE(async::describe(nullptr), QStringLiteral("unknown error"));
  }

  // ---- ignore ----
  // An ignored error goes nowhere: not to the caller, not to the log; the caller learns only
  // whether the work finished.
  void ignoreDropsTheErrorAndSaysWhetherTheWorkFinished_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("finished");
    QTest::newRow("no failure") << 0 << true;
    QTest::newRow("thrown before the task exists") << 1 << false;
    QTest::newRow("thrown by the task before it waits") << 2 << false;
    QTest::newRow("thrown after a co_await") << 3 << false;
    QTest::newRow("not a std::exception") << 4 << false;
  }
  void ignoreDropsTheErrorAndSaysWhetherTheWorkFinished() {
    QFETCH(int, kind);
    QFETCH(bool, finished);
    async::setWarningSink(sink());
    auto work = [kind]() -> QCoro::Task<void> {
      if (kind == 1) throw std::runtime_error("boom");
      if (kind == 2) throw std::runtime_error("boom");
      co_await async::yieldToLoop();
      if (kind == 3) throw std::runtime_error("boom");
      if (kind == 4) throw 42;
    };
    // The task form, with a starter that fails before any task exists (kind 1) or a task that
    // fails inside.
    std::optional<bool> awaited;
    async::guard(
        QStringLiteral("x"),
        [&]() -> QCoro::Task<void> {
          // The starter is itself an ordinary function that hands on the task of work(), so with
          // kind 1 it throws before a task exists, while kinds 2 to 4 fail inside the task.
          awaited = co_await ignore::task("the test checks the outcome", [&]() -> QCoro::Task<void> {
            if (kind == 1) throw std::runtime_error("boom");
            return work();
          });
        },
        sink());
    QVERIFY(runUntil([&] { return awaited.has_value(); }));
    QCOMPARE(*awaited, finished);

    // The plain form.
    int ran = 0;
    const bool called = ignore::call("the test checks the outcome", [&] {
      ++ran;
      if (kind == 4) throw 42;
      if (kind != 0) throw std::runtime_error("boom");
    });
    QCOMPARE(called, finished);
    QCOMPARE(ran, 1);
    // Also shows that nothing escaped to the surrounding guard(), which would have logged it.
    QVERIFY(_log.isEmpty());
  }

  // ---- post / yieldToLoop ----
  void postRunsLaterAndOnlyWhileTheContextLives() {
    QObject context;
    auto gone = std::make_unique<QObject>();
    QStringList ran;
    async::post(&context, [&] { ran << QStringLiteral("a"); });
    async::post(gone.get(), [&] { ran << QStringLiteral("gone"); });
    async::post(&context, [&] { ran << QStringLiteral("b"); });
    async::post(nullptr, [&] { ran << QStringLiteral("null"); });
    // Destroyed after the post but before the loop runs, so the queued call must be dropped. The
    // call posted with a null context is dropped as well.
    gone.reset();
    QVERIFY(ran.isEmpty());
    QCoreApplication::processEvents();
    QCOMPARE(ran, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));

    async::setWarningSink(sink());
    // An exception from a posted function does not reach the event loop; it is logged under a
    // fixed description, since post() is given none.
    async::post(&context, [] { throw std::runtime_error("boom"); });
    QCoreApplication::processEvents();
    QCOMPARE(_log, QStringList{QStringLiteral("Lỗi khi xử lý sự kiện: boom")});
  }

  void yieldLetsTheLoopRun() {
    QObject context;
    QStringList order;
    // The list comes in as a parameter rather than a capture, so the coroutine frame holds the
    // pointer itself and does not depend on the lambda object.
    auto task = [](QStringList* order) -> QCoro::Task<void> {
      order->append(QStringLiteral("before"));
      co_await async::yieldToLoop();
      order->append(QStringLiteral("after"));
    };
    // Posted before the task yields, so it stands ahead of the task's resumption in the queue; the
    // expected order "before", "posted", "after" rests on this.
    async::post(&context, [&] { order << QStringLiteral("posted"); });
    task(&order);
    QCOMPARE(order, QStringList{QStringLiteral("before")});
    QVERIFY(runUntil([&] { return order.size() == 3; }));
    QCOMPARE(order, (QStringList{QStringLiteral("before"), QStringLiteral("posted"), QStringLiteral("after")}));
  }

  // ---- Completion ----
  void completionManyWaiters() {
    Completion<int> c;
    auto w = std::make_shared<Waits>();
    // Each call runs at once up to its wait, so the waiters queue in the order of tags 1, 2, 3.
    for (int tag = 1; tag <= 3; ++tag) awaitInt(c, w, tag);
    QCoreApplication::processEvents();
    QCOMPARE(w->finished, 0);
    QVERIFY(!c.isDone());

    c.complete(7);
    QVERIFY(c.isDone());
    QCOMPARE(w->finished, 0);                                     // never resumed inside complete()
    c.complete(8);                                                // no effect
    c.fail(std::make_exception_ptr(std::runtime_error("late")));  // no effect
    QVERIFY(runUntil([&] { return w->finished == 3; }));
    QCOMPARE(w->values, (std::vector<int>{71, 72, 73}));  // in waiting order

    // A caller that comes after the result goes on at once.
    awaitInt(c, w, 4);
    // No loop turn lies between the call and this check: waiting on a finished completion does not
    // suspend.
    QCOMPARE(w->finished, 4);
    QCOMPARE(w->values.back(), 74);
    QVERIFY(w->errors.isEmpty());
  }

  void completionValueSurvivesEveryWaiter() {
    Completion<QString> c;
    auto seen = std::make_shared<QStringList>();
    for (int i = 0; i < 3; ++i) awaitText(c, seen);
    c.complete(QStringLiteral("giá trị"));
    QVERIFY(runUntil([&] { return seen->size() == 3; }));
    awaitText(c, seen);  // after completion
    QVERIFY(runUntil([&] { return seen->size() == 4; }));
    for (const QString& v : *seen) QCOMPARE(v, QStringLiteral("giá trị"));
  }

  void completionFailure() {
    Completion<int> c;
    auto w = std::make_shared<Waits>();
    awaitInt(c, w, 1);
    awaitInt(c, w, 2);
    Completion<int> copy = c;  // copies share the result
    copy.fail(std::make_exception_ptr(std::runtime_error("mất kết nối")));
    QVERIFY(c.isDone());
    QCOMPARE(w->finished, 0);
    QVERIFY(runUntil([&] { return w->finished == 2; }));
    // A waiter that comes after the failure gets the same error as the two that were waiting,
    // hence three equal texts below.
    awaitInt(c, w, 3);
    QCOMPARE(w->errors, QStringList(3, QStringLiteral("mất kết nối")));
    QVERIFY(w->values.empty());
  }

  void completionVoid() {
    Completion<void> c;
    auto w = std::make_shared<Waits>();
    awaitVoid(c, w);
    awaitVoid(c, w);
    awaitVoid(c, w);
    c.complete();
    QCOMPARE(w->finished, 0);
    QVERIFY(runUntil([&] { return w->finished == 3; }));
    awaitVoid(c, w);
    QCOMPARE(w->finished, 4);
    QCOMPARE(w->values.size(), 4u);

    Completion<void> failed;
    auto f = std::make_shared<Waits>();
    awaitVoid(failed, f);
    failed.fail(std::make_exception_ptr(std::runtime_error("x")));
    failed.complete();  // no effect
    QVERIFY(runUntil([&] { return f->finished == 1; }));
    awaitVoid(failed, f);
    QCOMPARE(f->errors, QStringList(2, QStringLiteral("x")));
  }

  // ---- Stream / Pipe ----
  void pipeHoldsBackAFastProducer() {
    constexpr int kChunks = 64;
    constexpr int kChunk = 1024;
    // The chunks add up to 64 KiB against a mark of 8 KiB. The eighth push brings the queue to
    // exactly 8 x 1024 = 8192 bytes and returns false, so the producer stops with 8 pushed. As the
    // chunk size divides the mark evenly, the peak can equal the mark without passing it.
    constexpr qint64 kHighWater = 8 * 1024;
    Pipe<QByteArray> pipe(kHighWater);
    auto produced = std::make_shared<Produced>();
    produce(pipe, kChunks, kChunk, produced);

    // Nobody reads yet: the producer stopped at the mark instead of queueing everything.
    QCoreApplication::processEvents();
    QCOMPARE(produced->pushed, 8);
    QCOMPARE(pipe.buffered(), kHighWater);
    QVERIFY(pipe.isFull());
    QVERIFY(!produced->finished);

    auto out = std::make_shared<Consumed<QByteArray>>();
    // Three loop turns per item make the reader slower than the producer, so the pipe fills again
    // after draining and the producer is held more than once.
    consume(pipe.stream(), out, 3);
    QVERIFY(runUntil([&] { return out->done(); }));
    QVERIFY(out->ended);
    QVERIFY(produced->finished);
    QVERIFY(produced->holds > 1);
    QVERIFY(produced->maxBuffered <= kHighWater);
    QCOMPARE(out->items.size(), static_cast<size_t>(kChunks));
    for (int i = 0; i < kChunks; ++i) {
      QCOMPARE(out->items[i], QByteArray(kChunk, static_cast<char>('A' + i % 26)));
    }
    QCOMPARE(pipe.buffered(), 0);
  }

  void pipeDrainAndSizes() {
    // An int counts as 1, so the mark of 3 means three items. The mark asks the producer to pause
    // and is no hard limit: the fourth push returns false too, yet its item is kept.
    Pipe<int> pipe(3);
    int drains = 0;
    pipe.setOnDrain([&] { ++drains; });
    QVERIFY(pipe.push(1));
    QVERIFY(pipe.push(2));
    QVERIFY(!pipe.push(3));  // at the mark: hold back
    QVERIFY(!pipe.push(4));  // still queued, still holding back
    QCOMPARE(pipe.buffered(), 4);

    auto out = std::make_shared<Consumed<int>>();
    Stream<int> stream = pipe.stream();
    // The items are already queued, so these readers run to their limit within the call and no
    // loop turn is needed. The queue goes from 4 to 3, then to 2, then to 0; the drain callback
    // runs once, on the step from 3 to 2, and needs the pipe to fill again before it can run
    // again.
    consume(stream, out, 0, 1);
    QCOMPARE(out->items, std::vector<int>{1});
    QCOMPARE(drains, 0);  // 3 left: still at the mark
    consume(stream, out, 0, 2);
    QCOMPARE(drains, 1);  // fell below
    consume(stream, out, 0, 4);
    QCOMPARE(drains, 1);  // was not full any more
    QCOMPARE(out->items, (std::vector<int>{1, 2, 3, 4}));

    // Byte arrays count by their length: 600 is below the mark of 1000, and 600 + 500 = 1100
    // passes it, with the second array queued all the same.
    Pipe<QByteArray> bytes(1000);
    QVERIFY(bytes.push(QByteArray(600, 'x')));
    QVERIFY(!bytes.push(QByteArray(500, 'y')));
    QCOMPARE(bytes.buffered(), 1100);
    // A size function given by the caller replaces the length, so 5000 bytes weigh 1 and the
    // second item, of one byte, reaches the mark of 2.
    Pipe<QByteArray> counted(2, [](const QByteArray&) -> qint64 { return 1; });
    QVERIFY(counted.push(QByteArray(5000, 'z')));
    QVERIFY(!counted.push(QByteArray(1, 'z')));
  }

  void pipeKeepsOrderAndEnds() {
    Pipe<QString> pipe;
    pipe.push(QStringLiteral("a"));
    pipe.push(QStringLiteral("b"));
    pipe.push(QStringLiteral("c"));
    pipe.close();
    // After close() false means refused, not "hold back": the item does not show up among those
    // read below.
    QVERIFY(!pipe.push(QStringLiteral("after close")));
    auto out = std::make_shared<Consumed<QString>>();
    Stream<QString> stream = pipe.stream();
    consume(stream, out, 1);
    QVERIFY(runUntil([&] { return out->done(); }));
    QCOMPARE(out->items, (std::vector<QString>{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
    QVERIFY(out->ended);

    // After the end, next() keeps giving nothing.
    auto again = std::make_shared<Consumed<QString>>();
    consume(stream, again, 0);
    QVERIFY(again->ended && again->items.empty());
  }

  void pipeWakesAWaitingConsumerLater() {
    Pipe<int> pipe;
    auto out = std::make_shared<Consumed<int>>();
    consume(pipe.stream(), out, 0);
    QCoreApplication::processEvents();
    QVERIFY(out->items.empty());
    pipe.push(5);
    QVERIFY(out->items.empty());  // not inside push()
    QVERIFY(runUntil([&] { return out->items.size() == 1; }));
    // No loop turn separates these three calls, so both items and the end are in the pipe before
    // the waiting reader resumes; it must still get them in order.
    pipe.push(6);
    pipe.push(7);
    pipe.close();
    QVERIFY(runUntil([&] { return out->done(); }));
    QCOMPARE(out->items, (std::vector<int>{5, 6, 7}));
    QVERIFY(out->ended);
  }

  void pipeFailureComesAfterTheItems() {
    Pipe<int> pipe;
    bool cancelled = false;
    pipe.setOnCancel([&] { cancelled = true; });
    pipe.push(1);
    pipe.push(2);
    // The failure takes its place behind the queued items, so the reader gets 1 and 2 before the
    // exception.
    pipe.fail(std::make_exception_ptr(std::runtime_error("khung hỏng")));
    pipe.close();  // no effect after fail
    Stream<int> stream = pipe.stream();
    auto out = std::make_shared<Consumed<int>>();
    consume(stream, out, 1);
    QVERIFY(runUntil([&] { return out->done(); }));
    QCOMPARE(out->items, (std::vector<int>{1, 2}));
    QCOMPARE(out->error, QStringLiteral("khung hỏng"));
    QVERIFY(!cancelled);  // the producer ended it; nobody to tell

    // The error is delivered once; a further read finds a plain end.
    auto again = std::make_shared<Consumed<int>>();
    consume(stream, again, 0);
    QVERIFY(again->ended && again->error.isEmpty());
  }

  void pipeCancel() {
    Pipe<int> pipe;
    int cancels = 0;
    pipe.setOnCancel([&] { ++cancels; });
    pipe.push(1);
    pipe.push(2);
    Stream<int> stream = pipe.stream();
    auto out = std::make_shared<Consumed<int>>();
    // Takes the first item and leaves the second queued, so that cancel() has something to
    // discard.
    consume(stream, out, 0, 1);
    stream.cancel();
    stream.cancel();
    QCOMPARE(cancels, 1);
    QVERIFY(pipe.isCancelled());
    QCOMPARE(pipe.buffered(), 0);
    QVERIFY(!pipe.push(3));
    // The limit is off here, so the reader asks the cancelled stream for more and meets the end at
    // once, without the discarded 2.
    consume(stream, out, 0);
    QCOMPARE(out->items, std::vector<int>{1});
    QVERIFY(out->ended);

    // Cancelled while the consumer waits in next(): that next() ends with nothing.
    Pipe<int> idle;
    int idleCancels = 0;
    idle.setOnCancel([&] { ++idleCancels; });
    Stream<int> idleStream = idle.stream();
    auto waiting = std::make_shared<Consumed<int>>();
    consume(idleStream, waiting, 0);
    QCoreApplication::processEvents();
    QVERIFY(!waiting->done());
    idleStream.cancel();
    QCOMPARE(idleCancels, 1);
    QVERIFY(runUntil([&] { return waiting->done(); }));
    QVERIFY(waiting->ended && waiting->items.empty());

    // Cancelling after the producer closed tells nobody.
    Pipe<int> closed;
    int closedCancels = 0;
    closed.setOnCancel([&] { ++closedCancels; });
    closed.push(1);
    // The producer has finished, so there is no work left to call off, even though an item is
    // still unread.
    closed.close();
    Stream<int> closedStream = closed.stream();
    closedStream.cancel();
    QCOMPARE(closedCancels, 0);
  }

  void streamOverAPullFunction() {
    // A stream made without a source is not valid, but reading it is allowed and ends at once.
    QVERIFY(!Stream<int>().isValid());
    auto empty = std::make_shared<Consumed<int>>();
    consume(Stream<int>(), empty, 0);
    QVERIFY(empty->ended);

    // A pull that fails ends the stream and tells its source.
    int calls = 0;
    int sourceCancels = 0;
    Stream<int> stream(
        [&calls]() -> QCoro::Task<std::optional<int>> {
          co_await async::yieldToLoop();
          // The first two pulls give 1 and 2 and the third throws, so `calls` also shows whether
          // the source is asked again after its failure.
          if (++calls == 3) throw std::runtime_error("nguồn hỏng");
          co_return calls;
        },
        [&sourceCancels] { ++sourceCancels; });
    QVERIFY(stream.isValid());
    auto out = std::make_shared<Consumed<int>>();
    consume(stream, out, 0);
    QVERIFY(runUntil([&] { return out->done(); }));
    QCOMPARE(out->items, (std::vector<int>{1, 2}));
    QCOMPARE(out->error, QStringLiteral("nguồn hỏng"));
    QCOMPARE(sourceCancels, 1);
    // The failure has already told the source, so cancelling now must not tell it a second time.
    stream.cancel();
    QCOMPARE(sourceCancels, 1);
    auto again = std::make_shared<Consumed<int>>();
    consume(stream, again, 0);
    QVERIFY(again->ended);
    // Reading after the failure ended without another pull.
    QCOMPARE(calls, 3);
  }
};

// Sets up a QCoreApplication, which provides the event loop these tests need without any display.
QTEST_GUILESS_MAIN(TestAsync)
#include "test_async.moc"

}  // namespace test_async
