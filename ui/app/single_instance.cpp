/*
 * Implements both sides of the wake exchange as coroutines on the event loop. The later copy's
 * wake() reads the port file, connects and writes the token; the running copy's claim() opens the
 * listener, records its port and answers each connection in its own guarded task. Every socket
 * wait goes through one helper that ends on success, failure or timeout. Objects can disappear
 * while a coroutine is suspended, so the listener side holds itself and its sockets through
 * QPointer and tests them again after waiting.
 */
#include "single_instance.h"

#include <QDir>
#include <QHostAddress>
#include <QStringDecoder>
#include <QTcpServer>
#include <QTcpSocket>
#include <exception>

#include "async.h"
#include "files.h"
#include "ignore.h"
#include "store/app_log.h"

namespace {

enum class Outcome { done, failed, timedOut };

// Waits for one of the socket's signals: `ok` completes with done; an error or the socket
// going away with failed; the clock after ms with timedOut.
template <typename Signal>
QCoro::Task<Outcome> waitFor(QTcpSocket* socket, Signal ok, timing::Clock& clock, qint64 ms) {
  async::Completion<Outcome> result;
  QList<QMetaObject::Connection> links;
  links << QObject::connect(socket, ok, socket, [result]() mutable { result.complete(Outcome::done); });
  links << QObject::connect(socket, &QAbstractSocket::errorOccurred, socket,
                            [result](QAbstractSocket::SocketError) mutable { result.complete(Outcome::failed); });
  links << QObject::connect(socket, &QAbstractSocket::disconnected, socket,
                            [result]() mutable { result.complete(Outcome::failed); });
  links << QObject::connect(socket, &QObject::destroyed, [result]() mutable { result.complete(Outcome::failed); });
  const quint64 timer = clock.schedule(ms, [result]() mutable { result.complete(Outcome::timedOut); });
  const Outcome outcome = co_await result.wait();
  clock.cancel(timer);
  // One socket can go through several waits in a row, so each wait takes down its own links;
  // otherwise later signals would still reach a finished result.
  for (const auto& link : links) QObject::disconnect(link);
  co_return outcome;
}

// Surrounding whitespace is trimmed, so "50123\n" gives 50123, while "0", "70000" and "abc" give
// nothing, just like a missing file. Both callers run this inside a try block.
std::optional<quint16> readPort(const QString& file) {
  const std::optional<QByteArray> bytes = files::readIfExists(file);
  if (!bytes) return std::nullopt;
  bool ok = false;
  const int port = QString::fromUtf8(*bytes).trimmed().toInt(&ok, 10);
  if (!ok || port < 1 || port > 65535) return std::nullopt;
  return static_cast<quint16>(port);
}

}  // namespace

SingleInstance::SingleInstance(QString portFile, WakeAction onWake, timing::Clock& clock)
    : _portFile(std::move(portFile)), _onWake(std::move(onWake)), _clock(clock) {}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::isListening() const { return _server != nullptr && _server->isListening(); }

// A wrapper around _knockOn() that turns an exception from any step into false, so the caller has
// a single failure answer to handle.
QCoro::Task<bool> SingleInstance::wake(QString supportDir, timing::Clock* clock) {
  try {
    co_return co_await _knockOn(std::move(supportDir), clock != nullptr ? *clock : timing::defaultClock());
  } catch (...) {
    co_return false;
  }
}

QCoro::Task<bool> SingleInstance::_knockOn(QString supportDir, timing::Clock& clock) {
  const QString file = QDir(supportDir).filePath(kPortFileName);
  std::optional<quint16> port;
  try {
    port = readPort(file);
  } catch (const std::exception&) {
    co_return false;
  }
  if (!port) co_return false;

  auto socket = std::make_unique<QTcpSocket>();
  socket->connectToHost(QHostAddress::LocalHost, *port);
  // If the connection is already up, its connected signal has passed and waiting for it would run
  // into the timeout.
  if (socket->state() != QAbstractSocket::ConnectedState) {
    if (co_await waitFor(socket.get(), &QTcpSocket::connected, clock, kTimeoutMs) != Outcome::done) co_return false;
  }
  const QByteArray message = kToken + '\n';
  if (socket->write(message) != message.size()) co_return false;
  // bytesWritten can report a part of the message, so the loop runs until the socket's buffer is
  // empty. The timeout applies to each wait, not to the whole loop. No reply is read afterwards:
  // true means that the token was handed to the system.
  while (socket->bytesToWrite() > 0) {
    if (co_await waitFor(socket.get(), &QTcpSocket::bytesWritten, clock, kTimeoutMs) != Outcome::done) co_return false;
  }
  socket->disconnectFromHost();
  socket->close();
  co_return true;
}

QCoro::Task<std::unique_ptr<SingleInstance>> SingleInstance::claim(QString supportDir, WakeAction onWake,
                                                                   timing::Clock* clock) {
  const QString file = QDir(supportDir).filePath(kPortFileName);
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<SingleInstance> guard(
      new SingleInstance(file, std::move(onWake), clock != nullptr ? *clock : timing::defaultClock()));
  // The server is a child of the guard, so the early return below destroys both.
  guard->_server = new QTcpServer(guard.get());
  if (!guard->_server->listen(QHostAddress::LocalHost, 0)) {
    AppLog::warn(QStringLiteral("Không mở được cổng đánh thức cửa sổ: ") + guard->_server->errorString());
    co_return std::unique_ptr<SingleInstance>{};
  }
  // The port is kept in a field because serverPort() answers 0 once the server is closed, and
  // release() compares the port after closing. It is recorded only after listen() succeeded, so
  // the file never names a port of this copy that is not open yet.
  guard->_port = guard->_server->serverPort();
  try {
    files::makeDirs(supportDir);
    files::writeAtomic(file, QByteArray::number(guard->_port));
  } catch (const std::exception& e) {
    AppLog::warn(QStringLiteral("Không ghi được ") + kPortFileName + QStringLiteral(": ") +
                 QString::fromUtf8(e.what()));
  }
  SingleInstance* self = guard.get();
  // Nothing since listen() has suspended the coroutine, so a connection made in the meantime is
  // still announced through this link when the event loop runs again.
  connect(guard->_server, &QTcpServer::newConnection, self, &SingleInstance::_onNewConnection);
  co_return guard;
}

void SingleInstance::_onNewConnection() {
  // One newConnection signal can stand for several waiting connections, so all of them are taken
  // here. The guarded tasks are not awaited, which keeps a silent client from holding up the next
  // one.
  while (_server != nullptr && _server->hasPendingConnections()) {
    QPointer<QTcpSocket> socket = _server->nextPendingConnection();
    if (!socket) continue;
    QPointer<SingleInstance> self(this);
    async::guard(QStringLiteral("đánh thức cửa sổ"), [self, socket]() -> QCoro::Task<void> {
      if (!self) {
        if (socket) socket->deleteLater();
        co_return;
      }
      co_await self->_serve(socket);
    });
  }
}

QCoro::Task<void> SingleInstance::_serve(QPointer<QTcpSocket> socket) {
  QPointer<SingleInstance> self(this);
  timing::Clock& clock = _clock;
  bool matched = false;
  if (socket) {
    QByteArray chunk = socket->readAll();
    if (chunk.isEmpty()) {
      // The data may have arrived before this task ran, so waiting is needed only when the first
      // read was empty. The socket is tested again because it may be gone after the wait.
      if (co_await waitFor(socket.data(), &QTcpSocket::readyRead, clock, kTimeoutMs) == Outcome::done && socket)
        chunk = socket->readAll();
    }
    if (!chunk.isEmpty()) {
      QStringDecoder decode(QStringDecoder::System);
      const QString text = decode(chunk);
      // Only one chunk is examined and it has to match as a whole: "tessaro-show\n" matches after
      // trimming, "tessaro-show 2" does not.
      matched = text.trimmed() == QString::fromLatin1(kToken).trimmed();
    }
  }
  if (matched && self && self->_onWake) {
    co_await ignore::task("bringing the window forward may fail; the wake is answered all the same",
                          [&self] { return self->_onWake(); });
    // The wake action is foreign code and may have destroyed the guard while it ran. Without a
    // wake action this signal is not sent either.
    if (self) emit self->woken();
  }
  // Reached with or without a match. The socket belongs to the server, so without deleteLater()
  // finished connections would pile up until the server goes.
  if (socket) {
    socket->abort();
    socket->deleteLater();
  }
}

QCoro::Task<void> SingleInstance::release() {
  if (_server != nullptr) _server->close();
  try {
    const std::optional<quint16> recorded = readPort(_portFile);
    const bool exists = files::exists(_portFile);
    // A file that holds no valid port is deleted as well. With _port 50100, a file naming 50200
    // stays.
    if (exists && (!recorded || *recorded == _port)) files::remove(_portFile);
  } catch (...) {
    ignore::caught("the instance is ending and has nobody to tell");
  }
  co_return;
}
