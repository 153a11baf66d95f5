#pragma once
// One chat node for the tick and presence tests: its own fake clock, a temporary profile,
// the listener on 127.0.0.1, and optionally a recording connector (dials fail at once)
// or a discovery on a simulated network.
#include <QCoreApplication>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <qcorotask.h>
#include <stdexcept>

#include "discovery_fake_network.h"
#include "lan/discovery.h"
#include "node/chat_node.h"
#include "store/store.h"
#include "timing.h"
#include "wire/identity.h"

namespace ticktest {

inline Identity makeIdentity(const QString& name);

struct NodeOptions {
  QString name = QStringLiteral("An");
  bool recordDials = false;    // dials are recorded and fail at once
  bool fakeDiscovery = false;  // a Discovery on a simulated network with no interfaces
  quint16 discoveryPort = 25821;
  quint16 bridgePort = 0;  // the relay test server on 127.0.0.1; 0: no relay
  // Run before start(), with the node's store (groups, items, removed peers).
  std::function<void(ChatStore&)> prepare;
  // The draw of the group-synchronisation jitter (ChatNodeOptions::randomDraw).
  std::function<double()> randomDraw;
};

class TickNode {
 public:
  explicit TickNode(NodeOptions options = {}, std::optional<Identity> identity = std::nullopt)
      : name(options.name), net(QStringLiteral("host-") + options.name) {
    if (!identity) identity.emplace(makeIdentity(options.name));
    ChatNodeOptions o;
    o.downloadDir = dir.path() + QStringLiteral("/downloads");
    o.identity = std::move(identity);
    o.identityFile = dir.path() + QStringLiteral("/identity.json");
    AppSettings settings;
    settings.bridgeEnabled = options.bridgePort != 0;
    if (options.bridgePort) {
      settings.bridgeHost = QStringLiteral("127.0.0.1");
      settings.bridgePort = options.bridgePort;
    }
    o.settings = settings;
    o.store = std::make_unique<ChatStore>(dir.path() + QStringLiteral("/data"), clock);
    if (options.prepare) options.prepare(*o.store);
    o.clock = &clock;
    o.listenAddress = QHostAddress(QHostAddress::LocalHost);
    o.randomDraw = std::move(options.randomDraw);
    if (options.recordDials) {
      o.connector = [this](QHostAddress address, quint16 port, qint64 timeoutMs) -> QCoro::Task<QTcpSocket*> {
        dials.append({address, port});
        dialTimeouts.append(timeoutMs);
        if (failDials) throw std::runtime_error("refused");
        co_return nullptr;
      };
    }
    if (options.fakeDiscovery) {
      const quint16 udp = options.discoveryPort;
      o.discovery = [this, udp](const QString& id, int port, discovery::NameGetter nameGetter,
                                discovery::AvatarGetter avatar) {
        DiscoveryOptions d;
        d.udpPort = udp;
        d.mdns.port = quint16(udp + 1);
        d.surroundings.clock = &clock;
        d.surroundings.network = &net;
        return std::make_unique<Discovery>(id, port, std::move(nameGetter), std::move(avatar), d);
      };
    }
    node = std::make_unique<ChatNode>(std::move(o));
  }

  ~TickNode() {
    if (node && !node->isStopped()) QCoro::waitFor(node->stop());
    node.reset();
    QCoreApplication::processEvents();
  }

  void start() { QCoro::waitFor(node->start()); }
  const QString& id() const { return node->identity().id(); }
  PeerPtr peer(const QString& peerId) const { return node->peer(peerId); }

  // Advances the clock in steps of `step` ms, letting the event loop run after each.
  void advance(qint64 ms, qint64 step = 2'000, bool events = true) {
    while (ms > 0) {
      const qint64 d = std::min(ms, step);
      clock.advance(d);
      ms -= d;
      if (events) QCoreApplication::processEvents();
    }
  }

  QString name;
  timing::FakeClock clock;
  QTemporaryDir dir;
  FakeNetwork net;
  QList<QPair<QHostAddress, quint16>> dials;
  QList<qint64> dialTimeouts;
  bool failDials = true;
  std::unique_ptr<ChatNode> node;
};

// An announcement of `id` from 127.0.0.1 (or the address given).
inline Announcement announcementOf(const QString& id, int port, const QString& name = QStringLiteral("Bình"),
                                   const QHostAddress& address = QHostAddress(QHostAddress::LocalHost)) {
  Announcement a;
  a.id = id;
  a.name = name;
  a.address = address;
  a.port = port;
  a.ver = QStringLiteral("0.30.2");
  return a;
}

// A new identity (Identity has no empty state, so it comes through an optional).
inline Identity makeIdentity(const QString& name) {
  std::optional<Identity> out;
  QCoro::waitFor([](QString n, std::optional<Identity>& o) -> QCoro::Task<void> {
    o.emplace(co_await Identity::generate(std::move(n)));
  }(name, out));
  return std::move(*out);
}

// Two identities whose ids sort as (lower, higher), named lowName and highName.
inline std::pair<Identity, Identity> orderedIdentities(const QString& lowName, const QString& highName) {
  Identity a = makeIdentity(lowName);
  Identity b = makeIdentity(highName);
  if (b.id() < a.id()) {
    b.setName(lowName);
    a.setName(highName);
    return {std::move(b), std::move(a)};
  }
  return {std::move(a), std::move(b)};
}

}  // namespace ticktest
