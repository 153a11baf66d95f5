/*
 * Keeps the relay form in step with the dialog's draft and reports how the running relay client is
 * doing. The typed host, port and token live in members of this part: opened() loads them from the
 * draft, the setters change them, and fill() writes them into the settings being saved. The on/off
 * switch goes straight into the draft instead, while the status texts read the node's current
 * client.
 */
#include "settings_connection.h"

#include "node/chat_node.h"
#include "relay/bridge_client.h"
#include "settings_dialog.h"

void ConnectionSettingsPart::opened() {
  _host = draft().bridgeHost;
  _port = QString::number(draft().bridgePort);
  _token = draft().bridgeToken;
  const QString host = draft().bridgeHost.trimmed();
  // The host alone decides: a blank one or the default one counts as the product's server,
  // anything else as a custom one.
  _customServer = !host.isEmpty() && host != settings::defaultBridgeHost();
  emit fieldsChanged();
}

void ConnectionSettingsPart::fill(AppSettings& edited) const {
  // Typed text counts only in custom mode. There a port of " 8443 " becomes 8443, while "84a"
  // fails to parse and gives the default port.
  if (_customServer) {
    edited.bridgeHost = _host.trimmed();
    bool ok = false;
    const qint64 port = _port.trimmed().toLongLong(&ok);
    // A number is taken as typed: the relay client refuses one outside 1..65535 with its
    // own failure message, which the status row shows.
    edited.bridgePort = ok ? port : settings_dialog::kDefaultPort;
    edited.bridgeToken = _token.trimmed();
  } else {
    // All three values are overwritten, so a token still held in _token is not saved.
    edited.bridgeHost = settings::defaultBridgeHost();
    edited.bridgePort = settings_dialog::kDefaultPort;
    edited.bridgeToken = QString();
  }
}

void ConnectionSettingsPart::setHost(const QString& text) {
  if (text == _host) return;
  _host = text;
  emit fieldsChanged();
}

void ConnectionSettingsPart::setPort(const QString& text) {
  if (text == _port) return;
  _port = text;
  emit fieldsChanged();
}

void ConnectionSettingsPart::setToken(const QString& text) {
  if (text == _token) return;
  _token = text;
  emit fieldsChanged();
}

void ConnectionSettingsPart::setCustomServer(bool on) {
  _customServer = on;
  // Host and port fall back to the defaults, but _token stays, so switching back on shows the
  // typed token again.
  if (!on) {
    _host = settings::defaultBridgeHost();
    _port = QString::number(settings_dialog::kDefaultPort);
    emit fieldsChanged();
  }
  repaint();
}

void ConnectionSettingsPart::setBridgeEnabled(bool on) {
  draft().bridgeEnabled = on;
  // A blank host would leave the enabled relay with nowhere to connect, so the default host and
  // port are filled in together.
  if (on && _host.trimmed().isEmpty()) {
    _host = settings::defaultBridgeHost();
    _port = QString::number(settings_dialog::kDefaultPort);
    emit fieldsChanged();
  }
  repaint();
}

int ConnectionSettingsPart::bridgeState() const {
  ChatNode* chat = chatNode();
  // No node or no client reads as off, so callers need no null check of their own.
  const BridgeClient* bridge = chat != nullptr ? chat->bridge() : nullptr;
  return static_cast<int>(bridge != nullptr ? bridge->state() : BridgeState::off);
}

QString ConnectionSettingsPart::bridgeStatus() const {
  switch (static_cast<BridgeState>(bridgeState())) {
    case BridgeState::off:
      return tr("Đang tắt");
    case BridgeState::connecting:
      return tr("Đang kết nối hệ thống bảo mật…");
    case BridgeState::online:
      return _customServer ? tr("Đã kết nối máy trung chuyển riêng") : tr("Đã kết nối máy trung chuyển bảo mật");
    case BridgeState::failed:
      break;
  }
  // Only the failed state gets here; the other three have returned above.
  const BridgeClient* bridge = chatNode() != nullptr ? chatNode()->bridge() : nullptr;
  return settings_dialog::bridgeFailureAdvice(bridge != nullptr ? bridge->message() : std::nullopt);
}

QString ConnectionSettingsPart::bridgeDetails() const {
  if (static_cast<BridgeState>(bridgeState()) != BridgeState::failed) return QString();
  // No null checks are needed: bridgeState() yields failed only when both the node and its client
  // exist.
  const BridgeClient* bridge = chatNode()->bridge();
  return bridge->message().value_or(QString()).trimmed();
}
