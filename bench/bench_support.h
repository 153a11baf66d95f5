#pragma once
// What the benchmarks share: running a task to its end on the event loop, waiting on a
// condition, and the figures (percentiles, MB/s).
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTimer>
#include <qcorotask.h>
#include <qcorotimer.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#include "lan/discovery.h"
#include "node/chat_node.h"
#include "store/store.h"
#include "wire/identity.h"

namespace bench {

// Ends the benchmark with its reason (a benchmark that cannot measure has no figure to give).
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
  std::_Exit(1);
}

template <typename T>
T run(QCoro::Task<T> task) {
  std::optional<T> out;
  auto body = [&]() -> QCoro::Task<void> { out.emplace(co_await std::move(task)); };
  QCoro::waitFor(body());
  return std::move(*out);
}

inline void run(QCoro::Task<void> task) { QCoro::waitFor(std::move(task)); }

// Spins the event loop until the predicate holds, checking it every pollMs (0: after every
// pass over the pending events, for round trips); false after the time-out.
inline bool waitUntil(const std::function<bool()>& done, qint64 timeoutMs, int pollMs = 1) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QEventLoop loop;
    QTimer::singleShot(pollMs, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
  return values[index];
}

inline double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

inline double mbPerSecond(qint64 bytes, qint64 nanoseconds) {
  return (double(bytes) / (1024.0 * 1024.0)) / (double(nanoseconds) / 1e9);
}

// A node's options for a benchmark: listening on 127.0.0.1 only, no discovery and no relay,
// its store in storeDir (downloads in downloadDir when given).
inline ChatNodeOptions loopbackOptions(const Identity& identity, const QString& storeDir,
                                       const QString& downloadDir = {}) {
  ChatNodeOptions options;
  if (!downloadDir.isEmpty()) options.downloadDir = downloadDir;
  options.identity = identity;
  options.settings.bridgeEnabled = false;
  options.store = std::make_unique<ChatStore>(storeDir);
  options.listenAddress = QHostAddress(QHostAddress::LocalHost);
  options.discovery = [](const QString&, int, discovery::NameGetter, discovery::AvatarGetter) {
    return std::unique_ptr<Discovery>();
  };
  return options;
}

}  // namespace bench
