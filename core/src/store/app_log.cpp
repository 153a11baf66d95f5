/*
 * Keeps the log in two places: a limited list of recent lines in memory and a file that is rotated
 * by size. AppLog::_write() stamps a line, adds it to the list and, while a file is open, queues
 * it; a drain posted to the event loop writes the queue in order. start() opens the file and
 * stop() drains and closes it, while the list works without either. All state sits in one LogState
 * behind one mutex, which rotate() and the helpers ending in Locked expect the caller to hold.
 */
#include "store/app_log.h"

#include "async.h"
#include "files.h"
#include "ignore.h"
#include "timing.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <deque>
#include <mutex>

namespace {

const QString infoLevel = QStringLiteral("INFO");
const QString warnLevel = QStringLiteral("WARN");
const QString errorLevel = QStringLiteral("ERROR");
constexpr int stackTraceLines = 6;

struct LogState {
  std::mutex mutex;
  std::optional<QString> logFile;  // <data folder>/logs/app.log
  std::optional<files::File> logSink;
  qint64 written = 0;
  std::deque<QString> recent;
  // The chain of write steps: lines logged while started and not yet written, in order.
  std::deque<QString> writes;
  // True while a drain waits on the event loop, so that a burst of lines posts only one.
  bool drainPosted = false;
};

LogState& state() {
  static LogState* s = new LogState;  // never destroyed: logging may happen during exit
  return *s;
}

QString rotatedPath(const QString& logFile) { return QFileInfo(logFile).dir().filePath(QStringLiteral("app.1.log")); }

// The local time as yyyy-MM-ddTHH:mm:ss.zzz, plus three digits of microseconds when
// they are not all zero.
QString timestamp(qint64 microsSinceEpoch) {
  const qint64 ms = microsSinceEpoch / 1000;
  const int micros = static_cast<int>(microsSinceEpoch % 1000);
  QString text = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
  if (micros != 0) text += QStringLiteral("%1").arg(micros, 3, 10, QLatin1Char('0'));
  return text;
}

// Rotation once the running size passes the limit: the current file becomes app.1.log
// and a new, empty app.log takes its place. Errors leave the log without a file.
void rotate(LogState& s) {
  // The file is closed before the rename, because Windows normally refuses to rename an open file.
  if (s.logSink) {
    ignore::call("the log has nowhere to report its own failures", [&s] { s.logSink->fsync(); });
    ignore::call("the log has nowhere to report its own failures", [&s] { s.logSink->close(); });
  }
  s.logSink.reset();
  s.written = 0;
  if (!s.logFile) return;
  ignore::call("appending to the old file beats losing it; the next rotation tries again",
               [&s] { files::rename(*s.logFile, rotatedPath(*s.logFile)); });
  try {
    // If the rename failed, append mode continues the old file. The count starts again at zero, so
    // the next attempt comes after another rotateAfter.
    s.logSink = files::File::open(*s.logFile, files::Mode::Append, 0600);
  } catch (...) {
    s.logSink.reset();
  }
}

// Runs every queued write step, in order, against `sink` (the log's own sink unless
// stop() took it). Caller holds the mutex.
void drainLocked(LogState& s) {
  // Lines are gathered here so that one drain usually needs a single write.
  QByteArray pending;
  auto writeOut = [&s, &pending] {
    if (pending.isEmpty()) return;
    // Without a sink the gathered lines are dropped, so the queue empties even when the file could
    // not be opened.
    if (s.logSink) {
      ignore::call("a failed write loses these lines from the file; the ring keeps them",
                   [&s, &pending] { s.logSink->write(pending); });
    }
    pending.clear();
  };
  while (!s.writes.empty()) {
    const QString line = std::move(s.writes.front());
    s.writes.pop_front();
    pending += line.toUtf8();
    pending += '\n';
    s.written += line.size() + 1;
    if (s.written > AppLog::rotateAfter) {
      // The line that passes the limit still belongs to the old file, so it is written before the
      // rotation.
      writeOut();
      rotate(s);
    }
  }
  writeOut();
}

void drainPosted() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Cleared under the mutex, so a line logged after this drain posts a new one.
  s.drainPosted = false;
  drainLocked(s);
}

// Queues the drain on the event loop; without an application object it runs at once.
void postDrainLocked(LogState& s) {
  if (s.drainPosted) return;
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) {
    drainLocked(s);
    return;
  }
  s.drainPosted = true;
  // The call must be queued: the caller holds the mutex and drainPosted() locks it again, so a
  // direct call would deadlock. It also moves the writing to the application object's thread.
  QMetaObject::invokeMethod(app, &drainPosted, Qt::QueuedConnection);
}

void closeSinkLocked(LogState& s) {
  // Queued lines are written before the file closes. A drain still waiting on the event loop then
  // finds an empty queue.
  drainLocked(s);
  if (s.logSink) {
    ignore::call("the log has nowhere to report its own failures", [&s] { s.logSink->fsync(); });
    ignore::call("the log has nowhere to report its own failures", [&s] { s.logSink->close(); });
  }
  s.logSink.reset();
}

}  // namespace

void AppLog::_write(const QString& level, const QString& text) {
  try {
    const qint64 micros = timing::defaultClock().nowMs() * 1000;
    QString line = timestamp(micros) + QLatin1Char(' ') + level + QLatin1Char(' ') + text;
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // The list gets a copy first, because the line is moved into the queue below.
    s.recent.push_back(line);
    while (s.recent.size() > static_cast<size_t>(recentLimit)) s.recent.pop_front();
    if (s.logSink) {
      s.writes.push_back(std::move(line));
      postDrainLocked(s);
    }
  } catch (...) {
    ignore::caught("logging never raises");
  }
}

void AppLog::info(const QString& text) { _write(infoLevel, text); }

void AppLog::warn(const QString& text) { _write(warnLevel, text); }

void AppLog::error(const QString& text, const std::optional<QString>& error, const std::optional<QString>& stackTrace) {
  // The message and its stack trace are two separate entries, and the mutex is free between them,
  // so a line from another thread can come in between.
  _write(errorLevel, error ? text + QStringLiteral(" | ") + *error : text);
  if (!stackTrace) return;
  QString trace = *stackTrace;
  trace.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  QStringList lines = trace.split(QLatin1Char('\n'));
  while (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  if (lines.isEmpty()) return;
  // The first six lines of the trace become one entry: "a", "b" and "c" are logged as "a / b / c".
  _write(errorLevel, lines.mid(0, stackTraceLines).join(QStringLiteral(" / ")));
}

void AppLog::error(const QString& text, std::exception_ptr error, const std::optional<QString>& stackTrace) {
  if (error) {
    AppLog::error(text, std::optional<QString>(async::describe(error)), stackTrace);
  } else {
    AppLog::error(text, std::optional<QString>(), stackTrace);
  }
}

void AppLog::start(const QString& dataFolder) {
  {
    // The lock ends with this block. info() below takes the same mutex, which is not recursive, so
    // holding it until then would deadlock.
    auto& s = state();
    std::lock_guard lock(s.mutex);
    closeSinkLocked(s);  // a second start replaces the first
    const QString folder = QDir(dataFolder).filePath(QStringLiteral("logs"));
    const QString path = QDir(folder).filePath(QStringLiteral("app.log"));
    s.logFile = path;
    s.written = 0;
    try {
      files::makeDirs(folder);
      const QFileInfo existing(path);
      if (existing.exists()) {
        // A file within the limit is continued and its size counts towards the next rotation; a
        // larger one is moved aside first.
        if (existing.size() <= rotateAfter) {
          s.written = existing.size();
        } else {
          files::rename(path, rotatedPath(path));
        }
      }
    } catch (...) {
      ignore::caught("without its folder or an old file moved aside the log still opens what it can");
    }

    try {
      s.logSink = files::File::open(path, files::Mode::Append, 0600);
    } catch (...) {
      s.logSink.reset();
    }
  }
  // stop() does not remove this sink, so later warnings still reach the list in memory.
  async::setWarningSink([](const QString& text) { AppLog::warn(text); });
  info(QStringLiteral("--- Tessaro bắt đầu ---"));
}

void AppLog::stop() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // logFile keeps its value, so logFilePath() still gives the path after the log has stopped.
  closeSinkLocked(s);
}

QStringList AppLog::recent() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // A copy made under the mutex, oldest line first.
  return QStringList(s.recent.begin(), s.recent.end());
}

std::optional<QString> AppLog::logFilePath() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.logFile;
}

void AppLog::resetForTesting() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Closing writes the queued lines to the file before the state is cleared. drainPosted is left
  // alone, because a drain still waiting resets it itself.
  closeSinkLocked(s);
  s.writes.clear();
  s.recent.clear();
  s.logFile.reset();
  s.written = 0;
}
