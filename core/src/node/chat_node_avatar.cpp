// Avatars: the own picture's hash and the file places; the avatar kinds of the catalogue.
#include "node/chat_node_avatar.h"

#include <QDir>

#include "encoding.h"
#include "files.h"
#include "wire/protocol.h"

QString Avatars::avatarHashOf(const QByteArray& bytes) { return encoding::hexEncode(crypto::sha256(bytes)).left(16); }

std::optional<QString> Avatars::avatarFor(const QString& conversation) const {
  if (models::isGroupConversation(conversation)) return std::nullopt;
  if (conversation == _node.identity().id()) {
    const QString own = _myAvatarFile();
    return files::exists(own) ? std::optional<QString>(own) : std::nullopt;
  }
  // Only a well-formed peer id ever becomes part of a file name.
  if (!protocol::isPeerId(conversation)) return std::nullopt;
  const PeerPtr peer = _node.peer(conversation);
  if (!peer || !peer->contact().av) return std::nullopt;
  const QString cached = _cachedAvatarFile(conversation);
  return files::exists(cached) ? std::optional<QString>(cached) : std::nullopt;
}

QString Avatars::_myAvatarFile() const { return QDir(_node.store().dataDir).filePath(QStringLiteral("avatar.png")); }

QString Avatars::_cachedAvatarFile(const QString& peerId) const {
  return QDir(_node.store().dataDir).filePath(QStringLiteral("avatars/") + peerId + QStringLiteral(".png"));
}

QCoro::Task<void> Avatars::_loadOwnAvatarHash() {
  const std::optional<QByteArray> bytes = files::readIfExists(_myAvatarFile());
  _ownAvatarHash = bytes ? std::optional<QString>(avatarHashOf(*bytes)) : std::nullopt;
  co_return;
}

QCoro::Task<void> Avatars::_syncAvatar(PeerPtr peer, ChannelPtr channel, std::optional<QString> hash) {
  // Not yet built: without a hash drops the cached picture and the contact's hash; with a
  // hash that differs from the contact's (or a missing cached file) sends "avatar-get".
  Q_UNUSED(peer);
  Q_UNUSED(channel);
  Q_UNUSED(hash);
  co_return;
}

QCoro::Task<void> Avatars::_onAvatarMessage(PeerPtr peer, ChannelPtr channel, Json message) {
  // Not yet built: "avatar-get" answers with the own picture (at most every 5 s for the
  // same hash), "avatar" stores a checked picture of the peer, "avatar-new" syncs.
  Q_UNUSED(peer);
  Q_UNUSED(channel);
  Q_UNUSED(message);
  co_return;
}
