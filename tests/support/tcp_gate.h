#pragma once
// A TCP relay on 127.0.0.1 in front of a listener, for tests that must stop a stream
// part-way at a known point: everything is forwarded both ways until holdAfter(n) is
// reached in the dialling side's direction; from then on the gate stops reading from the
// dialling side, so its sender stalls on a full link exactly as on a slow network, and the
// far end has received a fixed number of bytes. Closing either side closes the other.
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <limits>
#include <memory>

namespace tcpgate {

class TcpGate : public QObject {
 public:
  explicit TcpGate(quint16 targetPort) : _target(targetPort) {
    _server.listen(QHostAddress(QHostAddress::LocalHost), 0);
    QObject::connect(&_server, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* from = _server.nextPendingConnection()) _open(from);
    });
  }
  ~TcpGate() override {
    for (const auto& pair : _pairs) {
      if (pair->from) pair->from->abort();
      if (pair->to) pair->to->abort();
    }
  }

  quint16 port() const { return _server.serverPort(); }
  // Bytes passed on from the dialling side so far, over every connection.
  qint64 forwarded() const { return _forwarded; }
  // Passes at most this many bytes (counted as forwarded()) from the dialling side.
  void holdAfter(qint64 total) {
    _limit = total;
    _pumpAll();
  }
  // Whether the dialling side has bytes waiting that the gate does not pass on.
  bool holding() const {
    for (const auto& pair : _pairs) {
      if (pair->from && pair->from->bytesAvailable() > 0 && _forwarded >= _limit) return true;
    }
    return false;
  }
  void release() {
    _limit = std::numeric_limits<qint64>::max();
    _pumpAll();
  }

 private:
  struct Pair {
    QPointer<QTcpSocket> from;  // the dialling side
    QPointer<QTcpSocket> to;    // the listener behind the gate
    bool connected = false;
  };

  void _open(QTcpSocket* from) {
    auto pair = std::make_shared<Pair>();
    pair->from = from;
    from->setParent(this);
    // Small buffer: what the gate does not read stays in the kernel and the sender feels it.
    from->setReadBufferSize(16 * 1024);
    auto* to = new QTcpSocket(this);
    pair->to = to;
    _pairs.append(pair);
    std::weak_ptr<Pair> weak = pair;
    QObject::connect(to, &QTcpSocket::connected, this, [this, weak] {
      if (auto p = weak.lock()) {
        p->connected = true;
        _pump(*p);
      }
    });
    QObject::connect(from, &QTcpSocket::readyRead, this, [this, weak] {
      if (auto p = weak.lock()) _pump(*p);
    });
    QObject::connect(to, &QTcpSocket::readyRead, this, [weak] {
      auto p = weak.lock();
      if (p && p->from && p->to) p->from->write(p->to->readAll());
    });
    auto closeBoth = [weak] {
      auto p = weak.lock();
      if (!p) return;
      if (p->from) p->from->disconnectFromHost();
      if (p->to) p->to->disconnectFromHost();
    };
    QObject::connect(from, &QTcpSocket::disconnected, this, closeBoth);
    QObject::connect(to, &QTcpSocket::disconnected, this, closeBoth);
    QObject::connect(to, &QTcpSocket::errorOccurred, this, closeBoth);
    to->connectToHost(QHostAddress(QHostAddress::LocalHost), _target);
  }

  void _pump(Pair& pair) {
    if (!pair.connected || !pair.from || !pair.to) return;
    while (_forwarded < _limit && pair.from->bytesAvailable() > 0) {
      const QByteArray bytes = pair.from->read(std::min<qint64>(_limit - _forwarded, 64 * 1024));
      if (bytes.isEmpty()) break;
      _forwarded += bytes.size();
      pair.to->write(bytes);
    }
  }
  void _pumpAll() {
    for (const auto& pair : _pairs) _pump(*pair);
  }

  QTcpServer _server;
  quint16 _target;
  QList<std::shared_ptr<Pair>> _pairs;
  qint64 _forwarded = 0;
  qint64 _limit = std::numeric_limits<qint64>::max();
};

}  // namespace tcpgate
