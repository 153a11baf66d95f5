#pragma once
// One HTTP request through QNetworkAccessManager with its time-outs on a timing::Clock
// (never QNetworkRequest's own transfer time-out, which runs on real time).
//
// The exchange is awaited in phases: the request is opened (connected and sent), the
// response head arrives, then the body is read chunk by chunk. Each phase has its own
// limit; 0 means no limit. TLS errors are never ignored. Redirects are followed only to
// addresses the caller's check allows.
#include "timing.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <qcorotask.h>
#include <stdexcept>

class QNetworkReply;

// A network failure, a time-out or a cancelled exchange.
class HttpError : public std::runtime_error {
 public:
  enum class Kind { network, timeout, cancelled };
  HttpError(Kind kind, const QString& text);
  Kind kind() const { return _kind; }

 private:
  Kind _kind;
};

class HttpCall {
 public:
  struct Limits {
    qint64 openMs = 0;  // until the request is written to an open connection
    qint64 headMs = 0;  // from then until the response head has arrived
    qint64 bodyMs = 0;  // from the head until the whole body has arrived
    qint64 idleMs = 0;  // longest pause between two chunks of the body
  };
  using RedirectCheck = std::function<bool(const QUrl&)>;

  HttpCall(QNetworkAccessManager& manager, timing::Clock& clock, Limits limits, RedirectCheck allowRedirect = {});
  ~HttpCall();
  HttpCall(const HttpCall&) = delete;
  HttpCall& operator=(const HttpCall&) = delete;

  // Sends the request and waits for the response head. Raises HttpError.
  QCoro::Task<void> get(QNetworkRequest request);
  QCoro::Task<void> post(QNetworkRequest request, QByteArray body);

  // After the head: the status code (0 when none) and the announced body length (-1 when
  // the response gives none).
  int status() const;
  qint64 contentLength() const;

  // The next piece of the body, nothing at its end. Raises HttpError.
  QCoro::Task<std::optional<QByteArray>> nextChunk();
  // The rest of the body in one piece (at most maxBytes, else HttpError).
  QCoro::Task<QByteArray> readAll(qint64 maxBytes);

  // Aborts the exchange; a pending wait ends with a cancelled HttpError.
  void abort();

  // Limit of the reply's own buffer, so a fast server cannot fill memory.
  static constexpr qint64 kReadBufferBytes = 256 * 1024;

  // The shared state of one exchange (defined in the .cpp).
  struct State;

 private:
  QCoro::Task<void> _send(QNetworkRequest request, QByteArray verb, QByteArray body);
  std::shared_ptr<State> _s;
};
