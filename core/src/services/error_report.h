#pragma once
// Anonymous error reports: one report per uncaught error (BaoCaoLoi), with the network
// state (TinhTrangMang), kept in a bounded queue in memory and posted in batches to the
// product's web service (NguoiBaoLoi). Everything taken from the error, its stack and
// the log is scrubbed of names, ids, paths and addresses first (locDongNhatKy).
#include "json.h"
#include "timing.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <qcorotask.h>

namespace error_report {

// Scrubs one line: quoted passages, peer ids, fingerprints, hex-named files, paths,
// IPv4 and e-mail addresses; cut to 300 characters and "…".
QString locDongNhatKy(const QString& line);

// "/api/loi" on the product's web service.
QUrl defaultEndpoint();

// The platform a report names: "windows" on Windows, "linux" on Linux.
QString platformName();
// The operating system's version text.
QString osVersion();

inline constexpr int kMaxQueued = 50;
inline constexpr int kMaxStackLines = 12;
inline constexpr int kMaxLogLines = 20;
inline constexpr int kMaxLineLength = 300;
inline constexpr qint64 kConnectTimeoutMs = 10'000;
inline constexpr qint64 kHeadTimeoutMs = 20'000;
inline constexpr qint64 kBodyTimeoutMs = 20'000;

}  // namespace error_report

// The network state inside a report.
struct TinhTrangMang {
  bool lan = false;    // a direct conversation's peer has an open direct channel
  bool relay = false;  // the relay client is online
  qint64 peers = 0;    // direct conversations whose peer has an open channel

  // {"lan", "relay", "peers"} in this order.
  Json toJson() const;
};

// One report.
struct BaoCaoLoi {
  QString may;         // machine id
  QString ban;         // program version
  QString nen;         // platform
  QString hdh;         // operating system version
  QString loi;         // scrubbed "<type>: <text>"
  QStringList viTri;   // scrubbed stack lines, at most 12
  QDateTime luc;       // local time the report was made
  QStringList nhatKy;  // scrubbed recent log lines, at most 20
  TinhTrangMang mang;

  // From a caught exception: its type name and what().
  static BaoCaoLoi tu(std::exception_ptr error, std::optional<QString> stack, QString may, TinhTrangMang mang,
                      QStringList recentLog, timing::Clock& clock = timing::defaultClock());
  // From an error that is not a C++ exception (a script error, for example).
  static BaoCaoLoi tu(QString errorType, QString errorText, std::optional<QString> stack, QString may,
                      TinhTrangMang mang, QStringList recentLog, timing::Clock& clock = timing::defaultClock());

  // Keys "may", "ban", "nen", "hdh", "loi", "viTri", "luc" (UTC, milliseconds, "Z"),
  // "nhatKy" (only when not empty), "mang".
  Json toJson() const;
};

// The queue of waiting reports and their sender.
class NguoiBaoLoi : public QObject {
  Q_OBJECT
 public:
  NguoiBaoLoi(QUrl endpoint, std::function<bool()> enabled, timing::Clock& clock = timing::defaultClock(),
              QObject* parent = nullptr);
  ~NguoiBaoLoi() override;

  QUrl endpoint;
  std::function<bool()> enabled;

  // Waiting reports, oldest first.
  QList<BaoCaoLoi> queue() const;
  bool busy() const { return _busy; }

  // Queues the report when reports are allowed now; the oldest go past 50.
  void them(BaoCaoLoi report);

  // Posts the queue once; gives how many reports the service accepted. Never raises.
  QCoro::Task<int> gui();

  // The request body of a batch: {"bao": [report, ...]}.
  static QByteArray batchBody(const QList<BaoCaoLoi>& batch);

 private:
  struct Queued {
    quint64 seq;
    BaoCaoLoi report;
  };
  bool _allowed() const;
  // True for a 2xx answer; raises for network failures and time-outs.
  QCoro::Task<bool> _guiQuaMang(QList<BaoCaoLoi> batch);

  timing::Clock& _clock;
  std::deque<Queued> _queue;
  quint64 _nextSeq = 1;
  bool _busy = false;
};
