#include "home_standins.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QTcpSocket>

#include "async.h"
#include "dialogs.h"
#include "node/chat_node_avatar.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_groups.h"
#include "routes.h"
#include "wire/identity.h"
#include "wire/protocol.h"
#include "wire/transport.h"

namespace settings_dialog {
namespace {
std::optional<SettingsSection> g_lastSection;
int g_opened = 0;
}  // namespace
QCoro::Task<void> showSettings(QObject* context, ChatNode* node, SettingsSection section) {
  Q_UNUSED(node);
  g_lastSection = section;
  ++g_opened;
  co_await dialogs::showProblem(context, QStringLiteral("Phần cài đặt chưa có trong bản này."),
                                QStringLiteral("Cài đặt"));
}
std::optional<SettingsSection> lastSectionForTesting() { return g_lastSection; }
int openedForTesting() { return g_opened; }
void resetForTesting() {
  g_lastSection.reset();
  g_opened = 0;
}
}  // namespace settings_dialog

namespace node_ops {
namespace {
QCoro::Task<void> setListed(ChatNode& node, QStringList AppSettings::*list, QString key, bool on) {
  QStringList& keys = node.settings().*list;
  const bool has = keys.contains(key);
  if (on == has) co_return;
  if (on)
    keys.append(key);
  else
    keys.removeAll(key);
  co_await node.store().saveSettings(node.settings());
}
}  // namespace

QCoro::Task<void> setPinned(ChatNode& node, QString conversation, bool on) {
  return setListed(node, &AppSettings::pinned, std::move(conversation), on);
}
QCoro::Task<void> setMuted(ChatNode& node, QString conversation, bool on) {
  return setListed(node, &AppSettings::muted, std::move(conversation), on);
}

QCoro::Task<void> deleteConversation(ChatNode& node, QString conversation) {
  if (ChatStore::isSafeId(conversation) || conversation == node.identity().id())
    co_await node.store().deleteChat(conversation);
}

QCoro::Task<void> refreshNetwork(ChatNode& node) {
  Q_UNUSED(node);
  co_return;
}

QCoro::Task<PeerPtr> connectTo(ChatNode& node, QString host, int port) {
  QPointer<ChatNode> guard(&node);
  QHostAddress address;
  if (!address.setAddress(host)) {
    async::Completion<QHostInfo> lookup;
    QHostInfo::lookupHost(host, guard, [lookup](const QHostInfo& info) mutable { lookup.complete(info); });
    const QHostInfo info = co_await lookup.wait();
    if (!guard) throw chat_node::Stopped();
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty())
      throw std::runtime_error(("Host lookup failed: " + info.errorString()).toStdString());
    address = info.addresses().first();
    for (const QHostAddress& a : info.addresses())
      if (a.protocol() == QAbstractSocket::IPv4Protocol) {
        address = a;
        break;
      }
  }
  QTcpSocket* socket = co_await chat_node::connectTcp(node.clock(), address, quint16(port), 5'000);
  if (!guard) {
    delete socket;
    throw chat_node::Stopped();
  }
  auto transport = std::make_shared<SocketTransport>(socket);
  ChannelPtr channel = co_await SecureChannel::handshake(transport, node.identity(), node.avatars().ownAvatarHash(),
                                                         true, std::nullopt, &node.clock());
  if (!guard) throw chat_node::Stopped();
  Contact contact{.id = channel->peerId(), .name = channel->peerName()};
  channel->close();
  if (PeerPtr known = node.peer(contact.id)) co_return known;
  co_return std::make_shared<PeerState>(contact, node.clock());
}

QCoro::Task<void> rename(ChatNode& node, QString name) {
  const QString trimmed = name.trimmed();
  if (!trimmed.isEmpty()) node.identity().setName(trimmed);
  co_return;
}

QCoro::Task<void> applySettings(ChatNode& node, AppSettings edited) {
  node.settings() = edited;
  co_await node.store().saveSettings(node.settings());
}

QCoro::Task<void> setAvatar(ChatNode& node, std::optional<QByteArray> png) {
  Q_UNUSED(node);
  Q_UNUSED(png);
  co_return;
}

QCoro::Task<Group> createGroup(ChatNode& node, QString name, QStringList memberIds) {
  QCoro::Task<Group> creating = node.groups().createGroup(std::move(name), std::move(memberIds));
  co_return co_await std::move(creating);
}

QStringList typingIn(ChatNode& node, const QString& conversation) { return node.extras().typingIn(conversation); }
}  // namespace node_ops

namespace call_ops {
namespace {
QStringList g_calls;
}
QCoro::Task<void> startCall(CallController* controller, QString peerId, CallMedia media) {
  Q_UNUSED(controller);
  g_calls.append(peerId + (media == CallMedia::video ? QStringLiteral("/video") : QStringLiteral("/audio")));
  co_return;
}
QStringList callsForTesting() { return g_calls; }
void resetForTesting() { g_calls.clear(); }
}  // namespace call_ops

void ChatViewStandinHelper::back(QObject* view) const {
  if (Routes* routes = Routes::of(view)) routes->pop();
}
