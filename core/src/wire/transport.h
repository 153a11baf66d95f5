#pragma once
// Byte streams a secure channel runs over: a direct TCP connection (SocketTransport)
// or one relayed connection of the relay server (made by the relay client).
//
// `transport`: `Transport` (the byte stream under a channel) and `SocketTransport` over `QTcpSocket`: no-delay, a 512
// KiB read buffer so the kernel holds back a fast sender, input handed out in chunks of up to all the socket has
// buffered (512 KiB: one block of Qt's buffer is then handed over itself, not copied), reads only when pulled; added
// bytes wait in the transport until the next flush, which hands them to the kernel at once, many records in one
// `sendmsg`, while the socket's own buffer is empty; what the kernel cannot take yet goes through the socket's buffer,
// whose write notification brings the rest; `flushTo(backlog)` waits only until the bytes still in user space are
// within the bound, so a sender keeps the link fed without awaiting every write (other transports wait for the whole
// flush)
#include "async.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QTcpSocket>
#include <limits>
#include <memory>
#include <qcorotask.h>
#include <stdexcept>

// Raised by Transport::flush and carried as the error of Transport::input when the
// link fails.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Everything received, in order, chunked as it arrives. It ends when the link closes
  // (or is destroyed) and raises the link's errors. One consumer; every call returns
  // the same stream. Reading happens only as fast as the consumer pulls.
  virtual async::Stream<QByteArray> input() = 0;
  // Queues bytes for sending, in call order; returns at once. They go out without a flush
  // too, soon after. Bytes added after the link was destroyed are lost (the next flush fails).
  virtual void add(QByteArray bytes) = 0;
  // Completes when everything added so far has been handed to the link; raises
  // TransportError when the link fails, closes or was destroyed first.
  virtual QCoro::Task<void> flush() = 0;
  // Completes once at most `backlog` bytes of what was added so far still wait to be handed
  // to the link, raising like flush(): a sender keeps the link's buffer fed without waiting
  // for every write. A link that cannot tell waits for the whole flush.
  virtual QCoro::Task<void> flushTo(qint64 backlog) {
    (void)backlog;
    return flush();
  }
  // Closes the link at once in both directions; queued bytes may be lost; input() ends.
  virtual void destroy() = 0;
  // A human-readable description of the far end, for logs and diagnostics.
  virtual QString where() const = 0;
  // True for a connection through the relay server.
  virtual bool viaRelay() const = 0;
  // The largest frame (length header and payload) the link can carry from one add(). A
  // direct link carries anything (the receiver enforces the frame limit, and ends the link
  // on a larger frame); a relayed one less than a frame the receiver accepts, since the
  // relay wraps every piece in a frame of its own under the same limit. A channel refuses a
  // larger record as a failed send, before the record takes a number.
  virtual qint64 maxFrameBytes() const { return std::numeric_limits<qint64>::max(); }
  // True when bytes added together leave together, several records in one system call: a
  // sender then adds what it has ready before it flushes. Otherwise each record is added
  // and flushed on its own.
  virtual bool writesTogether() const { return false; }
};

// A Transport over a connected TCP socket. Turns TCP no-delay on, bounds the socket's
// read buffer (so the kernel holds a fast sender back while the consumer is slow) and
// takes ownership of the socket: destroy() or the destructor aborts it and deletes it
// later on the event loop.
class SocketTransport : public Transport {
 public:
  // The description given when the far end's address cannot be read.
  static const QString unknownWhere;  // "không rõ"
  // Bytes the socket buffers in user space before reading pauses.
  static constexpr qint64 readBufferSize = 512 * 1024;
  // Largest chunk handed out by input(): all the socket buffers. When that is one block of
  // the socket's buffer, Qt hands the block itself over instead of a copy.
  static constexpr qint64 maxChunkSize = readBufferSize;

  explicit SocketTransport(QTcpSocket* socket);
  ~SocketTransport() override;
  SocketTransport(const SocketTransport&) = delete;
  SocketTransport& operator=(const SocketTransport&) = delete;

  async::Stream<QByteArray> input() override;
  void add(QByteArray bytes) override;
  QCoro::Task<void> flush() override;
  QCoro::Task<void> flushTo(qint64 backlog) override;
  void destroy() override;
  QString where() const override { return _where; }
  bool viaRelay() const override { return false; }
  bool writesTogether() const override { return true; }

  // The socket, or nullptr once it is gone.
  QTcpSocket* socket() const;

 private:
  struct State;
  std::shared_ptr<State> _state;
  QString _where;
  async::Stream<QByteArray> _input;
};
