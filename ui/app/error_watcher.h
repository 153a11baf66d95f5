#pragma once
// TheoDoiLoi, the error watcher: turns every uncaught error of the app into an anonymous
// report (BaoCaoLoi) for the reporter queue (NguoiBaoLoi), which posts what it holds
// every 300 s and once more at exit, while the user allows error reports.
//
// Start-up builds one watcher after the node has started, awaits start() and only then
// makes it reachable for the error hooks (app_main::errorWatcher); the exit sequence
// awaits stop() after the node has stopped.
//
// The machine id lives in "ma-bao-loi.txt" in the application-support folder: any text
// that is 32 characters long once trimmed is taken as it is; anything else is replaced
// by 32 new lower-case hexadecimal digits from the secure random source.
//
// Every error nothing else handles reaches `TheoDoiLoi` (`ui/app/error_watcher.*`) through one of the hooks that
// start-up installs (`ui/app/main.cpp`), each of which logs first: - an exception that leaves an event handler: the
// host's `QApplication::notify` catches it and hands it to the app's uncaught-error handler ("Lỗi không bắt được");
// the relay client's abandoned control messages go the same way; - an exception that escapes a task or function run by
// `async::guard`, `guardCall` or `post` with the default sink (logged as "Lỗi khi <what>: ..."):
// `async::setUncaughtHandler` hands it on. A guard given its own sink (the node's `_background`) handles its errors
// itself and is not reported; - the QML engine's and Qt Quick's warnings, and Qt's fatal messages of any category: the
// message handler ("Lỗi giao diện: "); before a fatal message ends the process the log's file is written out
// (`AppLog::stop`); - `std::terminate` (an exception with no handler at all, a throw out of `noexcept`): logged,
// reported, the log written out, then the previous handler or `abort`. What another thread reports is handed to the
// watcher on the UI thread. The watcher keeps the machine id in `ma-bao-loi.txt` of the application-support folder
// (written atomically, owner-only), drops errors until its `start` has read or made the id, builds each report with
// the live network summary (`_mang`: the relay client online; direct conversation rows whose peer has an open channel,
// `lan` when one of them is not relayed) and posts the queue every 300 s on the injectable clock and once more in the
// exit sequence's `stop`. The `enabled` callback reads the live `sendErrorReports`; under the test runner only a
// loopback endpoint is ever posted to (start-up takes the endpoint from `app_main::Environment` in tests). Reports
// name the platform the program runs on ("linux" here).
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <exception>
#include <memory>
#include <optional>
#include <qcorotask.h>

#include "services/error_report.h"
#include "timing.h"

class AppNode;

class TheoDoiLoi : public QObject {
  Q_OBJECT
 public:
  struct Options {
    // Where the reports go; the product web service's "/api/loi" by default.
    QUrl endpoint = error_report::defaultEndpoint();
    // The clock of the upload timer and of the reports' times; the default clock if null.
    timing::Clock* clock = nullptr;
  };
  static constexpr qint64 kPeriodMs = 300'000;
  static inline const QString kMachineIdFile = QStringLiteral("ma-bao-loi.txt");
  static constexpr int kMachineIdLength = 32;

  TheoDoiLoi(AppNode* node, QString supportDir);
  TheoDoiLoi(AppNode* node, QString supportDir, Options options);
  ~TheoDoiLoi() override;

  const QPointer<AppNode> node;
  const QString supportDir;
  const qint64 period = kPeriodMs;

  // Reads or makes the machine id, then starts the upload timer.
  QCoro::Task<void> start();
  // One uncaught error (dropped until start() has set the machine id).
  void ghiNhan(std::exception_ptr error, std::optional<QString> stack = std::nullopt);
  // One error that is no C++ exception (a QML error, a fatal message): its type and text.
  void ghiNhan(QString errorType, QString errorText, std::optional<QString> stack = std::nullopt);
  // Stops the timer, then awaits one last upload.
  QCoro::Task<void> stop();

  // The network summary attached to each report: the relay client online, and how many
  // direct conversations have an open channel (lan: one of them is not relayed).
  TinhTrangMang _mang() const;
  // Reads the machine id, or makes and (when possible) writes a new one.
  QCoro::Task<QString> _docMaMay();

  const std::optional<QString>& machineId() const { return _machineId; }
  bool timerRunning() const { return _timer != nullptr; }
  NguoiBaoLoi& nguoi() { return *_nguoi; }

  // 32 characters drawn from "0123456789abcdef", one draw of 0 to 15 each.
  static QString newMachineId();

 private:
  bool _reportsAllowed() const;

  timing::Clock& _clock;
  std::unique_ptr<NguoiBaoLoi> _nguoi;
  std::unique_ptr<timing::Timer> _timer;
  std::optional<QString> _machineId;
};
