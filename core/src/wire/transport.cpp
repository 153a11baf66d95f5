#include "wire/transport.h"

#include <QHostAddress>
#include <algorithm>
#include <vector>

const QString SocketTransport::unknownWhere = QStringLiteral("không rõ");

namespace {

const char* const closedText = "Connection closed";

QString describeAddress(const QTcpSocket& socket) {
  const QHostAddress address = socket.peerAddress();
  if (address.isNull()) return SocketTransport::unknownWhere;
  bool isV4 = false;
  const quint32 v4 = address.toIPv4Address(&isV4);  // also unwraps ::ffff:a.b.c.d
  const QString text = isV4 ? QHostAddress(v4).toString() : address.toString();
  return text.isEmpty() ? SocketTransport::unknownWhere : text;
}

}  // namespace

// Shared between the transport, its input stream and pending flushes, so that either
// side may outlive the other.
struct SocketTransport::State {
  QPointer<QTcpSocket> socket;
  std::vector<QMetaObject::Connection> connections;
  bool destroyed = false;
  bool inputCancelled = false;
  bool remoteClosed = false;
  bool writeFailed = false;
  std::optional<QString> failure;  // a socket error other than the far end closing
  qint64 added = 0;                // bytes accepted by the socket, in total
  qint64 written = 0;              // bytes the socket reported handed to the kernel, in total
  std::optional<async::Completion<void>> readWaiter;
  std::vector<async::Completion<void>> writeWaiters;

  void wakeReader() {
    if (readWaiter) {
      auto waiter = std::move(*readWaiter);
      readWaiter.reset();
      waiter.complete();
    }
  }
  void wakeWriters() {
    auto waiters = std::move(writeWaiters);
    writeWaiters.clear();
    for (auto& waiter : waiters) waiter.complete();
  }
  void wakeAll() {
    wakeReader();
    wakeWriters();
  }

  // Detaches from the socket, aborts it and deletes it on the event loop.
  void close() {
    for (const auto& c : connections) QObject::disconnect(c);
    connections.clear();
    if (QTcpSocket* s = socket.data()) {
      socket.clear();
      s->abort();
      s->deleteLater();
    }
    wakeAll();
  }
};

SocketTransport::SocketTransport(QTcpSocket* socket) : _state(std::make_shared<State>()) {
  auto& s = *_state;
  s.socket = socket;
  if (socket == nullptr) {
    s.destroyed = true;
    _where = unknownWhere;
  } else {
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket->setReadBufferSize(readBufferSize);
    _where = describeAddress(*socket);

    std::weak_ptr<State> weak = _state;
    s.connections.push_back(QObject::connect(socket, &QIODevice::readyRead, socket, [weak] {
      if (auto st = weak.lock()) st->wakeReader();
    }));
    s.connections.push_back(QObject::connect(socket, &QIODevice::bytesWritten, socket, [weak](qint64 n) {
      if (auto st = weak.lock()) {
        st->written += n;
        st->wakeWriters();
      }
    }));
    s.connections.push_back(QObject::connect(socket, &QAbstractSocket::disconnected, socket, [weak] {
      if (auto st = weak.lock()) {
        st->remoteClosed = true;
        st->wakeAll();
      }
    }));
    s.connections.push_back(QObject::connect(socket, &QAbstractSocket::errorOccurred, socket,
                                             [weak, socket](QAbstractSocket::SocketError error) {
                                               auto st = weak.lock();
                                               if (!st) return;
                                               if (error == QAbstractSocket::RemoteHostClosedError) {
                                                 st->remoteClosed = true;
                                               } else if (!st->failure) {
                                                 st->failure = socket->errorString();
                                               }
                                               st->wakeAll();
                                             }));
    s.connections.push_back(QObject::connect(socket, &QObject::destroyed, [weak] {
      if (auto st = weak.lock()) st->wakeAll();
    }));
    if (socket->state() != QAbstractSocket::ConnectedState) s.remoteClosed = true;
  }

  auto state = _state;
  _input = async::Stream<QByteArray>(
      [state]() -> QCoro::Task<std::optional<QByteArray>> {
        for (;;) {
          if (state->inputCancelled || state->destroyed) co_return std::nullopt;
          QTcpSocket* socket = state->socket.data();
          if (socket == nullptr) co_return std::nullopt;
          const qint64 available = socket->bytesAvailable();
          if (available > 0) {
            QByteArray chunk = socket->read(std::min(available, maxChunkSize));
            if (!chunk.isEmpty()) co_return chunk;
          }
          if (state->failure) throw TransportError(state->failure->toStdString());
          if (state->remoteClosed || socket->state() == QAbstractSocket::UnconnectedState) co_return std::nullopt;
          async::Completion<void> wake;
          state->readWaiter = wake;
          co_await wake.wait();
        }
      },
      [state]() {
        state->inputCancelled = true;
        state->wakeReader();
      });
}

SocketTransport::~SocketTransport() {
  _state->destroyed = true;
  _state->close();
}

async::Stream<QByteArray> SocketTransport::input() { return _input; }

void SocketTransport::add(QByteArray bytes) {
  auto& s = *_state;
  QTcpSocket* socket = s.socket.data();
  if (s.destroyed || socket == nullptr || socket->state() != QAbstractSocket::ConnectedState) {
    s.writeFailed = true;
    return;
  }
  if (bytes.isEmpty()) return;
  const qint64 accepted = socket->write(bytes);
  if (accepted > 0) s.added += accepted;
  // A short write leaves a hole in the stream: the link is unusable from here on.
  if (accepted != bytes.size()) s.writeFailed = true;
}

// Waits for the bytes added before this call only, so a flush completes even while
// other sends keep adding.
QCoro::Task<void> SocketTransport::flush() {
  auto state = _state;
  const qint64 target = state->added;
  bool pushed = false;
  for (;;) {
    if (state->writeFailed) {
      throw TransportError(state->failure ? state->failure->toStdString() : std::string(closedText));
    }
    if (state->written >= target) co_return;
    QTcpSocket* socket = state->socket.data();
    if (state->destroyed || socket == nullptr) throw TransportError(closedText);
    if (state->failure) throw TransportError(state->failure->toStdString());
    if (state->remoteClosed || socket->state() != QAbstractSocket::ConnectedState) throw TransportError(closedText);
    if (socket->bytesToWrite() == 0) co_return;  // connected, nothing left in user space
    if (!pushed) {
      // Hand the bytes to the kernel now rather than on the loop's next pass; a fast link
      // then costs no round through the loop per record. What the kernel does not take yet
      // goes out when the socket can write again.
      pushed = true;
      socket->flush();
      continue;
    }
    async::Completion<void> wake;
    state->writeWaiters.push_back(wake);
    co_await wake.wait();
  }
}

QCoro::Task<void> SocketTransport::flushTo(qint64 backlog) {
  auto state = _state;
  bool pushed = false;
  for (;;) {
    if (state->writeFailed) {
      throw TransportError(state->failure ? state->failure->toStdString() : std::string(closedText));
    }
    QTcpSocket* socket = state->socket.data();
    if (state->destroyed || socket == nullptr) throw TransportError(closedText);
    if (state->failure) throw TransportError(state->failure->toStdString());
    if (state->remoteClosed || socket->state() != QAbstractSocket::ConnectedState) throw TransportError(closedText);
    if (!pushed) {
      // The kernel takes what it can now; the rest waits in the socket's buffer.
      pushed = true;
      if (socket->bytesToWrite() > 0) socket->flush();
      continue;
    }
    if (socket->bytesToWrite() <= backlog) co_return;
    async::Completion<void> wake;
    state->writeWaiters.push_back(wake);
    co_await wake.wait();
  }
}

void SocketTransport::destroy() {
  _state->destroyed = true;
  _state->close();
}

QTcpSocket* SocketTransport::socket() const { return _state->socket.data(); }
