#pragma once
// LAN discovery over UDP: every 2 s a small JSON announcement goes to a multicast group
// and to broadcast addresses; the announcements of other copies on the same port come
// back as Announcement records. A multicast DNS responder and browser (MdnsDiscovery)
// runs beside it and feeds the same stream. Discovery watches its own health: its
// sockets receive their own multicasts, and when it stops hearing even itself it
// rebuilds them.
//
// `discovery`, `discovery_mdns`, `platform/multicast`: UDP announcements (port 45821, group 239.255.43.21, broadcasts)
// and our own multicast DNS codec for `_tessaro._tcp.local`; every port and address are constructor options, and both
// classes take the same `discovery::Surroundings` (clock, network), so tests run on a simulated LAN or in network
// namespaces
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcorotask.h>

#include "multicast.h"
#include "timing.h"
#include "version.h"

class MdnsDiscovery;

// One peer heard on the network, by UDP or by multicast DNS.
struct Announcement {
  QString id;
  QString name;                // "" when it sent none
  std::optional<QString> av;   // avatar hash
  std::optional<QString> ver;  // app version, cleaned
  QHostAddress address;        // source address of the datagram
  qint64 port = 0;             // TCP listening port, as sent (the node checks its range)
  bool bye = false;            // the peer is leaving

  bool operator==(const Announcement&) const = default;
};
Q_DECLARE_METATYPE(Announcement)

namespace discovery {

inline constexpr quint16 udpPort = 45821;
inline constexpr char groupAddress[] = "239.255.43.21";
inline constexpr char limitedBroadcastAddress[] = "255.255.255.255";
inline constexpr qint64 tickMs = 2000;
inline constexpr char appTag[] = "tessaro";
inline constexpr int protocolVersion = 1;
// The app version carried as "ver" (and in the TXT record), the product version.
inline constexpr const char* appVersion = version::number;
// Health rule: a side is silent after 20 s without a datagram; rebuilds at most every 30 s.
inline constexpr qint64 silenceMs = 20'000;
inline constexpr qint64 rebuildHoldOffMs = 30'000;

using NameGetter = std::function<QString()>;
using AvatarGetter = std::function<std::optional<QString>()>;

// The announcement datagram: compact JSON, keys app, v, id, name, port, [av], ver, [bye].
QByteArray payload(const QString& id, const QString& name, const std::optional<QString>& av, const QString& version,
                   int port, bool bye);

// What one received announcement datagram means. Total: bad bytes give an empty result.
struct Heard {
  std::optional<Announcement> announcement;
  bool self = false;  // the datagram is an own announcement
};
Heard interpret(const QByteArray& datagram, const QHostAddress& source, const QString& ownId);

// a.b.c.255 for a.b.c.d, whatever the real netmask.
QHostAddress subnetBroadcast(const QHostAddress& address);

// Whether an interface name is one of a tunnel (no broadcasts, no multicast DNS).
bool isTunnel(const QString& interfaceName);

// The interface bookkeeping shared by the UDP and the multicast DNS side.
struct Memberships {
  // Interface keys "<name>:<first address>" on which the group was joined, or "default".
  QSet<QString> joined;
  QList<QHostAddress> sendAddresses;
  QList<QHostAddress> broadcastAddresses;
};
// One refresh: lists the interfaces, joins the group on every interface not yet joined,
// forgets keys not seen, replaces both address lists and falls back to the default
// interface when nothing is joined. With skipTunnels, tunnel interfaces are left out
// entirely; otherwise they give send addresses and memberships but no broadcasts. A
// failed listing leaves `state` unchanged.
void refreshMemberships(multicast::Network& network, multicast::Socket& socket, const QHostAddress& group,
                        bool skipTunnels, Memberships& state);

}  // namespace discovery

namespace discovery_mdns {
inline constexpr quint16 port = 5353;
inline constexpr char groupAddress[] = "224.0.0.251";
}  // namespace discovery_mdns

namespace discovery {
// What both discovery classes run on: the clock and the network (interfaces and sockets).
// Unset, they are timing::defaultClock() and multicast::systemNetwork().
struct Surroundings {
  timing::Clock* clock = nullptr;
  multicast::Network* network = nullptr;
  timing::Clock& clockOrDefault() const { return clock ? *clock : timing::defaultClock(); }
  multicast::Network& networkOrDefault() const { return network ? *network : multicast::systemNetwork(); }
};

// The named arguments of Discovery::announce.
struct AnnounceOptions {
  bool bye = false;
  std::optional<QHostAddress> to;  // only to this address
};
}  // namespace discovery

// Where the multicast DNS side listens and sends.
struct MdnsOptions {
  quint16 port = discovery_mdns::port;
  QHostAddress group{QString::fromLatin1(discovery_mdns::groupAddress)};
};

struct DiscoveryOptions {
  quint16 udpPort = discovery::udpPort;
  QHostAddress group{QString::fromLatin1(discovery::groupAddress)};
  QHostAddress limitedBroadcast{QString::fromLatin1(discovery::limitedBroadcastAddress)};
  qint64 tickMs = discovery::tickMs;
  MdnsOptions mdns;
  discovery::Surroundings surroundings;
};

class Discovery : public QObject {
  Q_OBJECT
 public:
  Discovery(QString id, int port, discovery::NameGetter nameGetter, discovery::AvatarGetter avatarGetter,
            DiscoveryOptions options = {}, QObject* parent = nullptr);
  ~Discovery() override;

  // Opens the UDP socket (raises multicast::SocketError when it cannot), starts the
  // multicast DNS side (which never fails this), starts the tick and announces once.
  QCoro::Task<void> start();

  using AnnounceOptions = discovery::AnnounceOptions;
  // Sends one announcement now; nothing while no socket is open.
  void announce(AnnounceOptions options = {});

  // Closes and reopens everything (the user's "refresh the network").
  QCoro::Task<void> restart();
  // Sends the goodbye, closes the sockets and ends the stream. Not restartable.
  QCoro::Task<void> stop();

  bool heardSelf() const { return _heardSelf; }
  MdnsDiscovery* mdns() const { return _mdns.get(); }
  bool isStopped() const { return _stopped; }
  bool isOpen() const { return _socket != nullptr; }
  const QSet<QString>& joined() const { return _state.joined; }
  const QList<QHostAddress>& sendAddresses() const { return _state.sendAddresses; }
  const QList<QHostAddress>& broadcastAddresses() const { return _state.broadcastAddresses; }
  const QString& id() const { return _id; }

 Q_SIGNALS:
  // Every announcement heard by either side; only listeners connected at the time see it.
  void announcements(const Announcement& announcement);
  // The end of the stream (after stop()).
  void announcementsClosed();

 private:
  QByteArray _payload(bool bye) const;
  void _open();
  void _refreshInterfaces();
  void _handle(const QByteArray& datagram, const QHostAddress& source);
  void _send(const QByteArray& datagram, const QHostAddress& to);
  QCoro::Task<void> _onTick();
  QCoro::Task<void> _checkHealth();
  QCoro::Task<void> _rebuild();
  QCoro::Task<void> _restartMdnsOnly(QString reason);
  QCoro::Task<void> _startMdns();
  QCoro::Task<void> _stopMdns();
  void _closeStream();

  QString _id;
  discovery::NameGetter _nameGetter;
  discovery::AvatarGetter _avatarGetter;
  QString _version;
  int _port;
  quint16 _udpPort;
  QHostAddress _group;
  QHostAddress _limitedBroadcast;
  qint64 _tick;
  MdnsOptions _mdnsOptions;
  timing::Clock& _clock;
  multicast::Network& _network;
  std::unique_ptr<multicast::Socket> _socket;
  QPointer<timing::Timer> _timer;  // a child of this object
  std::unique_ptr<MdnsDiscovery> _mdns;
  QMetaObject::Connection _mdnsSubscription;
  qint64 _lastReceived;  // monotonic ms
  bool _heardSelf = false;
  bool _stopped = false;
  qint64 _lastRebuild;  // monotonic ms
  discovery::Memberships _state;
  bool _streamClosed = false;
  quint64 _tickCount = 0;
};
