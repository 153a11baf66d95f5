#pragma once
// A simulated LAN for discovery tests: multicast::Network implementations that never
// touch the machine's network. Each FakeNetwork is one host with an interface list of
// the test's choosing; its sockets record every join, interface choice and send, and a
// FakeLan joining several hosts routes their datagrams to each other:
// - to a multicast group: to every socket on that port that joined the group (on the
//   sending host too, when the sender has multicast loopback on);
// - to 255.255.255.255: to every socket on that port;
// - to a.b.c.255: to every socket on that port whose host has an address in a.b.c.0/24;
// - to any other address: to the sockets on that port of the host holding the address.
// Datagrams are queued; deliverAll() hands them out (and so does the event loop when
// autoDeliver is on).
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <memory>
#include <optional>

#include "multicast.h"

class FakeNetwork;
class FakeSocket;

struct FakeSend {
  QString host;
  QByteArray datagram;
  QHostAddress to;
  quint16 port = 0;
  quint16 fromPort = 0;
  // The outgoing multicast interface chosen at the time of the send, if any.
  std::optional<QHostAddress> multicastInterface;
};

class FakeLan : public QObject {
 public:
  explicit FakeLan(QObject* parent = nullptr) : QObject(parent) {}
  // Delivers queued datagrams (also those queued while delivering), at most `limit`.
  int deliverAll(int limit = 100000);
  int pending() const { return int(_queue.size()); }
  // Forgets what is queued.
  void dropAll() { _queue.clear(); }
  bool autoDeliver = false;
  // Datagrams to these destination ports are lost on the way.
  QSet<quint16> blockedPorts;

  // Called by sockets.
  void route(FakeSocket& from, const FakeSend& send);
  void attach(FakeNetwork* host) { _hosts.insert(host); }
  void detach(FakeNetwork* host) { _hosts.remove(host); }

 private:
  struct Delivery {
    std::weak_ptr<bool> alive;
    FakeSocket* to;
    QByteArray datagram;
    QHostAddress from;
  };
  QSet<FakeNetwork*> _hosts;
  QList<Delivery> _queue;
  bool _posted = false;
};

class FakeSocket : public multicast::Socket {
 public:
  FakeSocket(FakeNetwork& host, multicast::BindOptions options);
  ~FakeSocket() override;

  bool joinGroup(const QHostAddress& group, const multicast::Interface* iface) override;
  bool setMulticastInterface(const QHostAddress& address) override;
  bool setMulticastHopLimit(int hops) override;
  bool send(const QByteArray& datagram, const QHostAddress& to, quint16 port) override;
  void setReceiver(Receiver receiver) override { _receiver = std::move(receiver); }
  void close() override;

  // Hands a datagram to the socket's receiver at once, as if it had arrived.
  void receive(const QByteArray& datagram, const QHostAddress& from);

  struct Join {
    QHostAddress group;
    QString key;  // "<interface name>:<first address>" or "default"
  };
  const multicast::BindOptions options;
  QList<Join> joins;
  QList<FakeSend> sent;
  std::optional<QHostAddress> multicastInterface;
  int hopLimit;
  bool closed = false;
  bool joinedGroup(const QHostAddress& group) const;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

 private:
  FakeNetwork& _host;
  Receiver _receiver;
};

class FakeNetwork : public multicast::Network {
 public:
  explicit FakeNetwork(QString host = QStringLiteral("host"), FakeLan* lan = nullptr);
  ~FakeNetwork() override;

  std::optional<QList<multicast::Interface>> interfaces() override;
  std::unique_ptr<multicast::Socket> bind(const multicast::BindOptions& options) override;

  const QString host;
  FakeLan* const lan;
  // The list interfaces() gives; nothing makes the listing fail.
  std::optional<QList<multicast::Interface>> interfaceList = QList<multicast::Interface>{};
  int listings = 0;
  // Faults: binds on these ports fail; joins on these keys fail ("default" for the
  // default interface); choosing these outgoing interfaces fails; the hop limit fails.
  QSet<quint16> failBindPorts;
  QSet<QString> failJoinKeys;
  QSet<QString> failMulticastInterfaces;
  bool failHopLimit = false;

  // Every send, join and bind of every socket of this host, also of closed ones.
  QList<FakeSend> sentLog;
  QList<FakeSocket::Join> joinLog;
  QList<quint16> bindLog;
  void clearLogs() {
    sentLog.clear();
    joinLog.clear();
    bindLog.clear();
  }

  // The newest open socket bound on `port`, or null.
  FakeSocket* socketOn(quint16 port) const;
  // The first address of the first interface, the address datagrams come from.
  QHostAddress primaryAddress() const;
  bool holds(const QHostAddress& address) const;
  bool holdsInSubnet24(const QHostAddress& broadcast) const;

  // Sockets register and unregister themselves.
  void added(FakeSocket* socket) { _sockets.append(socket); }
  void removed(FakeSocket* socket) { _sockets.removeAll(socket); }
  QList<FakeSocket*> openSockets() const { return _sockets; }

 private:
  QList<FakeSocket*> _sockets;
};

// A convenient interface entry.
multicast::Interface fakeInterface(const QString& name, const QStringList& addresses, int index = 0);
