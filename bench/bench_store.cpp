// Benchmarks of the chat store.
//
//   bench_store                 all measurements below
//   bench_store relay           the held mail alone
//   bench_store load <folder> <threads>   (internal) loads one profile and prints time and memory
//   bench_store relayload <folder> <index|whole>   (internal) loads the held mail of one profile
//   bench_store make <folder> <conversations> <items> <journal lines>
//                               writes such a profile, to profile a load by hand
//
// - Load time and peak memory of profiles of 10,000, 100,000 and 1,000,000 items (10 x 1,000,
//    100 x 1,000 and 100 x 10,000 items) and of one conversation of 100,000 items, each
//    conversation with a journal of recent changes on top of its snapshot, on all threads
//    and on one. Every load runs in a fresh child process, so its peak memory is its own.
//    The anchor, in the same run: Python's json.load of the same files (each journal line
//    with json.loads), also in fresh processes, timed around the reading alone as the load
//    is, once keeping every value it read (as the store keeps its items) and once dropping
//    each file's values after reading it (skipped, and said so, where python3 is missing).
//    Target: the load takes at most a quarter of Python's time, on one thread as well as on
//    all.
// - The lateness of the event loop (how late a 1 ms timer fires) while a conversation of
//    100,000 items is folded into its snapshot, against the same timer on an idle loop.
// - The cost of flushing one changed item into a conversation of 1,000, 10,000 and
//    100,000 items, by journal length: flat in the conversation's size until the journal
//    is folded into a new snapshot.
// - Held mail: restart time and memory with 10,000 held objects (50 recipients x 200) in
//    fresh child processes: the store's load (only the index of each queue) against every
//    queue parsed whole into Json as it stays in memory (how the store loaded it before),
//    and against Python's json.load of the same files; and the cost of one put to a full
//    recipient, flushed (one journal line), against writing that recipient's whole file
//    (what each put cost before), in the same run.
#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <numeric>
#include <optional>
#include <vector>

#include "allocator.h"
#include "files.h"
#include "json.h"
#include "store/store.h"
#include "store/store_loader.h"

namespace {

template <typename T>
void awaitTask(QCoro::Task<T> task) {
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

// A typical message: 4 to 20 words, now and then a file or a reply.
ChatItem makeItem(QRandomGenerator& rng, const QString& conversation, quint64 n, qint64 tsMs) {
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

// Fills a store with `conversations` x `items`, writes snapshots, then `journal` changed
// items per conversation on top.
void buildProfile(const QString& folder, int conversations, int items, int journal) {
  ChatStore store(folder);
  store.load();
  QRandomGenerator rng(42);
  quint64 n = 1;
  for (int c = 0; c < conversations; ++c) {
    const QString key = peerId(0x1000 + c);
    store.editItems(key, [&](ChatStore::ChatList& list) {
      list.reserve(items);
      for (int i = 0; i < items; ++i) list.append(makeItem(rng, key, n++, 1'600'000'000'000 + i * 60'000LL));
      return true;
    });
  }
  awaitTask(store.flush());
  for (int c = 0; c < conversations; ++c) {
    const QString key = peerId(0x1000 + c);
    const qsizetype size = store.items(key)->size();
    for (int j = 0; j < journal; ++j) {
      const qsizetype at = size - 1 - static_cast<qsizetype>(rng.bounded(std::min(items, 200)));
      store.changeItemAt(key, at, [](ChatItem& item) { item.setStatus(MessageStatus::delivered); });
    }
  }
  awaitTask(store.flush());
}

qint64 statusKb(const char* field) {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.startsWith(field))
      return line.mid(static_cast<qsizetype>(qstrlen(field))).trimmed().split(' ')[0].toLongLong();
  }
  return -1;
}

qint64 folderBytes(const QString& folder) {
  qint64 total = 0;
  QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    total += it.fileInfo().size();
  }
  return total;
}

// Child: one load, measured.
int loadOnce(const QString& folder, int threads) {
  const qint64 before = statusKb("VmRSS:");
  QElapsedTimer t;
  t.start();
  ChatStore store(folder);
  if (threads > 0) store.setLoadThreads(threads);
  store.load();
  const qint64 ms = t.elapsed();
  qint64 items = 0;
  for (const auto& [key, list] : store.conversations()) items += list.size();
  std::printf("%lld %lld %lld %lld %lld\n", static_cast<long long>(ms), static_cast<long long>(before),
              static_cast<long long>(statusKb("VmHWM:")), static_cast<long long>(statusKb("VmRSS:")),
              static_cast<long long>(items));
  return 0;
}

// The median, fastest and slowest of a few runs, in milliseconds.
struct RunTimes {
  double medianMs = -1, minMs = 0, maxMs = 0;
};

RunTimes timesOf(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front(), ms.back()};
}

struct LoadFigures {
  RunTimes times;
  long long baseline = 0, peak = 0, resident = 0, loaded = 0;
};

// Five runs of this program with those arguments, each printing "ms before peak resident
// loaded".
LoadFigures childLoads(const QStringList& arguments) {
  std::vector<double> times;
  LoadFigures f;
  for (int run = 0; run < 5; ++run) {
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), arguments);
    child.waitForFinished(-1);
    long long ms = 0;
    if (std::sscanf(child.readAllStandardOutput().constData(), "%lld %lld %lld %lld %lld", &ms, &f.baseline, &f.peak,
                    &f.resident, &f.loaded) != 5) {
      std::printf("  child failed\n");
      return f;
    }
    times.push_back(static_cast<double>(ms));
  }
  f.times = timesOf(times);
  return f;
}

LoadFigures loadInChildren(const QString& folder, int threads) {
  return childLoads({QStringLiteral("load"), folder, QString::number(threads)});
}

// Python's json.load of every snapshot and json.loads of every journal line, in the
// order the store reads them, keeping what it read as the store keeps its items ("keep")
// or dropping each file's values once read ("drop"); prints the milliseconds of the
// reading and the number of values.
const char* const kPythonLoad = R"(
import json, os, sys, time
folder = os.path.join(sys.argv[1], "chats")
keep = sys.argv[2] == "keep"
names = sorted(os.listdir(folder))
start = time.perf_counter()
kept = []
count = 0
for name in names:
    path = os.path.join(folder, name)
    if name.endswith(".json"):
        with open(path, "rb") as f:
            values = json.load(f)
        count += len(values)
    elif name.endswith(".log"):
        with open(path, "rb") as f:
            values = [json.loads(line) for line in f if line.strip()]
        count += len(values)
    else:
        continue
    if keep:
        kept.append(values)
print("%.3f %d" % ((time.perf_counter() - start) * 1000.0, count))
)";

struct PythonFigures {
  RunTimes times;
  long long values = 0;
};

// Five runs, each in a fresh interpreter; nothing when python3 is missing.
std::optional<PythonFigures> pythonInChildren(const QString& folder, const char* mode) {
  const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
  if (python.isEmpty()) return std::nullopt;
  std::vector<double> times;
  PythonFigures f;
  for (int run = 0; run < 5; ++run) {
    QProcess child;
    child.start(python, {QStringLiteral("-c"), QString::fromLatin1(kPythonLoad), folder, QString::fromLatin1(mode)});
    child.waitForFinished(-1);
    double ms = 0;
    if (std::sscanf(child.readAllStandardOutput().constData(), "%lf %lld", &ms, &f.values) != 2) return std::nullopt;
    times.push_back(ms);
  }
  f.times = timesOf(times);
  return f;
}

void measureLoad(const char* title, int conversations, int items, int journal) {
  QTemporaryDir dir;
  buildProfile(dir.path(), conversations, items, journal);
  const LoadFigures serial = loadInChildren(dir.path(), 1);
  const LoadFigures parallel = loadInChildren(dir.path(), 0);
  const std::optional<PythonFigures> kept = pythonInChildren(dir.path(), "keep");
  const std::optional<PythonFigures> dropped = pythonInChildren(dir.path(), "drop");
  if (serial.times.medianMs < 0 || parallel.times.medianMs < 0) return;
  std::printf("%s\n", title);
  std::printf("  on disk %.1f MB, %lld items loaded\n", static_cast<double>(folderBytes(dir.path())) / 1e6,
              parallel.loaded);
  std::printf(
      "  load time: median %.0f ms (min %.0f, max %.0f, 5 runs) on %d threads; on one thread median %.0f ms "
      "(min %.0f, max %.0f)\n",
      parallel.times.medianMs, parallel.times.minMs, parallel.times.maxMs, store::loadThreads(), serial.times.medianMs,
      serial.times.minMs, serial.times.maxMs);
  if (!kept || !dropped) {
    std::printf("  Python json.load: skipped, python3 is not installed\n");
  }
  for (const auto& [python, what] :
       {std::pair{kept, "keeping what it read"}, std::pair{dropped, "dropping each file"}}) {
    if (!python) continue;
    const double onAll = parallel.times.medianMs / std::max(1.0, python->times.medianMs);
    const double onOne = serial.times.medianMs / std::max(1.0, python->times.medianMs);
    std::printf(
        "  Python json.load of the same files, %s (%lld values): median %.0f ms (min %.0f, max %.0f, 5 runs); "
        "load / Python %.2f on %d threads, %.2f on one (target at most 0.25: %s)\n",
        what, python->values, python->times.medianMs, python->times.minMs, python->times.maxMs, onAll,
        store::loadThreads(), onOne, onAll <= 0.25 && onOne <= 0.25 ? "met" : "MISSED");
  }
  std::printf(
      "  memory: %.1f MB resident before, peak %.1f MB, %.1f MB resident after (peak - before = %.1f MB); "
      "one thread: peak %.1f MB\n",
      parallel.baseline / 1024.0, parallel.peak / 1024.0, parallel.resident / 1024.0,
      (parallel.peak - parallel.baseline) / 1024.0, serial.peak / 1024.0);
}

// Lateness samples of a 1 ms timer (how much later than 1 ms after the previous firing it
// fires), in microseconds, for as long as `running` says.
std::vector<double> lateness(const std::function<bool()>& running) {
  std::vector<double> samples;
  QEventLoop loop;
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  timer.setInterval(1);
  QElapsedTimer clock;
  clock.start();
  qint64 last = clock.nsecsElapsed();
  QObject::connect(&timer, &QTimer::timeout, &loop, [&]() {
    const qint64 now = clock.nsecsElapsed();
    samples.push_back(std::max(0.0, static_cast<double>(now - last) / 1000.0 - 1000.0));
    last = now;
    if (!running()) loop.quit();
  });
  timer.start();
  loop.exec();
  return samples;
}

struct Spread {
  double p50 = 0, p99 = 0, max = 0;
  std::size_t count = 0;
};

Spread spreadOf(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.count = v.size();
  s.p50 = v[v.size() / 2];
  s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  s.max = v.back();
  return s;
}

void measureLateness() {
  QTemporaryDir dir;
  buildProfile(dir.path(), 1, 100'000, 0);
  ChatStore store(dir.path());
  store.load();
  const QString key = peerId(0x1000);
  QRandomGenerator rng(11);

  // Anchor: the same timer on a loop with nothing else to do, for about as long.
  QElapsedTimer idleFor;
  idleFor.start();
  const Spread idle = spreadOf(lateness([&]() { return idleFor.elapsed() < 400; }));

  std::vector<double> during;
  std::vector<double> folds;
  for (int round = 0; round < 5; ++round) {
    store.editItems(key, [](ChatStore::ChatList&) { return true; });  // the whole conversation is written again
    bool done = false;
    QElapsedTimer t;
    t.start();
    // The lambda outlives its coroutine, which refers to it.
    auto fold = [&]() -> QCoro::Task<void> {
      co_await store.flush();
      done = true;
    };
    QCoro::Task<void> flushing = fold();
    // Meanwhile the node goes on changing items in place and marking them.
    int ticks = 0;
    std::vector<double> samples = lateness([&]() {
      if (++ticks % 10 == 0) {
        const MessageStatus status = ticks % 20 ? MessageStatus::seen : MessageStatus::delivered;
        store.changeItemAt(key, static_cast<qsizetype>(rng.bounded(100'000u)),
                           [status](ChatItem& item) { item.setStatus(status); });
      }
      return !done;
    });
    folds.push_back(static_cast<double>(t.elapsed()));
    during.insert(during.end(), samples.begin(), samples.end());
  }
  awaitTask(store.close());
  const Spread busy = spreadOf(during);
  std::sort(folds.begin(), folds.end());
  std::printf(
      "event-loop lateness of a 1 ms timer while a conversation of 100,000 items is folded (5 folds, "
      "median fold %.0f ms, %zu samples)\n",
      folds[2], busy.count);
  std::printf("  during the folds: median %.0f us, 99th percentile %.0f us, longest %.1f ms\n", busy.p50, busy.p99,
              busy.max / 1000.0);
  std::printf(
      "  idle loop (anchor): median %.0f us, 99th percentile %.0f us, longest %.1f ms; ratio of the 99th "
      "percentiles %.2f\n",
      idle.p50, idle.p99, idle.max / 1000.0, busy.p99 / std::max(1.0, idle.p99));
}

double mean(const std::vector<double>& v) {
  return v.empty() ? 0.0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// The median cost of a one-item flush that does not fold the journal, in microseconds.
double measureFlush(int items) {
  QTemporaryDir dir;
  buildProfile(dir.path(), 1, items, 0);
  ChatStore store(dir.path());
  store.load();
  const QString key = peerId(0x1000);
  const auto size = static_cast<quint32>(store.items(key)->size());
  QRandomGenerator rng(7);
  std::vector<double> early, middle, late, folds;
  for (int round = 0; round < 1100; ++round) {
    const MessageStatus status = round % 2 ? MessageStatus::seen : MessageStatus::delivered;
    store.changeItemAt(key, static_cast<qsizetype>(rng.bounded(size)),
                       [status](ChatItem& item) { item.setStatus(status); });
    const int before = store.journalCount(key);
    QElapsedTimer t;
    t.start();
    awaitTask(store.flush());
    const double us = static_cast<double>(t.nsecsElapsed()) / 1000.0;
    if (store.journalCount(key) < before) {
      folds.push_back(us);
    } else if (before < 100) {
      early.push_back(us);
    } else if (before >= 200 && before < 300) {
      middle.push_back(us);
    } else if (before >= 411) {
      late.push_back(us);
    }
  }
  std::printf(
      "  %6d items: one-item flush %.0f us (journal 0-99 lines), %.0f us (200-299), %.0f us (411-511); "
      "fold into snapshot %.1f ms (%zu folds)\n",
      items, mean(early), mean(middle), mean(late), mean(folds) / 1000.0, folds.size());
  std::vector<double> all = early;
  all.insert(all.end(), middle.begin(), middle.end());
  all.insert(all.end(), late.begin(), late.end());
  std::sort(all.begin(), all.end());
  return all.empty() ? 0.0 : all[all.size() / 2];
}

// ---- Held mail ----

constexpr int kRelayRecipients = 50;
constexpr int kRelayPerRecipient = 200;

Json sealedObject(QRandomGenerator& rng, const QString& to, quint64 n) {
  QByteArray ct(3000, Qt::Uninitialized);
  for (char& c : ct) c = char(rng.bounded(256));
  Json o = Json::object();
  o["id"] = json::toStd(uuid(n));
  o["to"] = json::toStd(to);
  o["from"] = json::toStd(peerId(0xf000 + n % 97));
  o["fpub"] = std::string(44, 'P');
  o["epk"] = std::string(44, 'E');
  o["ct"] = ct.toBase64().toStdString();
  o["sig"] = std::string(88, 'S');
  o["ts"] = qint64(1'700'000'000'000) + qint64(n);
  return o;
}

// 50 recipients of 200 objects, each queue written whole (as every version writes it).
void buildRelayProfile(const QString& folder) {
  ChatStore store(folder);
  store.load();
  QRandomGenerator rng(11);
  quint64 n = 0;
  for (int r = 0; r < kRelayRecipients; ++r) {
    QList<Json> queue;
    for (int i = 0; i < kRelayPerRecipient; ++i) queue.append(sealedObject(rng, peerId(0x2000 + r), n++));
    store.replaceRelay(peerId(0x2000 + r), queue);
  }
  awaitTask(store.flush());
}

// Child: the held mail of one profile loaded, as the store does ("index") or every queue
// parsed whole and kept ("whole"); prints time, memory and the objects held.
int relayLoadOnce(const QString& folder, bool whole) {
  const qint64 before = statusKb("VmRSS:");
  QElapsedTimer t;
  t.start();
  qint64 held = 0;
  std::optional<ChatStore> store;
  OrderedMap<QString, QList<Json>> queues;
  if (whole) {
    const QDir relay(folder + QStringLiteral("/relay"));
    for (const QString& name : relay.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
      QFile f(relay.filePath(name));
      if (!f.open(QIODevice::ReadOnly)) return 1;
      QList<Json>& queue = queues.getOrInsert(name);
      json::forEachArrayElement(f.readAll(), [&queue](const Json& element) {
        if (element.is_object()) queue.append(element);
      });
      held += queue.size();
    }
  } else {
    store.emplace(folder);
    store->load();
    for (const auto& [peer, index] : store->relayIndex()) held += index.size();
  }
  const qint64 ms = t.elapsed();
  std::printf("%lld %lld %lld %lld %lld\n", static_cast<long long>(ms), static_cast<long long>(before),
              static_cast<long long>(statusKb("VmHWM:")), static_cast<long long>(statusKb("VmRSS:")),
              static_cast<long long>(held));
  return 0;
}

LoadFigures relayLoadInChildren(const QString& folder, const char* how) {
  return childLoads({QStringLiteral("relayload"), folder, QString::fromLatin1(how)});
}

const char* const kPythonRelayLoad = R"(
import json, os, sys, time
folder = os.path.join(sys.argv[1], "relay")
start = time.perf_counter()
kept = []
count = 0
for name in sorted(os.listdir(folder)):
    if name.endswith(".json"):
        with open(os.path.join(folder, name), "rb") as f:
            values = json.load(f)
        count += len(values)
        kept.append(values)
print("%.3f %d" % ((time.perf_counter() - start) * 1000.0, count))
)";

void measureRelay() {
  QTemporaryDir dir;
  buildRelayProfile(dir.path());
  std::printf("held mail: %d recipients x %d objects, %.1f MB on disk\n", kRelayRecipients, kRelayPerRecipient,
              static_cast<double>(folderBytes(dir.path() + QStringLiteral("/relay"))) / 1e6);
  const LoadFigures index = relayLoadInChildren(dir.path(), "index");
  const LoadFigures whole = relayLoadInChildren(dir.path(), "whole");
  if (index.times.medianMs < 0 || whole.times.medianMs < 0) {
    std::printf("  child failed\n");
    return;
  }
  for (const auto& [f, what] : {std::pair{&index, "the store's load (the index of each queue)"},
                                std::pair{&whole, "every queue parsed whole and kept (the load before)"}}) {
    std::printf(
        "  %s: %lld objects, median %.0f ms (min %.0f, max %.0f, 5 runs); peak - before %.1f MB, resident after "
        "%.1f MB\n",
        what, f->loaded, f->times.medianMs, f->times.minMs, f->times.maxMs, (f->peak - f->baseline) / 1024.0,
        f->resident / 1024.0);
  }
  std::printf("  load / whole: time %.3f, memory (peak - before) %.3f\n",
              index.times.medianMs / std::max(1.0, whole.times.medianMs),
              double(index.peak - index.baseline) / std::max(1.0, double(whole.peak - whole.baseline)));
  const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
  if (python.isEmpty()) {
    std::printf("  Python json.load: skipped, python3 is not installed\n");
  } else {
    std::vector<double> times;
    for (int run = 0; run < 5; ++run) {
      QProcess child;
      child.start(python, {QStringLiteral("-c"), QString::fromLatin1(kPythonRelayLoad), dir.path()});
      child.waitForFinished(-1);
      double ms = 0;
      long long values = 0;
      if (std::sscanf(child.readAllStandardOutput().constData(), "%lf %lld", &ms, &values) == 2) times.push_back(ms);
    }
    if (!times.empty()) {
      const RunTimes py = timesOf(times);
      std::printf("  Python json.load of the same files: median %.0f ms; load / Python %.3f\n", py.medianMs,
                  index.times.medianMs / std::max(1.0, py.medianMs));
    }
  }

  // One put to a full recipient, flushed, against writing its whole file once.
  ChatStore store(dir.path());
  store.load();
  QRandomGenerator rng(12);
  const QString full = peerId(0x2000);
  std::vector<double> puts;
  quint64 n = 1'000'000;
  for (int round = 0; round < 100; ++round) {
    store.pushRelay(full, sealedObject(rng, full, n++), kRelayPerRecipient);
    QElapsedTimer t;
    t.start();
    awaitTask(store.flush());
    puts.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
  }
  QFile array(store.relayPath(full));
  if (!array.open(QIODevice::ReadOnly)) return;
  const QByteArray bytes = array.readAll();
  array.close();
  std::vector<double> rewrites;
  const QString copy = dir.filePath(QStringLiteral("whole-copy.json"));
  for (int round = 0; round < 20; ++round) {
    QElapsedTimer t;
    t.start();
    Json queue = json::parse(bytes);
    files::writeAtomic(copy, json::dump(queue));
    rewrites.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
  }
  std::sort(puts.begin(), puts.end());
  std::sort(rewrites.begin(), rewrites.end());
  std::printf(
      "  one put to a full recipient, flushed: median %.2f ms (p90 %.2f, 100 puts, one fold of %d lines among them "
      "at most); writing its whole file (%.1f MB) as each put did before: median %.2f ms; put / whole %.3f\n",
      puts[puts.size() / 2], puts[puts.size() * 9 / 10], ChatStore::kRelayJournalLimit, double(bytes.size()) / 1e6,
      rewrites[rewrites.size() / 2], puts[puts.size() / 2] / std::max(0.001, rewrites[rewrites.size() / 2]));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 4 && QByteArray(argv[1]) == "load") {
    allocator::keepFreedMemory();  // as the program does
    return loadOnce(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toInt());
  }
  if (argc == 4 && QByteArray(argv[1]) == "relayload") {
    allocator::keepFreedMemory();
    return relayLoadOnce(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]) == "whole");
  }
  if (argc == 2 && QByteArray(argv[1]) == "relay") {
    measureRelay();
    return 0;
  }
  if (argc == 6 && QByteArray(argv[1]) == "make") {
    buildProfile(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toInt(), QByteArray(argv[4]).toInt(),
                 QByteArray(argv[5]).toInt());
    return 0;
  }

  std::printf("bench_store (data in %s)\n", qPrintable(QDir::tempPath()));
  measureLoad("10,000 items: 10 conversations x 1,000 items (+100 journal lines each)", 10, 1000, 100);
  measureLoad("100,000 items: 100 conversations x 1,000 items (+100 journal lines each)", 100, 1000, 100);
  measureLoad("1,000,000 items: 100 conversations x 10,000 items (+100 journal lines each)", 100, 10'000, 100);
  measureLoad("one conversation of 100,000 items (+300 journal lines)", 1, 100'000, 300);
  std::printf("flushing one changed item (each flush appends one journal line and syncs it to disk)\n");
  std::vector<double> oneItem;
  for (int items : {1'000, 10'000, 100'000}) oneItem.push_back(measureFlush(items));
  std::printf("  ratio of the median one-item flush at 100,000 items to that at 1,000 items: %.2f\n",
              oneItem[2] / std::max(1.0, oneItem[0]));
  measureLateness();
  measureRelay();
  return 0;
}
