// Presence: LAN announcements and the relay client (its life, its roster and the
// channels that peers open through it).
#include "node/chat_node.h"
#include "node/chat_node_avatar.h"
#include "node/chat_node_relay.h"
#include "store/app_log.h"
#include "wire/protocol.h"

void ChatNode::_onAnnouncement(const Announcement& announcement) {
  // Invalid, excessive and removed peers' announcements change nothing.
  if (_stopped) return;
  if (!protocol::isPeerId(announcement.id)) return;
  if (announcement.port < 1 || announcement.port > 65535) return;
  if (!_announcementRates.allow(announcement.address, _clock.monotonicMs())) return;
  // A removed peer stays reachable for the groups the user shares with it.
  if (_store->isRemoved(announcement.id) && !_sharesActiveGroup(announcement.id)) return;
  // The own announcement (a second copy of this profile, or an echo) makes no peer:
  // an entry for the own id would have the node dial itself.
  if (announcement.id == _identity.id()) return;
  _heardLan = true;
  // Announced names never replace one proven by a signed hello.
  PeerPtr entry =
      _peer(announcement.id, announcement.name.isEmpty() ? std::nullopt : std::optional<QString>(announcement.name));
  // A goodbye: offline on the LAN at once; the address stays for a later dial.
  if (announcement.bye) {
    entry->lastHeard.reset();
    _notify();
    return;
  }
  const bool wasOnline = entry->online();
  entry->address = announcement.address;
  entry->port = int(announcement.port);
  entry->lastHeard = _clock.monotonicMs();
  entry->noteSeen(_now());
  // A newcomer learns about this node at once.
  if (!wasOnline) {
    if (_discovery) _discovery->announce({.to = announcement.address});
    _notify();
  }
  if (announcement.ver && !announcement.ver->isEmpty()) entry->version = *announcement.ver;
  // A changed picture; anything that is not a hexadecimal digest is ignored.
  if (entry->connected()) {
    std::optional<QString> hash = announcement.av;
    if (hash && hash->isEmpty()) hash.reset();
    if (hash != entry->contact().av && (!hash || chat_node::isHexDigest(*hash))) {
      const ChannelPtr channel = entry->channel;
      _background(QStringLiteral("đồng bộ ảnh đại diện"), [this, entry, channel, hash]() -> QCoro::Task<void> {
        co_await _avatars->syncAvatar(entry, channel, hash);
      });
    }
  }
  _maybeAutoConnect(entry);
}

bool chat_node::AnnouncementRates::allow(const QHostAddress& address, qint64 nowMs) {
  const QString key = address.toString();
  auto it = _rates.find(key);
  if (it == _rates.end() || nowMs - it->second > ChatNode::announcementWindowMs) {
    if (_rates.size() > ChatNode::maxAnnouncementAddresses) _rates.clear();
    _rates.insert(key, {1, nowMs});
    return true;
  }
  if (it->first >= ChatNode::maxAnnouncementsPerWindow) return false;
  ++it->first;
  return true;
}

bool chat_node::isHexDigest(const QString& text) {
  if (text.size() < 8 || text.size() > 64) return false;
  for (const QChar c : text) {
    const ushort u = c.unicode();
    if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f'))) return false;
  }
  return true;
}

QCoro::Task<void> ChatNode::_startBridge() {
  QPointer<ChatNode> self(this);
  co_await _stopBridge();
  if (!self || _stopped) co_return;
  const QString host = _settings.bridgeHost.trimmed();
  if (!_settings.bridgeConfigured() || !settings::bridgeDialAllowed(host)) {
    _notify();
    co_return;
  }
  const QString token = _settings.bridgeToken.trimmed();
  auto client = std::make_unique<BridgeClient>(
      host, _identity, [this] { return _identity.name(); }, _settings.bridgePort,
      token.isEmpty() ? std::nullopt : std::optional<QString>(token), &_clock);
  BridgeClient* raw = client.get();
  _bridge = std::move(client);
  _bridgeChangesSubscription = connect(raw, &BridgeClient::changes, this, [this] { _onBridgeChanged(); });
  _bridgeIncomingSubscription =
      connect(raw, &BridgeClient::incoming, this, [this](const BridgeClient::IncomingConnection& connection) {
        const QString peerId = connection.peerId;
        const std::shared_ptr<Transport> transport = connection.transport;
        _background(QStringLiteral("nhận kết nối qua máy trung chuyển"),
                    [this, peerId, transport]() -> QCoro::Task<void> { co_await _onBridgeSession(peerId, transport); });
      });
  _bridgeMailSubscription = connect(raw, &BridgeClient::mailbox, this, [this](const Json& env) {
    const Json copy = env;
    _background(QStringLiteral("nhận thư giữ hộ"),
                [this, copy]() -> QCoro::Task<void> { co_await _relay->onBridgeMail(copy); });
  });
  QPointer<BridgeClient> guard(raw);
  co_await raw->start();
  if (!self || !guard) co_return;
  _onBridgeChanged();
}

QCoro::Task<void> ChatNode::_stopBridge() {
  QObject::disconnect(_bridgeChangesSubscription);
  QObject::disconnect(_bridgeIncomingSubscription);
  QObject::disconnect(_bridgeMailSubscription);
  _bridgeChangesSubscription = {};
  _bridgeIncomingSubscription = {};
  _bridgeMailSubscription = {};
  BridgeClient* taken = _bridge.release();
  for (auto& entry : _peerTable) entry.second->onBridge = false;
  if (!taken) co_return;
  co_await taken->stop();
  // Deleted from the loop, after any work that its stop resumed has run.
  taken->deleteLater();
}

void ChatNode::_onBridgeChanged() {
  if (_bridge && _bridge->state() != _loggedBridgeState) {
    _loggedBridgeState = _bridge->state();
    QString line = QStringLiteral("Máy trung chuyển: ") + bridge_client::stateName(_bridge->state());
    if (_bridge->message()) line += QStringLiteral(" (") + *_bridge->message() + QStringLiteral(")");
    AppLog::info(line);
  }
  OrderedMap<QString, QString> roster;
  if (_bridge) roster = _bridge->roster();
  for (const auto& entry : roster) {
    const QString& id = entry.first;
    if (id == _identity.id() || (_store->isRemoved(id) && !_sharesActiveGroup(id))) continue;
    PeerPtr state = _peer(id, entry.second.isEmpty() ? std::nullopt : std::optional<QString>(entry.second));
    state->onBridge = true;
  }
  for (auto& entry : _peerTable)
    if (!roster.contains(entry.first)) entry.second->onBridge = false;
  _notify();
}

QCoro::Task<void> ChatNode::_onBridgeSession(QString peerId, std::shared_ptr<Transport> transport) {
  QPointer<ChatNode> self(this);
  // A failed hello has destroyed the relayed transport; nothing is logged.
  ChannelPtr channel = co_await _tryHello(transport, false, peerId);
  if (!channel) {
    transport->destroy();
    co_return;
  }
  if (!self) {
    channel->close();
    co_return;
  }
  _register(channel);
}
