// Presence: LAN announcements and the relay client (its life, its roster and the
// channels that peers open through it).
#include "app_log.h"
#include "chat_node.h"
#include "chat_node_relay.h"

void ChatNode::_onAnnouncement(const Announcement& announcement) {
  if (_stopped) return;
  // Not yet built: checks id and port, rate-limits per source address (120 per 60 s),
  // ignores removed peers, sets heardLan, names the peer, records LAN presence (address,
  // port, time; "bye" clears the time), answers a newly seen peer directly, keeps its
  // version, syncs a changed avatar and dials when wanted.
  Q_UNUSED(announcement);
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
                [this, copy]() -> QCoro::Task<void> { co_await _relay->_onBridgeMail(copy); });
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
    if (id == _identity.id() || _store->removed.contains(id)) continue;
    PeerPtr state = _peer(id, entry.second.isEmpty() ? std::nullopt : std::optional<QString>(entry.second));
    state->onBridge = true;
  }
  for (auto& entry : _peerTable)
    if (!roster.contains(entry.first)) entry.second->onBridge = false;
  _notify();
}

QCoro::Task<void> ChatNode::_onBridgeSession(QString peerId, std::shared_ptr<Transport> transport) {
  QPointer<ChatNode> self(this);
  ChannelPtr channel;
  try {
    channel = co_await SecureChannel::handshake(transport, _identity, _ownAvatarHash, false, peerId, &_clock);
  } catch (...) {
    transport->destroy();
    co_return;
  }
  if (!self) {
    channel->close();
    co_return;
  }
  _register(channel);
}
