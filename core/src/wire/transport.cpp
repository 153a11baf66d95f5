#include "wire/transport.h"

#include <QHostAddress>
#include <algorithm>
#include <cerrno>
#include <deque>
#include <sys/socket.h>
#include <sys/uio.h>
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
  qint64 added = 0;                // bytes accepted by the transport, in total
  qint64 written = 0;              // bytes handed to the kernel, in total
  // Bytes added and not yet handed to the kernel or to the socket's own buffer, in order;
  // the first of them may be partly written already (pendingOffset bytes of it).
  std::deque<QByteArray> pending;
  qint64 pendingOffset = 0;
  qint64 pendingBytes = 0;
  bool pushQueued = false;  // a push after the current event is queued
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

  // Bytes still in user space: the pending ones and the socket's buffer.
  qint64 unsent(const QTcpSocket& s) const { return pendingBytes + s.bytesToWrite(); }

  // Raises the error of a write that left a hole in the stream.
  void checkWrites() const {
    if (writeFailed) throw TransportError(failure ? failure->toStdString() : std::string(closedText));
  }

  // The socket while it is connected; raises the link's error otherwise.
  QTcpSocket& connected() const {
    QTcpSocket* s = socket.data();
    if (destroyed || s == nullptr) throw TransportError(closedText);
    if (failure) throw TransportError(failure->toStdString());
    if (remoteClosed || s->state() != QAbstractSocket::ConnectedState) throw TransportError(closedText);
    return *s;
  }

  // The pending bytes to the kernel, and the socket's buffer after them as far as it goes.
  void pushNow(QTcpSocket& s) {
    push();
    if (s.bytesToWrite() > 0) s.flush();
  }

  // Hands the pending bytes to the kernel, many records in one system call, while the
  // socket's own buffer is empty (so the order holds). What the kernel does not take now
  // waits: the first record goes to the socket's buffer, whose write notification brings
  // the rest (bytesWritten calls this again). A failing link is left to the socket: the
  // bytes go to its buffer and it reports the error itself.
  void push() {
    QTcpSocket* s = socket.data();
    if (s == nullptr || pending.empty() || s->bytesToWrite() > 0) return;
    const qintptr fd = s->socketDescriptor();
    bool blocked = fd < 0;
    while (!pending.empty() && !blocked) {
      constexpr int maxParts = 64;
      iovec parts[maxParts];
      int count = 0;
      for (auto it = pending.begin(); it != pending.end() && count < maxParts; ++it, ++count) {
        const qint64 skip = count == 0 ? pendingOffset : 0;
        parts[count].iov_base = const_cast<char*>(it->constData() + skip);
        parts[count].iov_len = size_t(it->size() - skip);
      }
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = size_t(count);
      const ssize_t sent = ::sendmsg(int(fd), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        blocked = true;
        break;
      }
      consume(sent);
    }
    if (pending.empty()) return;
    QByteArray front = std::move(pending.front());
    if (pendingOffset > 0) front = front.sliced(pendingOffset);
    pending.pop_front();
    pendingOffset = 0;
    pendingBytes -= front.size();
    const qint64 accepted = s->write(front);
    // A short write leaves a hole in the stream: the link is unusable from here on.
    if (accepted != front.size()) {
      writeFailed = true;
      pending.clear();
      pendingBytes = 0;
    }
  }

  void consume(qint64 count) {
    written += count;
    pendingBytes -= count;
    while (count > 0) {
      const qint64 left = pending.front().size() - pendingOffset;
      if (count < left) {
        pendingOffset += count;
        return;
      }
      count -= left;
      pending.pop_front();
      pendingOffset = 0;
    }
  }

  // Detaches from the socket, aborts it and deletes it on the event loop.
  void close() {
    for (const auto& c : connections) QObject::disconnect(c);
    connections.clear();
    pending.clear();
    pendingOffset = 0;
    pendingBytes = 0;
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
        st->push();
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
  if (bytes.isEmpty() || s.writeFailed) return;
  // Written on the next flush, or after the current event when nobody flushes, together
  // with whatever else was added by then.
  s.added += bytes.size();
  s.pendingBytes += bytes.size();
  s.pending.push_back(std::move(bytes));
  if (!s.pushQueued) {
    s.pushQueued = true;
    std::weak_ptr<State> weak = _state;
    QMetaObject::invokeMethod(
        socket,
        [weak]() {
          if (auto st = weak.lock()) {
            st->pushQueued = false;
            st->push();
          }
        },
        Qt::QueuedConnection);
  }
}

// Waits for the bytes added before this call only, so a flush completes even while
// other sends keep adding.
QCoro::Task<void> SocketTransport::flush() {
  auto state = _state;
  const qint64 target = state->added;
  bool pushed = false;
  for (;;) {
    state->checkWrites();
    if (state->written >= target) co_return;
    QTcpSocket& socket = state->connected();
    if (!pushed) {
      // Hand the bytes to the kernel now rather than on the loop's next pass; a fast link
      // then costs no round through the loop per record. What the kernel does not take yet
      // goes out when the socket can write again.
      pushed = true;
      state->pushNow(socket);
      continue;
    }
    if (state->unsent(socket) == 0) co_return;  // connected, nothing left in user space
    async::Completion<void> wake;
    state->writeWaiters.push_back(wake);
    co_await wake.wait();
  }
}

QCoro::Task<void> SocketTransport::flushTo(qint64 backlog) {
  auto state = _state;
  bool pushed = false;
  for (;;) {
    state->checkWrites();
    QTcpSocket& socket = state->connected();
    if (!pushed) {
      // The kernel takes what it can now; the rest waits in user space.
      pushed = true;
      state->pushNow(socket);
      continue;
    }
    if (state->unsent(socket) <= backlog) co_return;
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
