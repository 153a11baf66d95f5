/*
 * Announces this peer over UDP on a timer, turns the datagrams that come back into announcement
 * signals, and rebuilds sockets that have gone silent. start() opens the UDP socket, then the
 * multicast DNS side, then the timer, whose ticks refresh interfaces, check health and announce.
 * Both sides feed one signal until _closeStream() ends it. A wait may outlive the object or
 * overlap with stop(), so code that goes on using members after a co_await first tests a QPointer
 * to this object, and in most places _stopped too. Setting _stopped is final: start() and
 * restart() then do nothing.
 */
#include "lan/discovery.h"

#include <QPointer>
#include <exception>

#include "async.h"
#include "ignore.h"
#include "json.h"
#include "lan/discovery_mdns.h"
#include "store/app_log.h"
#include "wire/protocol.h"

namespace discovery {

// Optional keys are left out, not sent as null or false; interpret() reads a missing "av" as no
// avatar and a missing "bye" as false.
QByteArray payload(const QString& id, const QString& name, const std::optional<QString>& av, const QString& version,
                   int port, bool bye) {
  Json object = Json::object();
  object["app"] = appTag;
  object["v"] = protocolVersion;
  object["id"] = json::toStd(id);
  object["name"] = json::toStd(name);
  object["port"] = port;
  if (av) object["av"] = json::toStd(*av);
  object["ver"] = json::toStd(version);
  if (bye) object["bye"] = true;
  return json::dump(object);
}

// Returns the still empty result at the first check that fails. The port is tested before the id
// is compared with ownId, so an own datagram without an integer port does not count as hearing
// oneself.
Heard interpret(const QByteArray& datagram, const QHostAddress& source, const QString& ownId) {
  Heard heard;
  const std::optional<Json> parsed = json::tryParse(datagram);
  if (!parsed || !parsed->is_object()) return heard;
  const Json& object = *parsed;
  if (json::getString(object, "app") != QString::fromLatin1(appTag)) return heard;
  const Json* v = json::member(object, "v");
  if (!v || !v->is_number() || *v != protocolVersion) return heard;
  const std::optional<QString> id = json::getString(object, "id");
  if (!id || id->size() != 40) return heard;
  const std::optional<qint64> port = json::getInt(object, "port");
  if (!port) return heard;
  // Own multicasts come back because _open() turns loopback on. They are reported as self, not as
  // a peer, and feed the health check.
  if (*id == ownId) {
    heard.self = true;
    return heard;
  }
  Announcement a;
  a.id = *id;
  a.name = json::getString(object, "name").value_or(QString());
  a.av = json::getString(object, "av");
  if (const Json* ver = json::member(object, "ver"); ver && ver->is_string()) a.ver = protocol::cleanDisplayName(*ver);
  a.address = source;
  a.port = *port;
  a.bye = json::getBool(object, "bye") == true;
  heard.announcement = std::move(a);
  return heard;
}

QHostAddress subnetBroadcast(const QHostAddress& address) {
  return QHostAddress((address.toIPv4Address() & 0xFFFFFF00u) | 0xFFu);
}

bool isTunnel(const QString& interfaceName) { return protocol::tunnelInterface().match(interfaceName).hasMatch(); }

// Meant to be called again and again: a join that fails is not recorded in state.joined, so the
// next refresh tries it again.
void refreshMemberships(multicast::Network& network, multicast::Socket& socket, const QHostAddress& group,
                        bool skipTunnels, Memberships& state) {
  const std::optional<QList<multicast::Interface>> interfaces = network.interfaces();
  if (!interfaces) return;
  QList<QHostAddress> send;
  QList<QHostAddress> broadcast;
  QSet<QString> seen;
  for (const multicast::Interface& iface : *interfaces) {
    QList<QHostAddress> addresses;
    for (const QHostAddress& a : iface.addresses) {
      bool ok = false;
      a.toIPv4Address(&ok);
      if (ok && !multicast::isLoopbackOrLinkLocal(a)) addresses.append(a);
    }
    if (addresses.isEmpty()) continue;
    const bool tunnel = isTunnel(iface.name);
    if (tunnel && skipTunnels) continue;
    send.append(addresses);
    if (!tunnel) broadcast.append(addresses);
    const QString key = iface.name + QLatin1Char(':') + addresses.first().toString();
    seen.insert(key);
    if (!state.joined.contains(key)) {
      multicast::Interface target = iface;
      target.addresses = addresses;
      if (socket.joinGroup(group, &target)) state.joined.insert(key);
    }
  }
  // Forgetting a vanished interface lets it be joined again when it returns. "default" has no
  // colon and so matches no interface key: it is dropped on every successful refresh and joined
  // anew below if no interface is.
  for (auto it = state.joined.begin(); it != state.joined.end();) {
    if (seen.contains(*it))
      ++it;
    else
      it = state.joined.erase(it);
  }
  state.sendAddresses = send;
  state.broadcastAddresses = broadcast;
  if (state.joined.isEmpty() && socket.joinGroup(group, nullptr)) state.joined.insert(QStringLiteral("default"));
}

}  // namespace discovery

Discovery::Discovery(QString id, int port, discovery::NameGetter nameGetter, discovery::AvatarGetter avatarGetter,
                     DiscoveryOptions options, QObject* parent)
    : QObject(parent),
      _id(std::move(id)),
      _nameGetter(std::move(nameGetter)),
      _avatarGetter(std::move(avatarGetter)),
      _version(QString::fromLatin1(discovery::appVersion)),
      _port(port),
      _udpPort(options.udpPort),
      _group(options.group),
      _limitedBroadcast(options.limitedBroadcast),
      _tick(options.tickMs),
      _mdnsOptions(options.mdns),
      _clock(options.surroundings.clockOrDefault()),
      _network(options.surroundings.networkOrDefault()) {
  // Both clocks start at construction, so the health check cannot start a rebuild in the first 30
  // s.
  _lastReceived = _clock.monotonicMs();
  _lastRebuild = _lastReceived;
}

Discovery::~Discovery() {
  // Destroyed without stop(): close quietly, send nothing.
  _stopped = true;
  if (_mdnsSubscription) disconnect(_mdnsSubscription);
  _mdns.reset();
  if (_socket) _socket->close();
}

// The getters are asked for every announcement, so a changed name or avatar goes out with the next
// one without a restart.
QByteArray Discovery::_payload(bool bye) const {
  const QString name = _nameGetter ? _nameGetter() : QString();
  const std::optional<QString> av = _avatarGetter ? _avatarGetter() : std::nullopt;
  return discovery::payload(_id, name, av, _version, _port, bye);
}

void Discovery::_open() {
  multicast::BindOptions bind;
  bind.port = _udpPort;
  bind.multicastTtl = 1;
  bind.broadcast = true;
  // Without loopback _heardSelf would depend on other means of echo, and _checkHealth() could not
  // tell a dead socket from a quiet network.
  bind.multicastLoopback = true;
  _socket = _network.bind(bind);
  _refreshInterfaces();
  QPointer<Discovery> self(this);
  _socket->setReceiver([self](const QByteArray& datagram, const QHostAddress& from) {
    if (!self) return;
    // Stamped before parsing: even a datagram that interpret() rejects proves that the socket
    // still receives.
    self->_lastReceived = self->_clock.monotonicMs();
    self->_handle(datagram, from);
  });
}

void Discovery::_refreshInterfaces() {
  if (!_socket) return;
  discovery::refreshMemberships(_network, *_socket, _group, false, _state);
}

void Discovery::_handle(const QByteArray& datagram, const QHostAddress& source) {
  const discovery::Heard heard = discovery::interpret(datagram, source, _id);
  if (heard.self) _heardSelf = true;
  if (heard.announcement && !_streamClosed) Q_EMIT announcements(*heard.announcement);
}

void Discovery::_send(const QByteArray& datagram, const QHostAddress& to) {
  if (_socket) _socket->send(datagram, to, _udpPort);
}

// Failures while building the datagram become a warning. stop() relies on this, since an exception
// here would keep it from closing the sockets.
void Discovery::announce(AnnounceOptions options) {
  if (!_socket) return;
  QByteArray datagram;
  try {
    datagram = _payload(options.bye);
  } catch (const std::exception& e) {
    async::warn(QStringLiteral("Lỗi khi gửi thông báo dò tìm: %1").arg(QString::fromUtf8(e.what())));
    return;
  }
  if (options.to) {
    _send(datagram, *options.to);
    return;
  }
  // The outgoing interface is chosen before each multicast, so every network gets its own copy; an
  // address that cannot be selected is skipped.
  for (const QHostAddress& address : _state.sendAddresses) {
    if (!_socket) return;
    if (!_socket->setMulticastInterface(address)) continue;
    _send(datagram, _group);
  }
  if (_state.sendAddresses.isEmpty()) _send(datagram, _group);
  if (!_state.broadcastAddresses.isEmpty()) {
    _send(datagram, _limitedBroadcast);
    for (const QHostAddress& address : _state.broadcastAddresses) _send(datagram, discovery::subnetBroadcast(address));
  }
}

QCoro::Task<void> Discovery::start() {
  QPointer<Discovery> self(this);
  if (_stopped || _socket) co_return;
  _open();
  co_await _startMdns();
  if (!self || _stopped) co_return;
  _tickCount = 0;
  _timer = new timing::Timer(_clock, this);
  connect(_timer, &timing::Timer::timeout, this,
          [this] { async::guard(QStringLiteral("dò tìm mạng LAN"), [this] { return _onTick(); }); });
  _timer->start(_tick, true);
  announce();
}

// With the default 2 s tick, interfaces are refreshed every 10 s, multicast DNS announces every 4
// s and refreshes and queries every 30 s. The UDP announcement comes last, so it uses the new
// socket if the health check has just rebuilt it.
QCoro::Task<void> Discovery::_onTick() {
  if (_stopped) co_return;
  QPointer<Discovery> self(this);
  const quint64 n = ++_tickCount;
  if (n % 5 == 0) _refreshInterfaces();
  if (n % 2 == 0 && _mdns) _mdns->announce();
  if (n % 15 == 0 && _mdns) {
    // restart() may replace _mdns during the wait; the QPointer then turns null instead of
    // dangling.
    QPointer<MdnsDiscovery> mdns(_mdns.get());
    co_await mdns->refreshInterfaces();
    if (!self || _stopped) co_return;
    if (mdns) mdns->query();
  }
  co_await _checkHealth();
  if (!self || _stopped) co_return;
  announce();
}

// A side is judged silent only after it has heard itself once, since otherwise silence proves
// nothing. With the last rebuild at 0 and the last datagram at 10,000 ms, the UDP side is rebuilt
// from 30,000 ms on. UDP silence is handled first because _rebuild() renews the multicast DNS side
// as well.
QCoro::Task<void> Discovery::_checkHealth() {
  const qint64 now = _clock.monotonicMs();
  if (now - _lastRebuild < discovery::rebuildHoldOffMs) co_return;
  const bool udpSilent = _heardSelf && now - _lastReceived >= discovery::silenceMs;
  const bool mdnsSilent = _mdns && _mdns->heardSelf() && now - _mdns->lastHeard() >= discovery::silenceMs;
  if (udpSilent) {
    co_await _rebuild();
  } else if (mdnsSilent) {
    // Set before the wait, so a tick that fires meanwhile finds the hold-off running and starts no
    // second restart.
    _lastRebuild = now;
    co_await _restartMdnsOnly(QStringLiteral("kênh Bonjour im lặng quá 20 giây"));
  }
}

// Skips the hold-off that _checkHealth() applies, but starts it anew.
QCoro::Task<void> Discovery::restart() { co_await _rebuild(); }

QCoro::Task<void> Discovery::_rebuild() {
  if (_stopped) co_return;
  QPointer<Discovery> self(this);
  _lastRebuild = _lastReceived = _clock.monotonicMs();
  // The new socket has to hear itself before its silence can count.
  _heardSelf = false;
  // These joins belonged to the old socket. If the keys stayed, refreshMemberships() would skip
  // joining the group on the new one.
  _state.joined.clear();
  if (_socket) {
    _socket->close();
    _socket.reset();
  }
  co_await _stopMdns();
  if (!self || _stopped) co_return;
  try {
    _open();
    co_await _startMdns();
    if (!self || _stopped) co_return;
    announce();
  } catch (...) {
    ignore::caught("the socket stays closed; only restart() or a new start opens it again");
  }
}

QCoro::Task<void> Discovery::_restartMdnsOnly(QString reason) {
  if (_stopped) co_return;
  QPointer<Discovery> self(this);
  AppLog::info(QStringLiteral("Dựng lại kênh Bonjour: ") + reason);
  try {
    co_await _stopMdns();
    if (!self || _stopped) co_return;
    co_await _startMdns();
    if (!self || _stopped) co_return;
    if (_mdns) _mdns->announce();
  } catch (...) {
    ignore::caught("a Bonjour channel that fails to come back stays down until the next rebuild");
  }
}

QCoro::Task<void> Discovery::_startMdns() {
  if (_stopped) co_return;
  QPointer<Discovery> self(this);
  // Kept in a local until it has started, so _mdns does not show a half-started side.
  auto mdns = std::make_unique<MdnsDiscovery>(_id, _port, _nameGetter, _avatarGetter, _mdnsOptions,
                                              discovery::Surroundings{&_clock, &_network});
  co_await mdns->start();
  if (!self) co_return;
  // stop() ran during the wait and could not see the local object, so it is stopped here.
  if (_stopped) {
    co_await mdns->stop();
    co_return;
  }
  // One side at a time: a previous one still present (a restart racing a rebuild) goes.
  if (_mdns) co_await _stopMdns();
  if (!self) co_return;
  _mdnsSubscription = connect(mdns.get(), &MdnsDiscovery::announcements, this, [this](const Announcement& a) {
    if (!_streamClosed) Q_EMIT announcements(a);
  });
  _mdns = std::move(mdns);
}

// Both members are emptied before the wait, so an overlapping call finds nothing to stop twice.
// The local pointer keeps the old side alive until its stop() has finished.
QCoro::Task<void> Discovery::_stopMdns() {
  QMetaObject::Connection subscription = _mdnsSubscription;
  _mdnsSubscription = {};
  std::unique_ptr<MdnsDiscovery> mdns = std::move(_mdns);
  if (subscription) disconnect(subscription);
  if (mdns) co_await mdns->stop();
}

void Discovery::_closeStream() {
  if (_streamClosed) return;
  // Set before the signal, so a listener that calls back in cannot end the stream twice.
  _streamClosed = true;
  Q_EMIT announcementsClosed();
}

QCoro::Task<void> Discovery::stop() {
  if (_stopped) co_return;
  QPointer<Discovery> self(this);
  // Set before any wait, so coroutines resumed later see it and leave.
  _stopped = true;
  if (_timer) {
    // stop() may run inside the timer's own signal.
    _timer->stop();
    _timer->deleteLater();
    _timer = nullptr;
  }
  // Must come before the socket closes. announce() looks at the socket and not at _stopped, so the
  // goodbye still goes out.
  announce({.bye = true});
  if (_socket) {
    _socket->close();
    _socket.reset();
  }
  co_await _stopMdns();
  if (!self) co_return;
  _closeStream();
}
