#pragma once
// The one process-wide log. Every line goes into a ring of the latest 300 lines and,
// while the log is started, is appended to <data folder>/logs/app.log, which rotates to
// logs/app.1.log once it passes 512 KiB.
//
// Line format: local time "yyyy-MM-ddTHH:mm:ss.zzz" (three more digits of microseconds
// when those are not all zero), a space, the level (INFO, WARN, ERROR), a space, the text.
//
// Logging never raises and never waits for the disk: file writes are queued and run
// one at a time on the event loop, in logging order.
//
// `app_log`: the process-wide log: 300 lines in memory, `logs/app.log` rotated to `app.1.log` at 512 KiB, writes
// queued on the loop, `stop()` writes out what is queued
#include <QString>
#include <QStringList>
#include <exception>
#include <optional>

class AppLog {
 public:
  static constexpr int recentLimit = 300;
  static constexpr qint64 rotateAfter = 524'288;  // bytes (counted as UTF-16 units + 1 per line)

  static void info(const QString& text);
  static void warn(const QString& text);
  // One ERROR line: the text, then " | " and the error's text when an error is given.
  // With a stack trace, a second ERROR line: its first 6 lines joined by " / ".
  static void error(const QString& text, const std::optional<QString>& error = std::nullopt,
                    const std::optional<QString>& stackTrace = std::nullopt);
  // The same with the error taken from an exception (nothing when error is null).
  static void error(const QString& text, std::exception_ptr error,
                    const std::optional<QString>& stackTrace = std::nullopt);

  // Opens <dataFolder>/logs/app.log for appending (rotating an oversized one first),
  // installs the log as the async warning sink and logs "--- Tessaro bắt đầu ---".
  // Never fails: on any error the log keeps working in memory.
  static void start(const QString& dataFolder);
  // Writes out every queued line, then closes the file. Lines logged afterwards stay in
  // memory. Never fails.
  static void stop();

  // A copy of the ring, oldest line first.
  static QStringList recent();
  // The path of app.log, or nothing before the first start (kept after stop).
  static std::optional<QString> logFilePath();

  // Tests: forget every line and the file state, as at process start.
  static void resetForTesting();

 private:
  static void _write(const QString& level, const QString& text);
};
