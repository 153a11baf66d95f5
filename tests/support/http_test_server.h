#pragma once
// A small HTTP/1.1 server for tests, listening on 127.0.0.1 only. Each path answers
// with a configured response: a status with a body framed by Content-Length, by chunked
// transfer coding or by closing the connection; a head that never comes; a body that
// stops or breaks off halfway. Every request received is recorded.
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

class HttpTestServer : public QObject {
  Q_OBJECT
 public:
  enum class Framing { length, chunked, close };

  struct Response {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    Framing framing = Framing::length;
    int chunkSize = 1024;    // size of each chunk with chunked framing
    bool noHead = false;     // read the request and never answer
    qint64 stallAfter = -1;  // send this many body bytes, then nothing more (connection stays open)
    qint64 breakAfter = -1;  // send this many body bytes, then close the connection
    bool hold = false;       // answer only when releaseHeld() is called
  };

  struct Request {
    QByteArray method;
    QByteArray target;                     // path and query as sent
    QMap<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;
  };

  explicit HttpTestServer(QObject* parent = nullptr);
  ~HttpTestServer() override;

  // Listens on 127.0.0.1 on a free port.
  bool listen();
  quint16 port() const;
  // "http://127.0.0.1:<port>" followed by path.
  QString url(const QString& path) const;

  // The response of a path (without query); unknown paths answer 404.
  void route(const QByteArray& path, const Response& response);

  const QList<Request>& requests() const { return _requests; }
  int requestCount(const QByteArray& path) const;
  // Answers the requests held so far, with the response their path has now.
  void releaseHeld();
  int heldCount() const { return static_cast<int>(_held.size()); }

  // Connections accepted so far / still open.
  int connectionsAccepted() const { return _accepted; }
  int connectionsOpen() const;

 Q_SIGNALS:
  void requestReceived();

 private:
  struct Connection;
  void _onConnection();
  void _onData(QTcpSocket* socket);
  void _answer(QTcpSocket* socket, const Request& request, bool released = false);

  QTcpServer _server;
  QMap<QByteArray, Response> _routes;
  QList<Request> _requests;
  QMap<QTcpSocket*, QByteArray> _buffers;
  QList<QPair<QPointer<QTcpSocket>, Request>> _held;
  int _accepted = 0;
};
