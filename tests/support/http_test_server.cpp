/*
 * Answers HTTP requests from a table of canned responses, driven by socket signals, so the
 * thread's event loop must run. Arriving bytes gather in a buffer per socket; each complete
 * request is cut out, recorded, signalled, and then answered or held. A socket's entry in _buffers
 * lasts from accept until disconnect, and its absence tells the reading loop to stop.
 */
#include "http_test_server.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <utility>

namespace {

QByteArray reasonFor(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Header names are case-insensitive in HTTP. A route that sets its own Content-Length, even a
// false one, is thus not given a second.
bool hasHeader(const HttpTestServer::Response& response, const QByteArray& name) {
  for (const auto& h : response.headers) {
    if (h.first.toLower() == name.toLower()) return true;
  }
  return false;
}

}  // namespace

HttpTestServer::HttpTestServer(QObject* parent) : QObject(parent) {
  connect(&_server, &QTcpServer::newConnection, this, &HttpTestServer::_onConnection);
}

// abort() emits disconnected, whose handler would change _buffers during destruction, so the
// signals are cut first.
HttpTestServer::~HttpTestServer() {
  for (QTcpSocket* socket : _buffers.keys()) {
    socket->disconnect(this);
    socket->abort();
  }
}

// Port 0 lets the system pick a free one, so port() and url() are useful only after this succeeds.
bool HttpTestServer::listen() { return _server.listen(QHostAddress(QHostAddress::LocalHost), 0); }

quint16 HttpTestServer::port() const { return _server.serverPort(); }

QString HttpTestServer::url(const QString& path) const {
  // The path goes in last, so an escape such as %20 in it is not taken for a placeholder.
  return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
}

void HttpTestServer::route(const QByteArray& path, const Response& response) { _routes.insert(path, response); }

int HttpTestServer::requestCount(const QByteArray& path) const {
  int n = 0;
  for (const Request& r : _requests) {
    if (r.target.split('?').value(0) == path) ++n;
  }
  return n;
}

int HttpTestServer::connectionsOpen() const {
  int n = 0;
  for (QTcpSocket* socket : _buffers.keys()) {
    if (socket->state() == QAbstractSocket::ConnectedState) ++n;
  }
  return n;
}

void HttpTestServer::_onConnection() {
  // One newConnection signal may stand for several waiting connections.
  while (QTcpSocket* socket = _server.nextPendingConnection()) {
    ++_accepted;
    _buffers.insert(socket, {});
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _onData(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
      _buffers.remove(socket);
      socket->deleteLater();
    });
  }
}

void HttpTestServer::_onData(QTcpSocket* socket) {
  if (!_buffers.contains(socket)) return;
  QByteArray& buffer = _buffers[socket];
  buffer.append(socket->readAll());
  // A request may come in pieces, or several in one read; an incomplete one stays in the buffer
  // until more data arrives.
  for (;;) {
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) return;
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    Request request;
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.target = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const QByteArray line = lines.at(i).trimmed();
      const qsizetype colon = line.indexOf(':');
      if (colon > 0) request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    const qint64 length = request.headers.value("content-length", "0").toLongLong();
    // The 4 is the blank line's "\r\n\r\n". With the head ending at 60 and a body of 5, 69 bytes
    // are needed.
    if (buffer.size() < end + 4 + length) return;
    request.body = buffer.mid(end + 4, length);
    buffer.remove(0, end + 4 + length);
    // Recorded before the signal, so a slot already sees it in requests() and can still change the
    // route that answers it.
    _requests.append(request);
    Q_EMIT requestReceived();
    _answer(socket, request);
    // Answering can abort the socket, which removes its entry at once and leaves the buffer
    // reference dangling.
    if (!_buffers.contains(socket)) return;
  }
}

void HttpTestServer::releaseHeld() {
  // Taking the list out first lets requests held meanwhile wait for the next release. Sockets that
  // have closed are skipped.
  const auto held = std::exchange(_held, {});
  for (const auto& [socket, request] : held) {
    if (socket && socket->state() == QAbstractSocket::ConnectedState) _answer(socket, request, true);
  }
}

void HttpTestServer::_answer(QTcpSocket* socket, const Request& request, bool released) {
  const QByteArray path = request.target.split('?').value(0);
  Response response;
  if (_routes.contains(path)) {
    response = _routes.value(path);
  } else {
    response.status = 404;
    response.body = "not found";
  }
  // Checked before hold, so a request that is never to be answered does not count as held.
  if (response.noHead) return;
  if (response.hold && !released) {
    _held.append({QPointer<QTcpSocket>(socket), request});
    return;
  }

  QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonFor(response.status) + "\r\n";
  for (const auto& h : response.headers) head += h.first + ": " + h.second + "\r\n";
  const bool bodyAllowed = response.status != 204 && response.status != 304 && request.method != "HEAD";
  if (bodyAllowed) {
    // Gives the full body size even when the body will be cut short, so the client can tell that
    // bytes are missing.
    if (response.framing == Framing::length && !hasHeader(response, "content-length")) {
      head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    } else if (response.framing == Framing::chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    }
  }
  head += "Connection: close\r\n\r\n";
  socket->write(head);
  if (!bodyAllowed) {
    socket->disconnectFromHost();
    return;
  }

  qint64 limit = response.body.size();
  // The smaller limit wins: a body of 10 with stallAfter 6 and breakAfter 4 sends 4 bytes, then
  // breaks off.
  if (response.stallAfter >= 0) limit = std::min(limit, response.stallAfter);
  if (response.breakAfter >= 0) limit = std::min(limit, response.breakAfter);
  const QByteArray sent = response.body.left(limit);
  if (response.framing == Framing::chunked) {
    // At least 1, or the loop would not advance. 2500 bytes at 1024 go out as chunks headed 400,
    // 400 and 1c4 in hex.
    const int size = std::max(1, response.chunkSize);
    for (qsizetype at = 0; at < sent.size(); at += size) {
      const QByteArray piece = sent.mid(at, size);
      socket->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
    }
    // The closing chunk marks a complete body, so a shortened one goes without it.
    if (limit == response.body.size()) socket->write("0\r\n\r\n");
  } else {
    socket->write(sent);
  }
  if (response.stallAfter >= 0 && response.breakAfter < 0) {
    socket->flush();
    return;  // stays open, says nothing more
  }
  if (response.breakAfter >= 0) {
    // abort() drops unsent data, so the partial body is pushed out first.
    socket->flush();
    socket->abort();
    return;
  }
  // Unlike abort(), this closes only after the pending bytes are written.
  socket->disconnectFromHost();
}
