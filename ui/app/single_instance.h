#pragma once
// One running copy per user. The running copy listens on a loopback TCP port and writes
// that port to `single-instance.port` in the application-support folder; a copy started
// later reads the file, connects, sends the wake token and exits, and the running copy
// brings its window to the front.
//
// The port file holds the port as decimal ASCII digits, nothing else. The waking copy
// sends "tessaro-show" and one line feed in one write.
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <qcorotask.h>

#include "timing.h"

class QTcpServer;
class QTcpSocket;

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  static inline const QString kPortFileName = QStringLiteral("single-instance.port");
  static inline const QByteArray kToken = QByteArrayLiteral("tessaro-show");
  // Connecting (wake) and waiting for the first chunk (listener).
  static constexpr qint64 kTimeoutMs = 2000;

  // What the listener does on a matching token (bring the window to the front).
  using WakeAction = std::function<QCoro::Task<void>()>;

  // True when a running copy took the wake token. Every failure (no file, a number that
  // is not a port, no answer within 2 s, a write error) answers false.
  static QCoro::Task<bool> wake(QString supportDir, timing::Clock* clock = nullptr);
  // Listens on 127.0.0.1 (a port the system chooses) and records the port. Null when no
  // listening socket could be opened (logged as a warning); a port file that cannot be
  // written is logged and the guard still listens.
  static QCoro::Task<std::unique_ptr<SingleInstance>> claim(QString supportDir, WakeAction onWake,
                                                            timing::Clock* clock = nullptr);
  ~SingleInstance() override;

  // Closes the listener and deletes the port file (errors ignored). The file is deleted
  // only while it still names this copy's port: a file that another copy wrote since
  // belongs to that copy.
  QCoro::Task<void> release();

  quint16 port() const { return _port; }
  QString portFile() const { return _portFile; }
  bool isListening() const;

 Q_SIGNALS:
  // A wake token arrived (after the wake action ran).
  void woken();

 private:
  SingleInstance(QString portFile, WakeAction onWake, timing::Clock& clock);
  static QCoro::Task<bool> _knockOn(QString supportDir, timing::Clock& clock);
  void _onNewConnection();
  QCoro::Task<void> _serve(QPointer<QTcpSocket> socket);

  QString _portFile;
  WakeAction _onWake;
  timing::Clock& _clock;
  QTcpServer* _server = nullptr;
  quint16 _port = 0;
};
