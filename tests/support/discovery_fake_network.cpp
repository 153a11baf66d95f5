/*
 * Simulates UDP between hosts inside one process. A socket's send logs the datagram and hands it
 * to the lan, which queues one delivery for each socket it reaches; deliverAll, called directly or
 * from a zero timer, then runs the receivers. Open sockets refer back to their network and
 * networks to their lan, so the lan must outlive its networks and a network its sockets.
 */
#include "discovery_fake_network.h"

#include <QTimer>

namespace {

bool isMulticast(const QHostAddress& a) { return (a.toIPv4Address() >> 28) == 0xE; }

}  // namespace

multicast::Interface fakeInterface(const QString& name, const QStringList& addresses, int index) {
  multicast::Interface iface;
  iface.name = name;
  iface.index = index;
  for (const QString& a : addresses) iface.addresses.append(QHostAddress(a));
  return iface;
}

// ---- FakeLan ----

int FakeLan::deliverAll(int limit) {
  // Deliveries are taken one at a time because a receiver may send again and lengthen the queue
  // during the loop. The limit ends endless replies; what remains stays queued.
  int delivered = 0;
  while (!_queue.isEmpty() && delivered < limit) {
    Delivery d = _queue.takeFirst();
    // The flag is checked before d.to is touched, since that pointer dangles once the socket is
    // destroyed.
    if (auto alive = d.alive.lock(); alive && *alive) {
      d.to->receive(d.datagram, d.from);
      ++delivered;
    }
  }
  return delivered;
}

void FakeLan::route(FakeSocket& from, const FakeSend& send) {
  if (blockedPorts.contains(send.port)) return;
  FakeNetwork* sender = nullptr;
  // The sender is matched by name, so names on one lan must differ.
  for (FakeNetwork* host : _hosts)
    if (host->host == send.host) sender = host;
  QHostAddress source = send.multicastInterface && isMulticast(send.to) ? *send.multicastInterface
                        : sender                                        ? sender->primaryAddress()
                                                                        : QHostAddress::LocalHost;
  const bool limited = send.to == QHostAddress(QStringLiteral("255.255.255.255"));
  const bool subnet = (send.to.toIPv4Address() & 0xFF) == 0xFF && !limited && !isMulticast(send.to);
  for (FakeNetwork* host : _hosts) {
    for (FakeSocket* socket : host->openSockets()) {
      if (socket->options.port != send.port) continue;
      bool reaches = false;
      if (isMulticast(send.to)) {
        reaches = socket->joinedGroup(send.to) && (host != sender || from.options.multicastLoopback);
      } else if (limited) {
        reaches = true;
      } else if (subnet) {
        reaches = host->holdsInSubnet24(send.to);
      } else {
        reaches = host->holds(send.to);
      }
      if (reaches) _queue.append(Delivery{socket->alive, socket, send.datagram, source});
    }
  }
  if (autoDeliver && !_posted && !_queue.isEmpty()) {
    // One timer serves a burst of sends, and receivers run from the event loop, not inside send().
    // The flag drops before delivery so that replies can post the next timer.
    _posted = true;
    QTimer::singleShot(0, this, [this] {
      _posted = false;
      deliverAll();
    });
  }
}

// ---- FakeSocket ----

FakeSocket::FakeSocket(FakeNetwork& host, multicast::BindOptions bindOptions)
    : options(bindOptions), hopLimit(bindOptions.multicastTtl), _host(host) {
  _host.added(this);
}

FakeSocket::~FakeSocket() {
  *alive = false;
  if (!closed) _host.removed(this);
}

bool FakeSocket::joinedGroup(const QHostAddress& group) const {
  for (const Join& j : joins)
    if (j.group == group) return true;
  return false;
}

bool FakeSocket::joinGroup(const QHostAddress& group, const multicast::Interface* iface) {
  if (closed) return false;
  const QString key = iface ? iface->name + QLatin1Char(':') +
                                  (iface->addresses.isEmpty() ? QString() : iface->addresses.first().toString())
                            : QStringLiteral("default");
  if (_host.failJoinKeys.contains(key)) return false;
  joins.append(Join{group, key});
  _host.joinLog.append(Join{group, key});
  return true;
}

bool FakeSocket::setMulticastInterface(const QHostAddress& address) {
  if (closed || _host.failMulticastInterfaces.contains(address.toString())) return false;
  multicastInterface = address;
  return true;
}

bool FakeSocket::setMulticastHopLimit(int hops) {
  if (closed || _host.failHopLimit) return false;
  hopLimit = hops;
  return true;
}

bool FakeSocket::send(const QByteArray& datagram, const QHostAddress& to, quint16 port) {
  if (closed) return false;
  FakeSend s{_host.host, datagram, to, port, options.port, multicastInterface};
  sent.append(s);
  // The network's log keeps the send after the socket is gone, even if the lan then drops it for a
  // blocked port.
  _host.sentLog.append(s);
  if (_host.lan) _host.lan->route(*this, s);
  return true;
}

void FakeSocket::close() {
  if (closed) return;
  closed = true;
  _receiver = {};
  _host.removed(this);
}

void FakeSocket::receive(const QByteArray& datagram, const QHostAddress& from) {
  if (closed || !_receiver) return;
  // Calls a copy, because the receiver may close this socket and so clear _receiver while it is
  // still running.
  auto receiver = _receiver;
  receiver(datagram, from);
}

// ---- FakeNetwork ----

FakeNetwork::FakeNetwork(QString hostName, FakeLan* lanHub) : host(std::move(hostName)), lan(lanHub) {
  if (lan) lan->attach(this);
}

FakeNetwork::~FakeNetwork() {
  if (lan) lan->detach(this);
}

std::optional<QList<multicast::Interface>> FakeNetwork::interfaces() {
  ++listings;
  return interfaceList;
}

std::unique_ptr<multicast::Socket> FakeNetwork::bind(const multicast::BindOptions& options) {
  if (failBindPorts.contains(options.port)) throw multicast::SocketError("bind: Address already in use");
  bindLog.append(options.port);
  return std::make_unique<FakeSocket>(*this, options);
}

FakeSocket* FakeNetwork::socketOn(quint16 port) const {
  // Searches from the back, so of two open sockets on one port the later in the list wins.
  for (auto it = _sockets.crbegin(); it != _sockets.crend(); ++it)
    if ((*it)->options.port == port) return *it;
  return nullptr;
}

QHostAddress FakeNetwork::primaryAddress() const {
  if (interfaceList)
    for (const multicast::Interface& i : *interfaceList)
      if (!i.addresses.isEmpty()) return i.addresses.first();
  return QHostAddress::LocalHost;
}

bool FakeNetwork::holds(const QHostAddress& address) const {
  if (address == QHostAddress::LocalHost) return true;
  if (interfaceList)
    for (const multicast::Interface& i : *interfaceList)
      if (i.addresses.contains(address)) return true;
  return false;
}

bool FakeNetwork::holdsInSubnet24(const QHostAddress& broadcast) const {
  if (interfaceList)
    for (const multicast::Interface& i : *interfaceList)
      for (const QHostAddress& a : i.addresses)
        if ((a.toIPv4Address() & 0xFFFFFF00u) == (broadcast.toIPv4Address() & 0xFFFFFF00u)) return true;
  return false;
}
