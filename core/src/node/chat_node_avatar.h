#pragma once
// Avatars: the own profile picture (avatar.png) and the cache of peers' pictures
// (avatars/<peer id>.png), named by a 16-digit hash.
#include <QByteArray>
#include <QString>
#include <optional>
#include <qcorotask.h>

#include "node/chat_node.h"

class Avatars {
 public:
  static constexpr qint64 maxPictureBytes = 524'288;

  explicit Avatars(NodeCore& node) : _node(node) {}

  // The first 16 lower-case hexadecimal digits of the SHA-256 of the bytes.
  static QString avatarHashOf(const QByteArray& bytes);
  // The picture to show for a conversation key: the own id gives avatar.png, a peer id
  // its cached picture while the peer is in the peer table, its contact has a picture
  // hash and the file exists; a group key (and anything else) gives none. The files are
  // tested synchronously: the views call this while they build.
  std::optional<QString> avatarFor(const QString& conversation) const;
  // The hash of the own picture (announced and sent in the hello), or none without one.
  const std::optional<QString>& ownAvatarHash() const { return _ownAvatarHash; }
  QString _myAvatarFile() const;
  QString _cachedAvatarFile(const QString& peerId) const;

  // ---- for the node ----
  // Sets ownAvatarHash from avatar.png, or none without it.
  QCoro::Task<void> _loadOwnAvatarHash();
  // Brings the cached picture of the peer in line with the hash it announced.
  QCoro::Task<void> _syncAvatar(PeerPtr peer, ChannelPtr channel, std::optional<QString> hash);
  // Handler of "avatar", "avatar-get" and "avatar-new".
  QCoro::Task<void> _onAvatarMessage(PeerPtr peer, ChannelPtr channel, Json message);

 private:
  NodeCore& _node;
  std::optional<QString> _ownAvatarHash;
};
