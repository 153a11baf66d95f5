#pragma once
// STAND-IN for the error watcher `TheoDoiLoi`, until error reporting lands: it keeps the
// errors handed to it in memory (the log has already written them) and sends nothing.
#include <QString>
#include <QStringList>
#include <optional>
#include <qcorotask.h>

class AppNode;

class TheoDoiLoi {
 public:
  TheoDoiLoi(AppNode* node, QString supportDir);
  QCoro::Task<void> start();
  // One uncaught error, with its stack when known.
  void ghiNhan(const QString& error, const std::optional<QString>& stack);
  // Would send the queued reports once more.
  QCoro::Task<void> stop();

  const QStringList& seen() const { return _seen; }
  bool started() const { return _started; }
  bool stopped() const { return _stopped; }

 private:
  AppNode* _node;
  QString _supportDir;
  QStringList _seen;
  bool _started = false;
  bool _stopped = false;
};
