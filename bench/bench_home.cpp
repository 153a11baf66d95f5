// Benchmark of the home page's conversation list on 1,000 conversations of 100 items each
// (100,000 items), on a node that is never started (nothing touches the network).
//
//   refresh after one change   one conversation gets a new item; the page recomputes its
//                              rows and changes the list model in place. Reported whole
//                              and without the node's conversation query, which is timed
//                              alone in the same run (the anchor).
//   search, per key            typing "h", "ho", "hop", "hop " ... into the search field:
//                              the refresh per key without the node's message search,
//                              which is timed alone beside it.
//
// Targets: refresh under 5 ms of the page's own time; under 16 ms per key.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHostAddress>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench_support.h"
#include "home_page.h"
#include "node/chat_node.h"
#include "node/chat_node_extras.h"
#include "node/node_inside.h"

namespace {

QString peerId(quint64 n) { return QString::number(n, 16).rightJustified(40, QLatin1Char('0')); }
QString uuid(quint64 n) {
  return QStringLiteral("00000000-0000-4000-8000-") + QString::number(n, 16).rightJustified(12, QLatin1Char('0'));
}

const QString kWords[] = {QStringLiteral("chào"), QStringLiteral("bạn"), QStringLiteral("hôm"), QStringLiteral("nay"),
                          QStringLiteral("họp"),  QStringLiteral("lúc"), QStringLiteral("mấy"), QStringLiteral("giờ"),
                          QStringLiteral("nhé"),  QStringLiteral("tệp"), QStringLiteral("gửi"), QStringLiteral("rồi")};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename Fn>
double timeMs(Fn fn) {
  QElapsedTimer t;
  t.start();
  fn();
  return double(t.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("TESSARO_TEST_RUNNER", "true");
  QGuiApplication app(argc, argv);
  QTemporaryDir dir;
  const Identity identity = [] {
    std::optional<Identity> out;
    auto task = [&]() -> QCoro::Task<void> { out = co_await Identity::generate(QStringLiteral("Bench")); };
    auto running = task();
    while (!out) QCoreApplication::processEvents();
    return *out;
  }();

  ChatNodeOptions options = bench::loopbackOptions(identity, dir.path());
  ChatNode node(std::move(options));
  node.store().load();
  NodeInside in = inside(node);
  QRandomGenerator rng(7);
  quint64 n = 1;
  const qint64 base = node.clock().nowMs() - 10'000'000'000LL;
  for (int c = 0; c < 1000; ++c) {
    const QString key = peerId(0x1000 + c);
    in._peer(key, QStringLiteral("Đồng nghiệp %1").arg(c));
    node.store().editItems(key, [&](ChatStore::ChatList& list) {
      list.reserve(100);
      for (int i = 0; i < 100; ++i) {
        QStringList words;
        const int count = 4 + int(rng.bounded(12));
        for (int w = 0; w < count; ++w) words.append(kWords[rng.bounded(12)]);
        list.append(ChatItem(uuid(n), rng.bounded(2) == 0, key, models::timeFromMs(base + qint64(n) * 1000),
                             {.text = words.join(QLatin1Char(' ')), .status = MessageStatus::seen}));
        ++n;
      }
      return true;
    });
  }

  HomePageState state;
  state.setNode(&node);
  state.setWidth(1280);
  state.refresh();
  std::printf("home page list: 1000 conversations, %llu items, %d rows\n", static_cast<unsigned long long>(n - 1),
              state.list()->rows()->count());

  // One conversation changes: a new item far down the list moves it to the top.
  std::vector<double> totals, queries;
  for (int round = 0; round < 21; ++round) {
    const QString key = peerId(0x1000 + 500 + round);
    in._addItem(ChatItem(uuid(n++), false, key, models::timeFromMs(node.clock().nowMs() + round),
                         {.text = QStringLiteral("tin mới"), .status = MessageStatus::delivered}));
    node.extras().counters().countUnread(node.items(key)->last());
    totals.push_back(timeMs([&] { state.refresh(); }));
    queries.push_back(timeMs([&] { (void)node.conversations(); }));
  }
  const auto edits = state.list()->rows()->lastEdits();
  const double total = median(totals), query = median(queries);
  std::printf("  %-40s %8.3f ms\n", "node query: conversations (anchor)", query);
  std::printf("  %-40s %8.3f ms  (moved %d, changed %d, inserted %d, removed %d)\n", "refresh after one change, whole",
              total, edits.moved, edits.changed, edits.inserted, edits.removed);
  std::printf("  %-40s %8.3f ms  (target < 5 ms)  %s\n", "  the page's own part", total - query,
              total - query < 5 ? "OK" : "OVER");

  // Typing into the search field, one key at a time.
  const QStringList keys = {QStringLiteral("h"),       QStringLiteral("ho"),    QStringLiteral("hop"),
                            QStringLiteral("hop "),    QStringLiteral("hop l"), QStringLiteral("hop lu"),
                            QStringLiteral("hop luc"), QStringLiteral("đồng"),  QStringLiteral("đồng n")};
  std::printf("  %-12s %12s %12s %12s %8s\n", "key", "whole ms", "search ms", "own ms", "rows");
  double worstOwn = 0;
  for (const QString& q : keys) {
    state.list()->setQuery(q);
    const double whole = timeMs([&] { state.refresh(); });
    const double search = timeMs([&] { (void)node.search(q); });
    const double own = std::max(0.0, whole - search);
    worstOwn = std::max(worstOwn, own);
    std::printf("  %-12s %12.3f %12.3f %12.3f %8d\n", qPrintable(QLatin1Char('"') + q + QLatin1Char('"')), whole,
                search, own, state.list()->rows()->count());
  }
  std::printf("  %-40s %8.3f ms  (target < 16 ms)  %s\n", "worst own time per key", worstOwn,
              worstOwn < 16 ? "OK" : "OVER");
  return 0;
}
