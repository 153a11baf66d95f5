// Benchmarks of the node's conversation queries, on the two profiles of bench_store:
// 100 conversations x 1,000 items, and one conversation of 100,000 items.
//
// For each profile the store is written to a temporary folder and loaded by a node that is
// never started (no listener, no discovery, no relay: nothing touches the network). The
// anchor is that load, timed in this same run; every query is reported as time per call
// and as a share of the load time, so the figures compare across machines.
//
//   conversations             the conversation list
//   messages (last 50)        the newest 50 items of one conversation
//   messages (all)            every item of the longest conversation (for scale)
//   search "<query>"          the search over every conversation: a word in many messages,
//                             a file name found once, a text found nowhere
//
// Targets on the 100 x 1,000 profile: conversations under 5 ms, search under 50 ms.
//
// Then `messages` for the newest 50 items of one conversation of 1,000, 100,000 and
// 1,000,000 items (the items made in memory, not loaded), as time per call and as a ratio
// to the figure at 1,000 items in this same run: it must stay within 2x. Beside it, the
// first call after one new item (the store's index of the conversation's quotes takes it
// in), and the first call after a change of the whole list, which builds that index again.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "bench_support.h"
#include "node/chat_node.h"
#include "node/node_inside.h"
#include "store/store.h"

namespace {

template <typename T>
T awaitTask(QCoro::Task<T> task) {
  QEventLoop loop;
  bool done = false;
  std::exception_ptr error;
  std::optional<T> result;
  auto runner = [&]() -> QCoro::Task<void> {
    try {
      result.emplace(co_await std::move(task));
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
    loop.quit();
  };
  auto running = runner();
  if (!done) loop.exec();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

void awaitVoid(QCoro::Task<void> task) {
  QEventLoop loop;
  bool done = false;
  std::exception_ptr error;
  auto runner = [&]() -> QCoro::Task<void> {
    try {
      co_await std::move(task);
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
    loop.quit();
  };
  auto running = runner();
  if (!done) loop.exec();
  if (error) std::rethrow_exception(error);
}

QString peerId(quint64 n) { return QString::number(n, 16).rightJustified(40, QLatin1Char('0')); }

QString uuid(quint64 n) {
  return QStringLiteral("00000000-0000-4000-8000-") + QString::number(n, 16).rightJustified(12, QLatin1Char('0'));
}

const QString kWords[] = {QStringLiteral("chào"), QStringLiteral("bạn"), QStringLiteral("hôm"), QStringLiteral("nay"),
                          QStringLiteral("họp"),  QStringLiteral("lúc"), QStringLiteral("mấy"), QStringLiteral("giờ"),
                          QStringLiteral("nhé"),  QStringLiteral("tệp"), QStringLiteral("gửi"), QStringLiteral("rồi")};

// The items of bench_store: 4 to 20 words, now and then a file or a reply; and now and
// then a hidden reaction marker, as a live conversation has them.
ChatItem makeItem(QRandomGenerator& rng, const QString& conversation, quint64 n, qint64 tsMs) {
  if (rng.bounded(40) == 0 && n > 1) {
    return ChatItem(uuid(n), true, conversation, models::timeFromMs(tsMs),
                    {.text = models::markerText(models::kReactionMarker, uuid(n - 1)),
                     .status = MessageStatus::sent,
                     .system = true});
  }
  QStringList words;
  const int count = 4 + static_cast<int>(rng.bounded(17));
  for (int i = 0; i < count; ++i) words.append(kWords[rng.bounded(12)]);
  ChatItem::Fields fields{.text = words.join(QLatin1Char(' ')), .status = MessageStatus::seen};
  if (rng.bounded(10) == 0) {
    fields.file = FileInfo{QStringLiteral("tai-lieu-%1.pdf").arg(n),
                           100'000 + rng.bounded(900'000),
                           std::nullopt,
                           QStringLiteral("/home/user/Downloads/Tessaro/tai-lieu-%1.pdf").arg(n),
                           FileState::done,
                           0};
  }
  if (rng.bounded(8) == 0 && n > 0) {
    fields.replyTo = ReplyRef{uuid(n - 1), peerId(7), words.mid(0, 3).join(QLatin1Char(' ')), QStringLiteral("text")};
  }
  return ChatItem(uuid(n), rng.bounded(2) == 0, conversation, models::timeFromMs(tsMs), fields);
}

void buildProfile(const QString& folder, int conversations, int items) {
  ChatStore store(folder);
  store.load();
  QRandomGenerator rng(42);
  quint64 n = 1;
  for (int c = 0; c < conversations; ++c) {
    const QString key = peerId(0x1000 + c);
    store.editItems(key, [&](ChatStore::ChatList& list) {
      list.reserve(items);
      for (int i = 0; i < items; ++i) list.append(makeItem(rng, key, n++, 1'600'000'000'000 + i * 60'000LL + c));
      return true;
    });
  }
  awaitVoid(store.flush());
}

struct Timing {
  double medianUs = 0;
  int runs = 0;
};

// Runs fn until at least `minRuns` calls and 0.3 s have passed; the median per call.
Timing measure(const std::function<void()>& fn, int minRuns = 20) {
  std::vector<double> us;
  QElapsedTimer total;
  total.start();
  while (static_cast<int>(us.size()) < minRuns || (total.elapsed() < 300 && us.size() < 10'000)) {
    QElapsedTimer t;
    t.start();
    fn();
    us.push_back(static_cast<double>(t.nsecsElapsed()) / 1000.0);
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], static_cast<int>(us.size())};
}

void report(const char* what, const Timing& timing, double loadUs, double targetMs = 0) {
  std::printf("  %-34s %10.3f ms per call  (%6.2f%% of the load; median of %d)", what, timing.medianUs / 1000.0,
              100.0 * timing.medianUs / loadUs, timing.runs);
  if (targetMs > 0)
    std::printf("  target < %.0f ms: %s", targetMs, timing.medianUs / 1000.0 < targetMs ? "met" : "MISSED");
  std::printf("\n");
}

void benchProfile(const char* title, const Identity& identity, int conversations, int items, bool targets) {
  QTemporaryDir dir;
  buildProfile(dir.path(), conversations, items);

  // The anchor: loading the same store, three times, the median.
  std::vector<double> loads;
  for (int run = 0; run < 3; ++run) {
    QElapsedTimer t;
    t.start();
    ChatStore store(dir.path());
    store.load();
    loads.push_back(static_cast<double>(t.nsecsElapsed()) / 1000.0);
  }
  std::sort(loads.begin(), loads.end());
  const double loadUs = loads[1];

  ChatNodeOptions options = bench::loopbackOptions(identity, dir.path());
  ChatNode node(std::move(options));
  node.store().load();
  for (const QString& key : node.store().conversations().keys())
    inside(node)._peer(key, QStringLiteral("Người %1").arg(key.right(4)));

  std::printf("%s\n", title);
  std::printf("  %-34s %10.3f ms (median of 3: the anchor)\n", "store load", loadUs / 1000.0);
  report("conversations", measure([&] { (void)node.conversations(); }), loadUs, targets ? 5 : 0);
  const QString longest = node.store().conversations().keys().last();
  report("messages (last 50)", measure([&] { (void)node.messages(longest, 50); }), loadUs);
  report("messages (all)", measure([&] { (void)node.messages(longest); }, 5), loadUs);
  const qsizetype broad = node.search(QStringLiteral("hop")).size();
  report("search \"hop\" (many hits)", measure([&] { (void)node.search(QStringLiteral("hop")); }, 5), loadUs,
         targets ? 50 : 0);
  report("search \"tai-lieu-777.\" (one file)", measure([&] { (void)node.search(QStringLiteral("tai-lieu-777.")); }, 5),
         loadUs, targets ? 50 : 0);
  report("search \"xyzw\" (nothing)", measure([&] { (void)node.search(QStringLiteral("xyzw")); }, 5), loadUs,
         targets ? 50 : 0);
  std::printf("  (the broad search returns %lld hits)\n", static_cast<long long>(broad));
}

// The newest 50 of one conversation, by the conversation's size.
void benchNewestBySize(const Identity& identity) {
  std::printf("messages (newest 50) of one conversation, by its size\n");
  double anchorUs = 0;
  for (const int items : {1'000, 100'000, 1'000'000}) {
    QTemporaryDir dir;
    ChatNode node(bench::loopbackOptions(identity, dir.path()));
    node.store().load();
    const QString key = peerId(0x2000);
    inside(node)._peer(key, QStringLiteral("Người"));
    QRandomGenerator rng(42);
    node.store().editItems(key, [&](ChatStore::ChatList& list) {
      list.reserve(items + 20);
      for (int i = 0; i < items; ++i)
        list.append(makeItem(rng, key, static_cast<quint64>(i) + 1, 1'600'000'000'000 + i * 60'000LL));
      return true;
    });
    const Timing newest = measure([&] { (void)node.messages(key, 50); });
    // One new item each time, then the first read.
    std::vector<double> afterChange;
    for (int round = 0; round < 5; ++round) {
      node.store().insertItem(key,
                              makeItem(rng, key, static_cast<quint64>(items + round) + 1, 1'700'000'000'000 + round));
      QElapsedTimer t;
      t.start();
      (void)node.messages(key, 50);
      afterChange.push_back(static_cast<double>(t.nsecsElapsed()) / 1000.0);
    }
    std::sort(afterChange.begin(), afterChange.end());
    // A change of the whole list (a recall, a deletion) drops the store's index of the
    // conversation's quotes: the next read builds it again.
    node.store().editItems(key, [](ChatStore::ChatList&) { return false; });
    QElapsedTimer rebuild;
    rebuild.start();
    (void)node.messages(key, 50);
    const double rebuildUs = static_cast<double>(rebuild.nsecsElapsed()) / 1000.0;
    if (items == 1'000) anchorUs = newest.medianUs;
    std::printf(
        "  %9d items: %8.4f ms per call (median of %d), %.2fx the figure at 1,000 items%s; first call after a new "
        "item %.4f ms, after a change of the whole list %.3f ms\n",
        items, newest.medianUs / 1000.0, newest.runs, newest.medianUs / std::max(0.001, anchorUs),
        items == 1'000 ? " (the anchor)" : (newest.medianUs <= 2 * anchorUs ? " (within 2x: met)" : " (MISSED)"),
        afterChange[2] / 1000.0, rebuildUs / 1000.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const Identity identity = awaitTask(Identity::generate(QStringLiteral("Bench")));
  std::printf("bench_queries (data in %s)\n", qPrintable(QDir::tempPath()));
  benchProfile("profile of 100 conversations x 1,000 items", identity, 100, 1000, true);
  benchProfile("one conversation of 100,000 items", identity, 1, 100'000, false);
  benchNewestBySize(identity);
  return 0;
}
